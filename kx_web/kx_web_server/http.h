#pragma once
// The HTTP behaviours that browsers and our pages rely on, kept the same as on the web console's
// server: path cleaning for the router's redirects, percent-escaping of paths, query and form
// parsing, the content-type sniffing table, the built-in extension table and status texts.
// All functions are pure and safe from any task.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kx/error.h"

namespace kx_web_server {

// Form and query values: every value of a key, in the order they came.
using TValues = std::map<std::string, std::vector<std::string>>;

// The shortest path equivalent to p by purely lexical processing: doubled slashes folded, "."
// segments dropped, ".." segments removed with the segment before them (and at the root), no
// trailing slash but for "/" itself; "" becomes ".".
std::string Clean(std::string_view p);
// The router's form of a request path: rooted, cleaned, and keeping a trailing slash.
std::string CleanRequestPath(std::string_view p);
// True when a decoded path holds a NUL byte or a ".." segment; such requests are refused rather
// than redirected, since nothing legitimate asks for them.
bool PathRefused(std::string_view decoded);

// Percent-decoding of a request path ("+" stays "+"); a bad escape gives
// "invalid URL escape \"%zz\"".
kx::Result<std::string> PathUnescape(std::string_view s);
// Percent-encoding of a path: every byte but letters, digits, "-_.~$&+,/:;=@" is escaped.
std::string PathEscape(std::string_view s);

// Parses "a=1&b=2" as URL-encoded form data into `out`; pairs that do not decode, and those with
// a ";", are skipped and the first such error is returned.
kx::Error ParseQuery(std::string_view query, TValues& out);

// The MIME type of data from at most its first 512 bytes, by the web's sniffing table; falls back
// to "application/octet-stream".
std::string DetectContentType(std::string_view data);
// The MIME type of a file name extension (".css", ".js", ".png", …) from the built-in table, or
// "" when unknown. Matching ignores ASCII case.
std::string TypeByExtension(std::string_view ext);

// "Not Found" for 404; "" for unknown codes.
std::string StatusText(int code);
// "content-type" → "Content-Type"; a key holding a space or other non-token byte stays as it is.
std::string CanonicalHeaderKey(std::string_view key);

}  // namespace kx_web_server
