/*
 * Builds log lines and appends them to a file that other writers may share. Write and WriteLines
 * form the prefix, run the text through AppendEscaped and hand the finished bytes to write_whole.
 * LogOpen produces the writer, and its FileHandle decides whether anything is written: it stays -1
 * until the open and the chown have both succeeded, and Close sets it back. Write, WriteLines and
 * Close take mu_, so the descriptor can't be closed under a running write.
 */
#include "kx_log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "kx_file/file.h"

namespace kx_log {

kx::Result<int> OpenRegular(const std::string& path, int flags, mode_t mode) {
  return kx_file::FileOpen(path, flags | O_NOFOLLOW, mode);
}

namespace {

// Writes all of text, going on after an interrupted or short write; stops at an error.
void write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The length of the well-formed UTF-8 sequence at the start of `s` and its code point; 0 when
// the first byte starts none (a stray continuation byte, an overlong form, a surrogate, a value
// past U+10FFFF, a sequence cut short).
size_t decodeUTF8(std::string_view s, char32_t& cp) {
  // s must not be empty, since the lead byte is read before the size is looked at.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    cp = lead & 0x0f;
    // With e0, a second byte below a0 would give a value under 0x800, which two bytes can hold;
    // with ed, one above 9f would give a surrogate.
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    cp = lead & 0x07;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 1; i < n; ++i) {
    if (i > 1 && (b(i) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: for e2 80 ae, cp goes 0x2, 0x80, 0x202e.
    cp = cp << 6 | (b(i) & 0x3f);
  }
  return n;
}

// Characters that reorder the text around them or end a line on display.
bool isLayoutMark(char32_t cp) {
  return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

void appendHex(std::string& out, const char* prefix, uint32_t value, int digits) {
  static const char* hex = "0123456789abcdef";
  out += prefix;
  // Starts at the highest digit, so the width is fixed: 0x85 with four digits gives 0085.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 15];
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    // Runs of plain printable ASCII, nearly every line, are copied as they stand.
    size_t plain = 0;
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7f) ++plain;
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    char32_t cp = 0;
    const size_t n = decodeUTF8(text, cp);
    if (n == 0) {
      // Only one byte is taken and decoding starts again at the next, so a good character after a
      // broken sequence is kept.
      appendHex(out, "\\x", static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          appendHex(out, "\\x", cp, 2);
        } else if ((cp >= 0x80 && cp < 0xa0) || isLayoutMark(cp)) {
          appendHex(out, "\\u", cp, 4);
        } else {
          out.append(text.substr(0, n));
        }
    }
    text.remove_prefix(n);
  }
}

std::string FormatLinePrefix(kx::Time t, std::string_view package, int level) {
  std::string prefix = kx::FormatTime(t, "[2006-01-02 15:04:05] ");
  prefix += ' ';
  prefix += package;
  prefix += ' ';
  prefix += std::to_string(level);
  prefix += ' ';
  return prefix;
}

std::string FormatLine(kx::Time t, std::string_view package, int level, std::string_view text) {
  std::string line = FormatLinePrefix(t, package, level);
  AppendEscaped(line, text);
  line += '\n';
  return line;
}

kx::Result<std::shared_ptr<TKXLog>> LogOpen(const std::string& path, uid_t uid, gid_t gid) {
  auto log = std::make_shared<TKXLog>();
  log->FilePath = path;
  auto fd = OpenRegular(path, O_WRONLY | O_APPEND | O_CREAT, 0640);
  if (!fd.ok()) return {log, fd.error()};
  if (::fchown(*fd, uid, gid) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(*fd);
    return {log, kx::Err(kx::PathErrorText("chown", path, err))};
  }
  log->FileHandle = *fd;
  if (log->RotationDirectory.empty()) {
    const auto slash = path.rfind('/');
    // "/var/log/a.log" gives "/var/log", "/a.log" gives "/" and a bare "a.log" gives ".".
    log->RotationDirectory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  return log;
}

TKXLog::~TKXLog() { Close(); }

void TKXLog::Write(int level, std::string_view text) {
  std::lock_guard lock(mu_);
  if (FileHandle < 0) return;
  write_whole(FileHandle, FormatLine(kx::Now(), PackageName, level, text));
}

void TKXLog::WriteLines(int level, const std::vector<std::string>& texts) {
  std::lock_guard lock(mu_);
  if (FileHandle < 0 || texts.empty()) return;
  const std::string prefix = FormatLinePrefix(kx::Now(), PackageName, level);
  // A lower bound, as escapes lengthen a text; the string grows if it needs more.
  size_t size = 0;
  for (const std::string& text : texts) size += prefix.size() + text.size() + 1;
  std::string lines;
  lines.reserve(size);
  for (const std::string& text : texts) {
    lines += prefix;
    AppendEscaped(lines, text);
    lines += '\n';
  }
  write_whole(FileHandle, lines);
}

void TKXLog::Close() {
  std::lock_guard lock(mu_);
  if (FileHandle >= 0) ::close(FileHandle);
  // Makes a second Close, such as the destructor's, do nothing; the number may by then belong to
  // another file.
  FileHandle = -1;
}

}  // namespace kx_log
