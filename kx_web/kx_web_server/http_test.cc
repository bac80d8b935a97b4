/*
 * Checks the path, query, sniffing and naming helpers, then the request parsing, response writing
 * and route matching declared in the server's internal header. Most tests run a table of inputs
 * and expected results, and SCOPED_TRACE names the failing row. Responses are compared byte for
 * byte, which works because each test sets a fixed Date header first. One test writes a temporary
 * file under /tmp; the others work in memory.
 */
#include "kx_web/kx_web_server/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "kx_web/kx_web_server/server_internal.h"

namespace kx_web_server {
namespace {

TEST(WebHTTPTest, Clean) {
  struct Case {
    std::string in, want;
  };
  // Rows with more ".." than segments show the difference between the two kinds of path:
  // "abc/def/../../.." keeps one ".." while "/abc/def/../../.." stops at "/". In the "mno" row the
  // first three ".." leave one over, and the next three remove ghi and jkl and leave a second.
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

TEST(WebHTTPTest, CleanRequestPathKeepsTrailingSlash) {
  struct Case {
    std::string in, want;
  };
  // The slash is kept only if the input's last byte is one, hence "/a/./b/." ends without it. The
  // row with two leading slashes matters for redirects: a browser would read "//evil.example/" as
  // another host, and the cleaned form has a single slash.
  const Case cases[] = {
      {"", "/"},           {"/", "/"},
      {"x", "/x"},         {"/a//b/", "/a/b/"},
      {"/a/./b/.", "/a/b"}, {"/a/./", "/a/"},
      {"//evil.example/", "/evil.example/"},
      {"/unshun/", "/unshun/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanRequestPath(c.in), c.want);
  }
}

TEST(WebHTTPTest, RefusedPaths) {
  struct Case {
    std::string in;
    bool refused;
  };
  // Dots inside a longer name, and a segment of three dots, are ordinary names. The last row gives
  // its length, 4, because a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"/", false},
      {"/a/b", false},
      {"/a..b/..c", false},
      {"/...", false},
      {"/..", true},
      {"/a/../b", true},
      {"/a/..", true},
      {std::string("/a\0b", 4), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathRefused(c.in), c.refused);
  }
}

TEST(WebHTTPTest, PathEscaping) {
  // "+" stays a plus here, unlike in a query, and "%2F" turns into a real slash.
  kx::Result<std::string> p = PathUnescape("/a%20b+c%2Fd");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "/a b+c/d");
  // The message quotes the escape as it was found: three bytes for "%zz", but only two for "%4",
  // where the input ends.
  EXPECT_EQ(PathUnescape("/a%zz").error().text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(PathUnescape("/a%4").error().text(), "invalid URL escape \"%4\"");
  // "é" is two bytes in UTF-8 and is escaped as two, C3 and A9. "?" and "#" must be escaped
  // because they would end the path in a URL.
  EXPECT_EQ(PathEscape("/a b/c?d#e\"<>é&=+:@~"), "/a%20b/c%3Fd%23e%22%3C%3E%C3%A9&=+:@~");
}

TEST(WebHTTPTest, ParseQuery) {
  TValues v;
  // One string covers the odd pairs: a repeated key, an empty pair between "&&", a key without
  // "=", a value that does not decode, a pair with a semicolon and an empty key.
  kx::Error err = ParseQuery("a=1&b=x+y%21&a=2&&c&d=%zz&e;f=1&=z", v);
  EXPECT_EQ(err.text(), "invalid semicolon separator in query");
  EXPECT_EQ(v["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v["b"], (std::vector<std::string>{"x y!"}));
  EXPECT_EQ(v["c"], (std::vector<std::string>{""}));
  EXPECT_EQ(v[""], (std::vector<std::string>{"z"}));
  // Absence is tested with count because operator[] would insert the key. The pair "e;f=1" is
  // dropped whole, so e does not appear either.
  EXPECT_EQ(v.count("d"), 0u);
  EXPECT_EQ(v.count("e"), 0u);
}

TEST(WebHTTPTest, DetectContentType) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  using namespace std::string_literals;
  // Data with zero bytes uses the s suffix, which keeps the full length. Some literals are split
  // in two, as before "ftyp" and "AVI", because a hex escape would swallow a following letter from
  // A to F. In the mp4 row the box size is 0x18, or 24, and the brand at offset 8 already matches.
  // The last row puts its binary byte at offset 512, the first one past the limit.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary", "\x01\x02\x03", "application/octet-stream"},
      {"html mixed case", "<HtMl><bOdY>blah blah blah</body></html>", "text/html; charset=utf-8"},
      {"html after blanks", "   <!DOCTYPE HTML>...", "text/html; charset=utf-8"},
      {"html after CRLF", "\r\n<html>...", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"p tag", "<p>hi", "text/html; charset=utf-8"},
      {"tag must end", "<br/>", "text/plain; charset=utf-8"},
      {"longer tag name", "<ABBR>", "text/plain; charset=utf-8"},
      {"plain text", "This is not HTML. It has \xE2\x98\x83 though.", "text/plain; charset=utf-8"},
      {"script text", "function f() { return 1; }\n", "text/plain; charset=utf-8"},
      {"xml", "\n<?xml!", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.4", "application/pdf"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"icon", "\x00\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM...", "image/bmp"},
      {"gif", "GIF89a...", "image/gif"},
      {"webp", "RIFF\x00\x00\x00\x00WEBPVP"s, "image/webp"},
      {"png", "\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"jpeg", "\xFF\xD8\xFF", "image/jpeg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"mp3", "ID3\x03\x00\x00\x00\x00\x0f"s, "audio/mpeg"},
      {"wav", "RIFFb\xb8\x00\x00WAVEfmt \x12\x00\x00\x00\x06"s, "audio/wave"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"not ogg", "oggS\x00"s, "application/octet-stream"},
      {"mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom<\x06t\xbfmdat"s, "video/mp4"},
      {"avi", "RIFF,O\n\x00" "AVI LIST"s, "video/avi"},
      {"ttf", "\x00\x01\x00\x00\x00\x17\x01\x00"s, "font/ttf"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04", "application/zip"},
      {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"not rar", "Rar \x1A\x07\x01\x00"s, "application/octet-stream"},
      {"wasm", "\x00\x61\x73\x6d\x01\x00"s, "application/wasm"},
      {"only first 512 bytes count", std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // Traces the name and not the data, which can be binary.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

TEST(WebHTTPTest, TypeByExtensionAndNames) {
  // Extensions are passed with their dot; an unknown one gives an empty string, not a default
  // type.
  EXPECT_EQ(TypeByExtension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".svg"), "image/svg+xml");
  EXPECT_EQ(TypeByExtension(".png"), "image/png");
  EXPECT_EQ(TypeByExtension(".gohtml"), "");
  EXPECT_EQ(CanonicalHeaderKey("x-frame-OPTIONS"), "X-Frame-Options");
  // The space is not a token byte, so the key is not recased at all.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  EXPECT_EQ(StatusText(404), "Not Found");
}

TEST(WebHTTPTest, ParseTarget) {
  struct Case {
    const char* name;
    std::string method, target, content_type, body;
    bool ok;
    std::string path, raw_query, token;
  };
  // Path is expected decoded, while RawQuery stays as it was sent. The token column shows where a
  // form value comes from: a form body wins over the query, and a body of another type is not read
  // as a form. An absolute target loses its scheme and host, and with nothing after the host it is
  // accepted with an empty path.
  const Case cases[] = {
      {"plain", "GET", "/a%20b/c?token=q&x=1", "", "", true, "/a b/c", "token=q&x=1", "q"},
      {"body wins over query", "POST", "/u?token=q", "application/x-www-form-urlencoded; charset=x",
       "token=b&y=2", true, "/u", "token=q", "b"},
      {"other body types are not forms", "POST", "/u?token=q", "text/plain", "token=b", true, "/u",
       "token=q", "q"},
      {"absolute form", "GET", "https://example.com/x?token=1", "", "", true, "/x", "token=1", "1"},
      {"absolute form without path", "GET", "http://example.com", "", "", true, "", "", ""},
      {"bad escape", "GET", "/a%zz", "", "", false, "", "", ""},
      {"no leading slash", "GET", "a/b", "", "", false, "", "", ""},
      {"control byte", "GET", "/a\x01", "", "", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ParseTarget fills in the request it is given, so each row starts from a fresh one.
    TRequest r;
    r.Method = c.method;
    r.RequestURI = c.target;
    r.Body = c.body;
    if (!c.content_type.empty()) r.Header.set("Content-Type", c.content_type);
    ASSERT_EQ(ParseTarget(r), c.ok);
    // For a refused target only the return value is checked; the empty columns in those rows are
    // not compared.
    if (!c.ok) continue;
    EXPECT_EQ(r.Path, c.path);
    EXPECT_EQ(r.RawQuery, c.raw_query);
    EXPECT_EQ(r.FormValue("token"), c.token);
  }
}

TEST(WebHTTPTest, SerializeResponse) {
  struct Case {
    const char* name;
    std::string method;
    int proto_minor;
    std::string connection;  // request header
    std::function<void(TResponseWriter&)> handler;
    std::string want;
    bool close;
  };
  const std::string date = "Date: Thu, 01 Jan 2026 00:00:00 GMT\r\n";
  // The expected text fixes the order of the head: the handler's own headers sorted by name, with
  // Date among them, then Content-Length, Content-Type and Connection. An HTTP/1.0 request still
  // gets an HTTP/1.1 status line, but the connection closes. The "Keep-Alive, Close" row needs
  // close to be found within a list and in another letter case.
  const Case cases[] = {
      {"sniffed html, sorted canonical headers", "GET", 1, "",
       [](TResponseWriter& w) {
         // Set first and in lower case, yet expected second and as "X-B", so the row covers both
         // sorting and recasing.
         w.Header().set("x-b", "2");
         // The CR and the LF must each come out as a space, which is why the expected line has
         // two. Written as they are, they would start a new header line.
         w.Header().set("X-A", "1\r\nInjected: yes");
         w.Write("<html>hi");
       },
       "HTTP/1.1 200 OK\r\n" + date + "X-A: 1  Injected: yes\r\nX-B: 2\r\n" +
           "Content-Length: 8\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html>hi",
       false},
      {"empty answer has no type", "GET", 1, "", [](TResponseWriter& w) { w.WriteHeader(403); },
       "HTTP/1.1 403 Forbidden\r\n" + date + "Content-Length: 0\r\n\r\n", false},
      {"headers after the status are ignored", "GET", 1, "",
       [](TResponseWriter& w) {
         w.WriteHeader(503);
         // Comes after the status was written, so it must have no effect: the type expected is the
         // one sniffed from "x".
         w.Header().set("Content-Type", "late");
         w.Write("x");
       },
       "HTTP/1.1 503 Service Unavailable\r\n" + date +
           "Content-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nx",
       false},
      {"handler asks to close", "GET", 1, "",
       [](TResponseWriter& w) {
         // The handler's own header is sent once, in its sorted place before Date, and must also
         // set the close result.
         w.Header().set("Connection", "close");
         w.WriteHeader(200);
       },
       "HTTP/1.1 200 OK\r\nConnection: close\r\n" + date + "Content-Length: 0\r\n\r\n", true},
      {"client asks to close", "GET", 1, "Keep-Alive, Close", [](TResponseWriter& w) { w.Write("a"); },
       "HTTP/1.1 200 OK\r\n" + date +
           "Content-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\na",
       true},
      {"HTTP/1.0 closes", "GET", 0, "", [](TResponseWriter& w) { w.Write("a"); },
       "HTTP/1.1 200 OK\r\n" + date +
           "Content-Length: 1\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\na",
       true},
      {"HEAD sends no body", "HEAD", 1, "", [](TResponseWriter& w) { w.Write("<p>x"); },
       "HTTP/1.1 200 OK\r\n" + date +
           "Content-Length: 4\r\nContent-Type: text/html; charset=utf-8\r\n\r\n",
       false},
      {"304 drops body headers", "GET", 1, "",
       [](TResponseWriter& w) {
         // A 304 carries no body, so both of these headers must be missing from the answer; only
         // Date remains.
         w.Header().set("Content-Type", "text/html");
         w.Header().set("Content-Length", "9");
         w.WriteHeader(304);
       },
       "HTTP/1.1 304 Not Modified\r\n" + date + "\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRequest r;
    r.Method = c.method;
    r.ProtoMinor = c.proto_minor;
    if (!c.connection.empty()) r.Header.set("Connection", c.connection);
    TResponseWriter w;
    // Set before the handler runs, so that it is already there when a handler writes the status.
    w.Header().set("Date", "Thu, 01 Jan 2026 00:00:00 GMT");
    c.handler(w);
    bool close = false;
    std::string got = SerializeResponse(r, w, false, close);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(close, c.close);
  }
}

// A file body is announced with the file's size and typed by its first bytes; it replaces what
// was written before, and only its head is formed in memory.
TEST(WebHTTPTest, FileBodyHead) {
  // An array and not a pointer, because mkstemp writes the chosen name over the X's.
  char path[] = "/tmp/kx_web_body_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string data = "<html>a page of 24 bytes";
  // This leaves the file offset at 24, the end, so the HTML type expected below needs a read from
  // the start of the file.
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  TResponseWriter w;
  w.Header().set("Date", "Thu, 01 Jan 2026 00:00:00 GMT");
  // Written first to show that WriteFile discards it: Body() is empty afterwards and the length
  // sent is the file's 24, not 7.
  w.Write("dropped");
  w.WriteFile({std::make_shared<const kx_file::TFd>(fd), data.size(), path});
  EXPECT_EQ(w.Body(), "");
  const std::string head =
      "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\nContent-Length: 24\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n";
  // Both methods use the same writer, so forming the head once must not change what the second
  // call gives.
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    TRequest r;
    r.Method = method;
    // Each flag starts opposite to a value expected below, close for both methods and send_body
    // for GET, so a call that left them alone would fail.
    bool close = true, send_body = false;
    EXPECT_EQ(SerializeHead(r, w, false, close, send_body), head);
    EXPECT_FALSE(close);
    EXPECT_EQ(send_body, r.Method == "GET");
  }
  ::unlink(path);
}

TEST(WebHTTPTest, MatchRoute) {
  // A pattern ending in a slash covers what lies below it, while "/unshun" matches only itself;
  // "/unshun/" and "/unshunx" therefore fall to "/". "/lib/js/a.js" fits "/lib/" as well, but the
  // longer pattern must win although it is listed later.
  std::vector<TRoute> routes = {{"/", {}}, {"/unshun", {}}, {"/lib/", {}}, {"/lib/js/", {}}};
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/unshun", "/unshun"},
      {"/unshun/", "/"},
      {"/unshunx", "/"},
      {"/lib/a.css", "/lib/"},
      {"/lib/js/a.js", "/lib/js/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const TRoute* r = MatchRoute(routes, c.path);
    // Fatal on null, since the next line reads through the pointer.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pattern, c.want);
  }
  // Without a "/" route there is nothing to fall back on, so an unmatched path gives null.
  EXPECT_EQ(MatchRoute({{"/only", {}}}, "/other"), nullptr);
}

}  // namespace
}  // namespace kx_web_server
