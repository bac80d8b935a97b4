/*
 * Decides from a log of name=seconds lines whether a loop has gone too long without a beat. Main
 * parses the flags first and, unless they end the run, loads the log, hands its lines with one
 * clock reading to CheckLines, writes the collected report and turns the outcome into an exit
 * status. CheckLines asks AllowedAge for the limit of a well-formed line and skips names it does
 * not know. The text helpers serve the messages: quote a refused flag value, pad_right the
 * report's name column, both stepping through text by rune_width.
 */
#include "bin/hbcheck_core/check.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdio>
#include <utility>

#include "kx/go.h"
#include "kx/scanner.h"
#include "kx_file/file.h"

namespace hbcheck_core {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

struct TAllowed {
  std::string_view name;
  int64_t seconds;
};

// Names are compared byte for byte, so a loop whose name changes, even by a second blank, drops
// out of the check without a message.
constexpr TAllowed kAllowed[] = {
    {"stateloop", 30},
    {"logwatch:alerts", 30},
    {"scheduler:heartbeat", 30},
    {"scheduler:stateloop", 30},
    {"scheduler:stateloop 30 second", 60},
    {"scheduler:modsec cleanup", 3700},
    {"scheduler:stateloop hourly", 3700},
    {"scheduler:nightly", 120000},
    {"scheduler:stateloop after midnight", 120000},
};

// The alert log watchers name themselves after the file they watch, which varies.
constexpr int64_t kAlertWatcherAge = 30;

// Width of a valid UTF-8 sequence at s[i], or 1 for a byte that starts none (invalid bytes count
// as one character each, as the platform's formatting counts them).
size_t rune_width(std::string_view s, size_t i, bool* valid) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds test comes first, so a sequence cut off by the end of s is refused without reading
  // past it.
  auto cont = [&](size_t k, unsigned lo, unsigned hi) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  const unsigned c = at(i);
  size_t n = 0;
  // The narrower second-byte ranges after E0, ED, F0 and F4 refuse overlong forms, surrogates and
  // values above U+10FFFF. C3 A9 gives 2, while C0 80 matches no branch and leaves n at 0.
  if (c < 0x80) n = 1;
  else if (c >= 0xC2 && c <= 0xDF && cont(i + 1, 0x80, 0xBF)) n = 2;
  else if (c == 0xE0 && cont(i + 1, 0xA0, 0xBF) && cont(i + 2, 0x80, 0xBF)) n = 3;
  else if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && cont(i + 1, 0x80, 0xBF) &&
           cont(i + 2, 0x80, 0xBF)) n = 3;
  else if (c == 0xED && cont(i + 1, 0x80, 0x9F) && cont(i + 2, 0x80, 0xBF)) n = 3;
  else if (c == 0xF0 && cont(i + 1, 0x90, 0xBF) && cont(i + 2, 0x80, 0xBF) &&
           cont(i + 3, 0x80, 0xBF)) n = 4;
  else if (c >= 0xF1 && c <= 0xF3 && cont(i + 1, 0x80, 0xBF) && cont(i + 2, 0x80, 0xBF) &&
           cont(i + 3, 0x80, 0xBF)) n = 4;
  else if (c == 0xF4 && cont(i + 1, 0x80, 0x8F) && cont(i + 2, 0x80, 0xBF) &&
           cont(i + 3, 0x80, 0xBF)) n = 4;
  *valid = n != 0;
  return n != 0 ? n : 1;
}

// %-<width>s: padded by characters, not bytes.
std::string pad_right(std::string_view s, size_t width) {
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); ++runes) {
    bool valid;
    i += rune_width(s, i, &valid);
  }
  std::string out(s);
  // The test keeps the unsigned subtraction from wrapping; text at or over the width is returned
  // whole.
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

// %q of a text.
std::string quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    bool valid;
    size_t n = rune_width(s, i, &valid);
    // Valid multibyte characters are copied as they are, while a stray byte from 0x80 up reaches
    // the hex form below: FF C3 A9 becomes \xff followed by the character's own two bytes.
    if (c >= 0x80 && valid) {
      out.append(s.substr(i, n));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      const char* named = nullptr;
      switch (c) {
        case '\a': named = "\\a"; break;
        case '\b': named = "\\b"; break;
        case '\f': named = "\\f"; break;
        case '\n': named = "\\n"; break;
        case '\r': named = "\\r"; break;
        case '\t': named = "\\t"; break;
        case '\v': named = "\\v"; break;
        default: break;
      }
      if (named != nullptr) {
        out += named;
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::optional<bool> parse_bool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}


}  // namespace

std::optional<int> ParseFlags(const std::string& program, const std::vector<std::string>& args,
                              TFlags& flags, std::string& err) {
  const std::string usage = "Usage of " + program + ":\n  -d\tdebug mode\n";
  auto fail = [&](const std::string& message) {
    err = message + "\n" + usage;
    return kStatusUsage;
  };
  for (const std::string& arg : args) {
    // Flags end at the first argument that is not one, or after "--".
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = arg[1] == '-' ? 2 : 1;
    if (minuses == 2 && arg.size() == 2) break;
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    // Only the first '=' splits, so -d=a=b has the value "a=b". An empty value, as in -d=, still
    // counts as given and is refused by parse_bool.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "d") {
      if (name == "h" || name == "help") {
        err = usage;
        return kStatusOnTime;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A bare -d does not take the next argument as its value: in "-d false" the flag is set and
    // "false" ends the parsing.
    if (!value) {
      flags.Debug = true;
      continue;
    }
    std::optional<bool> b = parse_bool(*value);
    if (!b) return fail("invalid boolean value " + quote(*value) + " for -d: parse error");
    flags.Debug = *b;
  }
  return std::nullopt;
}

std::optional<int64_t> AllowedAge(std::string_view name, std::string_view line) {
  for (const TAllowed& a : kAllowed) {
    if (a.name == name) return a.seconds;
  }
  // Built once, on the first name missing from the table. Latin1 makes RE2 take each byte as a
  // character, so a line that is not UTF-8 can still match.
  static const RE2 kAlertWatcher("logwatch:/var/ossec/logs/alerts.*", RE2::Latin1);
  if (RE2::PartialMatch(line, kAlertWatcher)) return kAlertWatcherAge;
  return std::nullopt;
}

bool CheckLines(const std::vector<std::string>& lines, kx::Time now, bool debug,
                std::string& out) {
  // Lateness is accumulated instead of returned at once, so that with debug the lines after a late
  // one are still reported.
  bool late = false;
  for (const std::string& raw : lines) {
    const std::string line = kx::TrimSpace(raw);
    const size_t eq = line.find('=');
    if (eq == std::string::npos || line.find('=', eq + 1) != std::string::npos) continue;
    const std::string_view name = std::string_view(line).substr(0, eq);
    std::optional<int64_t> beat = kx::ParseInt(std::string_view(line).substr(eq + 1));
    if (!beat) continue;
    std::optional<int64_t> allowed = AllowedAge(name, line);
    if (!allowed) continue;
    // The difference saturates instead of wrapping, so a beat too far ahead to compute stays
    // in the future (on time) rather than turning into a beat long past.
    kx::Time at;
    at.unix = *beat;
    const int64_t elapsed = kx::SubNanos(now, at);
    // The division drops the fraction toward zero: 30.9 s gives 30 and is on time for a limit of
    // 30, so a loop turns late at 31 full seconds. A beat 99.5 s ahead gives -99.
    const int64_t age = elapsed / kNanosPerSecond;
    const bool is_late = age > *allowed;
    late = late || is_late;
    if (debug) {
      char num[32];
      std::snprintf(num, sizeof num, "%5lld", static_cast<long long>(age));
      out += pad_right(name, 65);
      out += " : ";
      out += num;
      out += is_late ? " : late : " : " : ok   : ";
      out += kx::DurationString(elapsed);
      out += '\n';
    }
  }
  return late;
}

kx::Result<std::vector<std::string>> ReadLog(const std::string& path) {
  // No log yet means no loop has beaten yet: nothing can be late. Only a log known to be absent
  // counts so; one whose status cannot be had is unreadable.
  kx::Result<bool> exists = kx_file::FileExistsChecked(path);
  if (!exists.ok()) return exists.error();
  if (!*exists) return std::vector<std::string>();
  kx::Result<std::string> data = kx_file::FileReadRegular(path, nullptr, kLogMax);
  if (!data.ok()) return data.error();
  kx::Result<std::vector<std::string>> lines = kx::SplitLines(*data, kx::kFileLineMax);
  // SplitLines sees only the data, so the path is added here. One line over the limit fails the
  // whole log instead of being skipped.
  if (!lines.ok()) return kx::Err("read " + path + ": " + lines.error().text());
  return lines;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  TFlags flags;
  std::string err;
  if (std::optional<int> status =
          ParseFlags(argc > 0 ? argv[0] : "hbcheck", args, flags, err)) {
    std::fputs(err.c_str(), stderr);
    return *status;
  }
  kx::Result<std::vector<std::string>> lines = ReadLog(kLogPath);
  if (!lines.ok()) {
    std::fputs(("hbcheck: " + lines.error().text() + "\n").c_str(), stderr);
    return kStatusUnreadable;
  }
  std::string out;
  const bool late = CheckLines(*lines, kx::Now(), flags.Debug, out);
  // Written by length, since a reported name may hold a NUL byte, at which fputs would stop.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return late ? kStatusLate : kStatusOnTime;
}

}  // namespace hbcheck_core
