/*
 * Parses, checks, decodes and writes JSON with the conventions and error texts of Go's
 * encoding/json. Parse hands the text to simdjson, retries with a repaired copy when bad UTF-8 or
 * a lone surrogate is the cause, and runs the Checker on the original text just to word a failure.
 * The parser and its padded buffer belong to the calling thread, so an element stays usable until
 * that thread's next Parse or ReleaseParser. Valid and Indent rely on the Checker without
 * simdjson, while the Value functions convert between elements, a tree and text.
 */
#include "kx/json.h"

#include <cmath>
#include <cstring>

namespace kx::json {
namespace detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Length of a valid UTF-8 sequence at s[i], or 0 when the byte starts none.
size_t utf8_len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t need;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) { need = 1; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { need = 2; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { need = 3; cp = c & 0x07; }
  else return 0;
  // i + need is the index of the last byte of the sequence, so a sequence cut off by the end of
  // the text is refused.
  if (i + need >= s.size()) return 0;
  for (size_t k = 1; k <= need; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((need == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return need + 1;
}

// Every byte that starts no valid UTF-8 sequence becomes U+FFFD.
std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_len(s, i);
    if (n == 0) {
      // One replacement for one byte: a three-byte sequence cut after two bytes yields two of
      // them.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int read_u4(std::string_view s, size_t i) {  // s[i] is the 'u' of \uXXXX
  if (i + 4 >= s.size()) return -1;
  int v = 0;
  for (size_t k = 1; k <= 4; ++k) {
    int h = hex_val(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Rewrites escapes of lone surrogates as \ufffd; sets *changed when it did.
std::string repair_surrogates(std::string_view s, bool* changed) {
  std::string out;
  out.reserve(s.size());
  *changed = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    if (s[i + 1] != 'u') {
      out += s[i];
      out += s[i + 1];
      ++i;
      continue;
    }
    int v = read_u4(s, i + 1);
    if (v >= 0xD800 && v <= 0xDBFF) {
      int low = (i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') ? read_u4(s, i + 7) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(s, i, 12);
        i += 11;
        continue;
      }
      out += "\\ufffd";
      *changed = true;
      // With the loop's own step this passes the six characters of the escape. What follows is
      // examined afresh, as it may itself start a valid pair.
      i += 5;
      continue;
    }
    if (v >= 0xDC00 && v <= 0xDFFF) {
      out += "\\ufffd";
      *changed = true;
      i += 5;
      continue;
    }
    // Ordinary codes and broken escapes, where v is -1, go through unchanged; the parser judges
    // them.
    out += s[i];
  }
  return out;
}

// Shows one byte the way Go quotes a character, for error texts. A byte from 0xA0 up is taken as
// the code point of that value and written as two UTF-8 bytes: 0xE9 becomes C3 A9.
std::string quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = "'";
  switch (c) {
    case '\a': q += "\\a"; break;
    case '\b': q += "\\b"; break;
    case '\f': q += "\\f"; break;
    case '\n': q += "\\n"; break;
    case '\r': q += "\\r"; break;
    case '\t': q += "\\t"; break;
    case '\v': q += "\\v"; break;
    case '\\': q += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        q += "\\x";
        q += kHex[c >> 4];
        q += kHex[c & 15];
      } else if (c >= 0x80 && c < 0xA0) {
        q += "\\u00";
        q += kHex[c >> 4];
        q += kHex[c & 15];
      } else if (c >= 0x80) {
        q += static_cast<char>(0xC0 | (c >> 6));
        q += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        q += static_cast<char>(c);
      }
  }
  return q + "'";
}

// A syntax checker that reports the first fault with the texts the peers' decoder uses.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  // Returns the text of the first fault, or an empty text for valid input. The stack holds the
  // open '{' and '[' whose end is still to come. At the top of each turn either a value is due or
  // something has just ended, so that a comma, a closing bracket or the end of the text must
  // follow.
  std::string Run() {
    // Containers on an explicit stack: deep nesting must not exhaust ours.
    std::vector<char> stack;
    skip_ws();
    if (!value_start()) return err_;
    for (;;) {
      if (pending_value_) {
        pending_value_ = false;
        if (!scan_value(stack)) return err_;
        continue;
      }
      skip_ws();
      if (stack.empty()) {
        if (i_ < s_.size()) return invalid("after top-level value");
        return {};
      }
      if (i_ >= s_.size()) return eof();
      char c = s_[i_];
      if (stack.back() == '{') {
        if (c == '}') { ++i_; stack.pop_back(); continue; }
        if (c != ',') return invalid("after object key:value pair");
        ++i_;
        skip_ws();
        if (!object_key()) return err_;
      } else {
        if (c == ']') { ++i_; stack.pop_back(); continue; }
        if (c != ',') return invalid("after array element");
        ++i_;
        skip_ws();
        if (!value_start()) return err_;
      }
    }
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  std::string err_;
  // Set by value_start and taken back by Run. Leaving the scan to that loop, instead of calling
  // scan_value from inside itself, is what keeps nesting off the call stack.
  bool pending_value_ = false;

  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }
  std::string eof() { return err_ = "unexpected end of JSON input"; }
  // Needs i_ to stand on the offending character, so callers test for the end of the input first
  // and report eof instead.
  std::string invalid(std::string_view where) {
    return err_ = "invalid character " + quote_char(static_cast<unsigned char>(s_[i_])) + " " +
                  std::string(where);
  }
  bool fail_eof() { eof(); return false; }
  bool fail(std::string_view where) { invalid(where); return false; }

  bool value_start() {
    if (i_ >= s_.size()) return fail_eof();
    pending_value_ = true;
    return true;
  }

  bool object_key() {
    if (i_ >= s_.size()) return fail_eof();
    if (s_[i_] != '"') return fail("looking for beginning of object key string");
    if (!scan_string()) return false;
    skip_ws();
    if (i_ >= s_.size()) return fail_eof();
    if (s_[i_] != ':') return fail("after object key");
    ++i_;
    skip_ws();
    return value_start();
  }

  bool scan_value(std::vector<char>& stack) {
    skip_ws();
    if (i_ >= s_.size()) return fail_eof();
    char c = s_[i_];
    switch (c) {
      case '{':
        ++i_;
        skip_ws();
        if (i_ >= s_.size()) return fail_eof();
        // An empty object ends here and is not pushed, so a container on the stack has at least
        // one member begun, and Run may demand ',' or the closing bracket after it.
        if (s_[i_] == '}') { ++i_; return true; }
        stack.push_back('{');
        return object_key();
      case '[':
        ++i_;
        skip_ws();
        if (i_ >= s_.size()) return fail_eof();
        if (s_[i_] == ']') { ++i_; return true; }
        stack.push_back('[');
        return value_start();
      case '"':
        return scan_string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return scan_number();
        return fail("looking for beginning of value");
    }
  }

  bool literal(std::string_view word) {
    for (size_t k = 1; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) return fail_eof();
      if (s_[i_ + k] != word[k]) {
        // Moves on to the differing character so that the message names it: "nux" reports 'x' and
        // expects 'l'.
        i_ += k;
        return fail("in literal " + std::string(word) + " (expecting " + quote_char(word[k]) + ")");
      }
    }
    i_ += word.size();
    return true;
  }

  bool scan_string() {
    ++i_;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') { ++i_; return true; }
      // Raw control characters are refused; bytes from 0x80 up pass unchecked, so bad UTF-8 inside
      // a string is no fault to the Checker.
      if (c < 0x20) return fail("in string literal");
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return fail_eof();
        char e = s_[i_];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            ++i_;
            if (i_ >= s_.size()) return fail_eof();
            if (hex_val(s_[i_]) < 0) return fail("in \\u hexadecimal character escape");
          }
        } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
          // strchr also finds the terminating zero of its list, hence the extra test for a NUL
          // character.
          return fail("in string escape code");
        }
      }
      ++i_;
    }
    return fail_eof();
  }

  bool digit_at() { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  bool scan_number() {
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= s_.size()) return fail_eof();
      if (!digit_at()) return fail("in numeric literal");
    }
    // A leading 0 ends the whole part. In "01" the number is 0, and Run then reports the 1 as a
    // character after the value.
    if (s_[i_] == '0') ++i_;
    else while (digit_at()) ++i_;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) return fail_eof();
      if (!digit_at()) return fail("after decimal point in numeric literal");
      while (digit_at()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return fail_eof();
      if (!digit_at()) return fail("in exponent of numeric literal");
      while (digit_at()) ++i_;
    }
    return true;
  }
};

struct ParseBuffer {
  simdjson::dom::parser parser;
  std::string buf;
};

simdjson::simdjson_result<element> parse_padded(ParseBuffer& pb, std::string_view data) {
  if (pb.buf.size() < data.size() + simdjson::SIMDJSON_PADDING)
    pb.buf.resize(data.size() + simdjson::SIMDJSON_PADDING);
  // The padding only has to be readable; its content does not matter to the parser.
  std::memcpy(pb.buf.data(), data.data(), data.size());
  // false says that the padding is in place and no padded copy is needed. The text is already in
  // pb.buf, so a repaired string in Parse may go away after the call.
  return pb.parser.parse(pb.buf.data(), data.size(), false);
}

// This task's parser; a document parsed with it lives until its next parse.
ParseBuffer& ThisTaskBuffer() {
  thread_local ParseBuffer pb;
  return pb;
}

}  // namespace

// Gives back the memory that the calling thread's parser and buffer hold; elements from its last
// Parse become invalid. The swap is used because clear would keep the capacity.
void ReleaseParser() {
  ParseBuffer& pb = ThisTaskBuffer();
  pb.parser = simdjson::dom::parser();
  std::string().swap(pb.buf);
}

Result<element> Parse(std::string_view data) {
  ParseBuffer& pb = ThisTaskBuffer();
  auto r = parse_padded(pb, data);
  if (r.error() == simdjson::UTF8_ERROR) {
    std::string fixed = repair_utf8(data);
    r = parse_padded(pb, fixed);
    // Repairing the bytes can uncover a lone surrogate, which needs a second repair on top of the
    // first.
    if (r.error() == simdjson::STRING_ERROR) {
      bool changed;
      std::string fixed2 = repair_surrogates(fixed, &changed);
      if (changed) r = parse_padded(pb, fixed2);
    }
  } else if (r.error() == simdjson::STRING_ERROR) {
    bool changed;
    std::string fixed = repair_surrogates(data, &changed);
    if (changed) r = parse_padded(pb, fixed);
  }
  if (!r.error()) return r.value_unsafe();
  // Runs on the caller's text, not on a repaired copy, so the message names a character of the
  // real input.
  std::string syntax = Checker(data).Run();
  if (!syntax.empty()) return Err(syntax);
  // Reached when the grammar is right but simdjson still refuses, as for a number too large for a
  // double or nesting beyond its depth limit.
  return Err(std::string("json: ") + simdjson::error_message(r.error()));
}

std::string_view KindOf(const element& e) {
  switch (e.type()) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "bool";
    case element_type::NULL_VALUE: return "null";
    default: return "number";
  }
}

void Ctx::TypeError(const element& e, std::string_view go_type) {
  // Keeps the first mismatch; later ones are ignored, so decoding can carry on without overwriting
  // it.
  if (!first.ok()) return;
  std::string what(KindOf(e));
  bool numeric_target = go_type.starts_with("int") || go_type.starts_with("uint") ||
                        go_type.starts_with("float");
  // The value is shown when a number does not suit a numeric type, as in "cannot unmarshal number
  // 1.5 into Go value of type int".
  if (what == "number" && numeric_target) {
    what += ' ';
    switch (e.type()) {
      case element_type::INT64: what += std::to_string(int64_t(e)); break;
      case element_type::UINT64: what += std::to_string(uint64_t(e)); break;
      default: EncodeDouble(what, double(e)); break;
    }
  }
  std::string text = "json: cannot unmarshal " + what + " into Go ";
  if (depth == 0 || root.empty()) {
    text += "value of type ";
  } else {
    text += "struct field ";
    text += root;
    // depth may exceed the kMaxPath names kept, so a deeper path is cut short in the message.
    for (size_t i = 0; i < depth && i < kMaxPath; ++i) {
      text += '.';
      text += path[i];
    }
    text += " of type ";
  }
  text += go_type;
  first = Err(std::move(text));
}

// Folds ASCII letters alone; other bytes must be identical.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void EncodeString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      start = ++i;
      continue;
    }
    size_t n = utf8_len(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; clearing the lowest bit of the last byte
    // matches both.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

void EncodeDouble(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    out += "null";  // not representable in JSON
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Go's thresholds: 1e-6 is written 0.000001, and 1e21 is written 1e+21. Between them the fixed
  // form fits buf with room to spare; zero is left out so that it is not written 0e+00.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // e-07 is written e-7, as the peers write it.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For 1e-07 n is 5: the 7 moves over the 0 and n becomes 4.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void DecodeValue(const element& e, Value& v) {
  // Clears what v held, which also makes the last of several equal object keys win, as its value
  // is decoded into the same slot.
  v = Value{};
  switch (e.type()) {
    case element_type::NULL_VALUE: break;
    case element_type::BOOL: v.kind = Value::Kind::Bool; v.b = bool(e); break;
    // Integers become double like other numbers, so above 2^53 neighbouring values may merge.
    case element_type::INT64: v.kind = Value::Kind::Number; v.n = double(int64_t(e)); break;
    case element_type::UINT64: v.kind = Value::Kind::Number; v.n = double(uint64_t(e)); break;
    case element_type::DOUBLE: v.kind = Value::Kind::Number; v.n = double(e); break;
    case element_type::STRING: v.kind = Value::Kind::String; v.s = std::string_view(e); break;
    case element_type::ARRAY:
      v.kind = Value::Kind::Array;
      for (element item : simdjson::dom::array(e)) {
        v.a.emplace_back();
        DecodeValue(item, v.a.back());
      }
      break;
    case element_type::OBJECT:
      v.kind = Value::Kind::Object;
      for (auto [key, item] : simdjson::dom::object(e)) DecodeValue(item, v.o[std::string(key)]);
      break;
  }
}

void EncodeValue(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.b ? "true" : "false"; break;
    case Value::Kind::Number: EncodeDouble(out, v.n); break;
    case Value::Kind::String: EncodeString(out, v.s); break;
    case Value::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.a.size(); ++i) {
        if (i) out += ',';
        EncodeValue(out, v.a[i]);
      }
      out += ']';
      break;
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.o) {
        if (!first) out += ',';
        first = false;
        EncodeString(out, k);
        out += ':';
        EncodeValue(out, item);
      }
      out += '}';
      break;
    }
  }
}

// The text is written anew from the parsed element, so the white space between tokens of the
// source is gone.
void DecodeRaw(const element& e, Raw& r) { r.text = simdjson::minify(e); }

}  // namespace detail

Error Valid(std::string_view data) {
  std::string syntax = detail::Checker(data).Run();
  // An empty text makes an Error that means none. Bad UTF-8 in strings and lone surrogates pass,
  // in line with Parse, which repairs them.
  return Err(syntax);
}

Result<std::string> Indent(std::string_view data, std::string_view prefix,
                           std::string_view indent) {
  // The loop below relies on this: in valid text the brackets balance, so depth does not go below
  // 0, and strings are closed.
  if (Error e = Valid(data)) return e;
  std::string out;
  int depth = 0;
  bool in_string = false;
  auto newline = [&](int d) {
    out += '\n';
    out += prefix;
    for (int k = 0; k < d; ++k) out += indent;
  };
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (in_string) {
      out += c;
      // Copies the character after a backslash without looking at it, so an escaped quote does not
      // end the string.
      if (c == '\\' && i + 1 < data.size()) out += data[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (detail::is_ws(c)) continue;
    switch (c) {
      case '"': in_string = true; out += c; break;
      case '{':
      case '[': {
        size_t j = i + 1;
        while (j < data.size() && detail::is_ws(data[j])) ++j;
        // An empty container stays together as {} or [], without a line break inside.
        if (j < data.size() && (data[j] == '}' || data[j] == ']')) {
          out += c;
          out += data[j];
          i = j;
          break;
        }
        out += c;
        // Deepens before the break, and the closing bracket takes it back before its own, so
        // contents sit one step further in than their brackets.
        newline(++depth);
        break;
      }
      case '}':
      case ']': newline(--depth); out += c; break;
      case ',': out += c; newline(depth); break;
      case ':': out += ": "; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kx::json
