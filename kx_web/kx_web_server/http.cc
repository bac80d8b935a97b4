/*
 * Decodes, checks and cleans request paths, parses query strings, and works out MIME types, status
 * texts and header names. Decoding, the refusal check and cleaning are separate calls whose order
 * matters: the check needs the decoded path and must see it before cleaning, which removes the
 * very segments it looks for. Content sniffing tries one signature table, an MP4 test and a second
 * table, then scans for binary bytes. The functions share only constant tables; results are
 * returned by value or added to the caller's map.
 */
#include "kx_web/kx_web_server/http.h"

#include <cstdint>

#include "kx_web/kx_web_session/session.h"

namespace kx_web_server {

// Copies the path to out segment by segment, so that ".." can be undone by cutting out back to its
// last slash. A separator is written just before a segment, not after it, so no trailing slash is
// left. "abc/def/../ghi" builds "abc/def", is cut to "abc" and ends as "abc/ghi".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // The first dotdot bytes of out are fixed: the root slash, or the leading ".." segments of a
  // relative path. For "../../abc" it grows from 0 to 2 to 5, so a later ".." can remove abc but
  // not what stands before it.
  size_t dotdot = 0;  // where out can no longer be backtracked by ".."
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The test above may read path[r + 1] because a "." at the very end was already taken by the
      // branch before it.
      r += 2;
      if (out.size() > dotdot) {
        // Walks back to the slash before the last segment, or to dotdot if there is none, and cuts
        // there: "/abc/def" shrinks to "/abc", and "/abc" to "/".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path with nothing left to remove keeps its ".." and makes it part of the
        // fixed prefix. In a rooted path neither branch runs, so ".." at the root vanishes.
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A rooted out of size 1 is just the root slash, which already separates the first segment.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  // Rooting before cleaning means that Clean cannot return "." or a leading "..": "../x" becomes
  // "/x".
  if (p[0] != '/') rooted += '/';
  rooted += p;
  std::string np = Clean(rooted);
  // Clean drops the trailing slash, so it is put back if the input had one. "/a/./" gives "/a/",
  // but "/a/." ends in a dot and gives "/a".
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

// Compares whole segments, so "/a..b" passes and "/a/.." does not. A segment still written as
// "%2e%2e" would not compare equal.
bool PathRefused(std::string_view decoded) {
  if (decoded.find('\0') != std::string_view::npos) return true;
  size_t start = 0;
  // The bound is inclusive because start may equal size() after a trailing slash, where substr is
  // still valid. After the last segment start is size() + 1, which ends the loop.
  while (start <= decoded.size()) {
    size_t slash = decoded.find('/', start);
    if (slash == std::string_view::npos) slash = decoded.size();
    if (decoded.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

namespace {

// Gives 0 to 15, or -1 for a byte that is no hex digit; PathUnescape rules out -1 before it
// shifts.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isTokenByte(unsigned char c) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && kMarks.find(static_cast<char>(c)) != std::string_view::npos);
}

}  // namespace

// Decodes in one pass, so the output of an escape is not decoded again: "%2541" becomes "%41".
kx::Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The length test comes first because it guards the two reads after it. In "/a%4" i is 2 and i
    // + 2 equals the size, 4, so the escape is cut short. The error quotes what there is of it, as
    // substr stops at the end.
    if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
      std::string bad(s.substr(i, 3));
      return kx::Err("invalid URL escape \"" + bad + "\"");
    }
    // "%2F" gives 2 << 4 | 15, which is 47, the slash. The loop's own increment steps over the
    // third byte.
    out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
    i += 2;
  }
  return out;
}

// Slashes are kept, so a whole path can be passed in; a slash inside a single name would come out
// as a separator.
std::string PathEscape(std::string_view s) {
  static constexpr std::string_view kKeep = "-_.~$&+,/:;=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Without the unsigned cast, a byte from 0x80 up could be negative and index outside kHex.
    // 0xC3 gives the digits C and 3.
    auto c = static_cast<unsigned char>(ch);
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || (c != 0 && kKeep.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Takes one pair per turn from the front of query and appends to out without clearing it, so
// values already there stay. A bad pair does not stop the loop.
kx::Error ParseQuery(std::string_view query, TValues& out) {
  kx::Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    // With no "&" left, amp is npos: substr takes all the rest and query becomes empty, which ends
    // the loop.
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      first = kx::Err("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Only the first "=" splits, so "a=b=c" holds "b=c" under a. Without "=", the whole pair is
    // the key and the value is empty.
    kx::Result<std::string> key = kx_web_session::QueryUnescape(pair.substr(0, eq));
    kx::Result<std::string> value = kx_web_session::QueryUnescape(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Both halves must decode before out is touched, so a bad value leaves no entry for its key.
    if (!key.ok() || !value.ok()) {
      if (first.ok()) first = key.ok() ? value.error() : key.error();
      continue;
    }
    out[*key].push_back(*value);
  }
  return first;
}

namespace {

constexpr size_t kSniffLen = 512;

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

// One row of a sniffing table, with ct as the type to report. HTML rows leave ct empty because
// matchSig supplies their type, and they skip leading blanks whatever skip_ws says; Exact rows
// ignore skip_ws. A Masked row needs a mask as long as pat, and pat must be zero wherever the mask
// is, or the row can never match.
struct TSig {
  enum class Kind { Exact, Masked, HTML };
  Kind kind;
  std::string_view pat;
  std::string_view mask;  // Masked only
  bool skip_ws;
  std::string_view ct;
};

using namespace std::string_view_literals;

// The web's sniffing table, in its order of precedence; the mp4 box test and the plain-text test
// follow it.
const TSig kSigs[] = {
    {TSig::Kind::HTML, "<!DOCTYPE HTML", {}, true, {}},
    {TSig::Kind::HTML, "<HTML", {}, true, {}},
    {TSig::Kind::HTML, "<HEAD", {}, true, {}},
    {TSig::Kind::HTML, "<SCRIPT", {}, true, {}},
    {TSig::Kind::HTML, "<IFRAME", {}, true, {}},
    {TSig::Kind::HTML, "<H1", {}, true, {}},
    {TSig::Kind::HTML, "<DIV", {}, true, {}},
    {TSig::Kind::HTML, "<FONT", {}, true, {}},
    {TSig::Kind::HTML, "<TABLE", {}, true, {}},
    {TSig::Kind::HTML, "<A", {}, true, {}},
    {TSig::Kind::HTML, "<STYLE", {}, true, {}},
    {TSig::Kind::HTML, "<TITLE", {}, true, {}},
    {TSig::Kind::HTML, "<B", {}, true, {}},
    {TSig::Kind::HTML, "<BODY", {}, true, {}},
    {TSig::Kind::HTML, "<BR", {}, true, {}},
    {TSig::Kind::HTML, "<P", {}, true, {}},
    {TSig::Kind::HTML, "<!--", {}, true, {}},
    {TSig::Kind::Masked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    {TSig::Kind::Exact, "%PDF-", {}, false, "application/pdf"},
    {TSig::Kind::Exact, "%!PS-Adobe-", {}, false, "application/postscript"},
    {TSig::Kind::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {TSig::Kind::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {TSig::Kind::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    {TSig::Kind::Exact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {TSig::Kind::Exact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {TSig::Kind::Exact, "BM", {}, false, "image/bmp"},
    {TSig::Kind::Exact, "GIF87a", {}, false, "image/gif"},
    {TSig::Kind::Exact, "GIF89a", {}, false, "image/gif"},
    {TSig::Kind::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {TSig::Kind::Exact, "\x89PNG\x0D\x0A\x1A\x0A", {}, false, "image/png"},
    {TSig::Kind::Exact, "\xFF\xD8\xFF", {}, false, "image/jpeg"},
    {TSig::Kind::Masked, ".snd", "\xFF\xFF\xFF\xFF", false, "audio/basic"},
    {TSig::Kind::Masked, "FORM\x00\x00\x00\x00" "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {TSig::Kind::Masked, "ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
    {TSig::Kind::Masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", false, "application/ogg"},
    {TSig::Kind::Masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false,
     "audio/midi"},
    {TSig::Kind::Masked, "RIFF\x00\x00\x00\x00" "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {TSig::Kind::Masked, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
};

// Tried in order once kSigs and isMP4 have found nothing. Patterns holding zero bytes need the sv
// suffix, since a plain literal would be cut at its first NUL.
const TSig kSigsAfterMP4[] = {
    {TSig::Kind::Exact, "\x1A\x45\xDF\xA3", {}, false, "video/webm"},
    {TSig::Kind::Masked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {TSig::Kind::Exact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {TSig::Kind::Exact, "OTTO", {}, false, "font/otf"},
    {TSig::Kind::Exact, "ttcf", {}, false, "font/collection"},
    {TSig::Kind::Exact, "wOFF", {}, false, "font/woff"},
    {TSig::Kind::Exact, "wOF2", {}, false, "font/woff2"},
    {TSig::Kind::Exact, "\x1F\x8B\x08", {}, false, "application/x-gzip"},
    {TSig::Kind::Exact, "PK\x03\x04", {}, false, "application/zip"},
    {TSig::Kind::Exact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {TSig::Kind::Exact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {TSig::Kind::Exact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
};

// An empty result means no match, so an Exact or Masked row must have a ct. The caller must pass a
// first_non_ws no larger than data.size().
std::string_view matchSig(const TSig& sig, std::string_view data, size_t first_non_ws) {
  switch (sig.kind) {
    case TSig::Kind::Exact:
      return data.substr(0, sig.pat.size()) == sig.pat ? sig.ct : std::string_view();
    case TSig::Kind::Masked: {
      if (sig.skip_ws) data.remove_prefix(first_non_ws);
      if (data.size() < sig.pat.size()) return {};
      for (size_t i = 0; i < sig.pat.size(); ++i) {
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
            static_cast<unsigned char>(sig.pat[i])) {
          return {};
        }
      }
      return sig.ct;
    }
    case TSig::Kind::HTML: {
      data.remove_prefix(first_non_ws);
      // Asks for one byte more than the tag, because the byte after it is tested below; "<html"
      // alone does not match.
      if (data.size() < sig.pat.size() + 1) return {};
      for (size_t i = 0; i < sig.pat.size(); ++i) {
        auto b = static_cast<unsigned char>(sig.pat[i]);
        auto db = static_cast<unsigned char>(data[i]);
        // Clears the bit that sets lower case apart in ASCII, so 'm' (0x6D) becomes 'M' (0x4D).
        // This is done only under a letter of the pattern; "<" and "!" must match as they are.
        if (b >= 'A' && b <= 'Z') db &= 0xDF;
        if (b != db) return {};
      }
      // Requiring an end to the tag name keeps "<ABBR>" from matching "<A", and lets "<B" stand
      // ahead of "<BODY" in the table.
      if (!isTT(static_cast<unsigned char>(data[sig.pat.size()]))) return {};
      return "text/html; charset=utf-8";
    }
  }
  return {};
}

bool isMP4(std::string_view data) {
  if (data.size() < 12) return false;
  // Widened to uint32_t so that shifting a high byte by 24 does not overflow a signed int.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  uint32_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole first box must lie within the data given. With that and a multiple of 4, each
  // four-byte step of the loop below stays in range.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t first_non_ws = 0;
  while (first_non_ws < data.size() && isWS(static_cast<unsigned char>(data[first_non_ws]))) {
    ++first_non_ws;
  }
  for (const TSig& sig : kSigs) {
    std::string_view ct = matchSig(sig, data, first_non_ws);
    if (!ct.empty()) return std::string(ct);
  }
  if (isMP4(data)) return "video/mp4";
  for (const TSig& sig : kSigsAfterMP4) {
    std::string_view ct = matchSig(sig, data, first_non_ws);
    if (!ct.empty()) return std::string(ct);
  }
  // Tab, line feed, form feed, carriage return and escape (0x1B) do not count as binary, nor do
  // bytes from 0x80 up, so UTF-8 text passes. Empty or all-blank data skips the loop and is
  // reported as plain text.
  for (size_t i = first_non_ws; i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string TypeByExtension(std::string_view ext) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // The table's keys are lower case and include the dot, so ".CSS" is found and "css" is not.
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto it = kTypes.find(lower);
  return it == kTypes.end() ? std::string() : it->second;
}

std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string CanonicalHeaderKey(std::string_view key) {
  // The whole key is checked before a letter is changed, so a key with a bad byte comes back
  // untouched, not half converted.
  for (char c : key) {
    if (!isTokenByte(static_cast<unsigned char>(c))) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The next letter is raised only right after a hyphen: "x-frame-OPTIONS" becomes
    // "X-Frame-Options".
    upper = c == '-';
  }
  return out;
}

}  // namespace kx_web_server
