#pragma once
// The one JSON layer of the toolset. Reading parses with simdjson and binds into records declared
// once with KX_JSON; writing uses a small writer of our own. Both follow the rules that every file
// and message of the system shares with its peers:
//  - a key binds to the member whose key matches exactly, else to one that matches regardless of
//    letter case; unknown keys are ignored; missing members keep their value; when a key repeats,
//    the last one wins;
//  - a value of the wrong JSON type is reported ("json: cannot unmarshal string into Go struct
//    field TAlert.rule.level of type int") while the other members are still filled;
//  - null leaves a member as it is (and empties a list, map or optional);
//  - invalid UTF-8 and lone surrogate escapes never fail a document: they read as U+FFFD;
//  - writing puts members in declaration order, leaves out members marked kOmitEmpty when they
//    are empty, always writes nested records, sorts map keys, escapes <, >, & and U+2028/U+2029
//    as \u003c …, and writes an empty list or map as null unless it is marked kEmptyList.
// Declaring a record:
//   struct TCIDR { std::string IP_s; uint32_t IP_count = 0; };
//   KX_JSON(TCIDR, KX_FIELD(IP_s, "ip_string"), KX_FIELD(IP_count, "ip_count", kx::json::kOmitEmpty))
// KX_JSON must stand in the record's namespace. Safe to use from several tasks at once (each task
// parses with its own parser).
#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <type_traits>
#include <vector>

#include "kx/error.h"
#include "kx/go.h"

namespace kx::json {

enum : unsigned {
  kOmitEmpty = 1,  // leave the member out when it is empty (false, 0, "", empty list or map)
  kEmptyList = 2,  // write an empty list or map as [] or {} instead of null, also inside it
};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned opts;
};

template <class C, class M>
constexpr Field<C, M> MakeField(std::string_view key, M C::*member, unsigned opts = 0) {
  return {key, member, opts};
}

#define KX_JSON(T, ...)                                                              \
  [[maybe_unused]] inline constexpr auto kxJsonFields(const T*) {                    \
    using Self [[maybe_unused]] = T;                                                 \
    return std::make_tuple(__VA_ARGS__);                                             \
  }                                                                                  \
  [[maybe_unused]] inline constexpr std::string_view kxJsonName(const T*) { return #T; }

#define KX_FIELD(member, key, ...) \
  ::kx::json::MakeField(key, &Self::member __VA_OPT__(, ) __VA_ARGS__)

template <class T>
concept Record = requires(const T* p) {
  kxJsonFields(p);
  kxJsonName(p);
};

// A record without members; a map of these is a set ({"a":{},"b":{}}).
struct Empty {
  bool operator==(const Empty&) const = default;
};
KX_JSON(Empty)

// A JSON value kept as its (compact) text.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

// Any JSON value; numbers are doubles, as in the peers' generic decoding.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Value> a;
  std::map<std::string, Value> o;
  bool operator==(const Value&) const = default;
};

namespace detail {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Decoding state: the root record's name, the path of keys, and the first error.
struct Ctx {
  // The key path is kept in place (no allocation per document); keys deeper than the array are
  // still decoded, only left out of an error's path.
  static constexpr size_t kMaxPath = 32;
  std::string_view root;
  std::string_view path[kMaxPath];
  size_t depth = 0;
  Error first;
  void Push(std::string_view key) {
    if (depth < kMaxPath) path[depth] = key;
    ++depth;
  }
  void Pop() { --depth; }
  void TypeError(const element& e, std::string_view go_type);
  void Fail(std::string text) {
    if (first.ok()) first = Err(std::move(text));
  }
};

std::string_view KindOf(const element& e);
void EncodeString(std::string& out, std::string_view s);
void EncodeDouble(std::string& out, double d);
bool EqualFold(std::string_view a, std::string_view b);
void DecodeValue(const element& e, Value& v);
void EncodeValue(std::string& out, const Value& v);
void DecodeRaw(const element& e, Raw& r);
// Parses one document with this task's parser; the element lives until the next parse here.
Result<element> Parse(std::string_view data);
// Frees this task's parser, which otherwise stays sized for the largest document it parsed.
void ReleaseParser();

template <class T> struct TypeName { static std::string Get(); };
template <> struct TypeName<std::string> { static std::string Get() { return "string"; } };
template <> struct TypeName<bool> { static std::string Get() { return "bool"; } };
template <> struct TypeName<int8_t> { static std::string Get() { return "int8"; } };
template <> struct TypeName<int16_t> { static std::string Get() { return "int16"; } };
template <> struct TypeName<int32_t> { static std::string Get() { return "int"; } };
template <> struct TypeName<int64_t> { static std::string Get() { return "int64"; } };
template <> struct TypeName<uint8_t> { static std::string Get() { return "uint8"; } };
template <> struct TypeName<uint16_t> { static std::string Get() { return "uint16"; } };
template <> struct TypeName<uint32_t> { static std::string Get() { return "uint32"; } };
template <> struct TypeName<uint64_t> { static std::string Get() { return "uint64"; } };
template <> struct TypeName<double> { static std::string Get() { return "float64"; } };
template <> struct TypeName<Time> { static std::string Get() { return "time.Time"; } };
template <> struct TypeName<Value> { static std::string Get() { return "interface {}"; } };
template <> struct TypeName<Raw> { static std::string Get() { return "json.RawMessage"; } };
template <class T> struct TypeName<std::vector<T>> {
  static std::string Get() { return "[]" + TypeName<T>::Get(); }
};
template <class T> struct TypeName<std::map<std::string, T>> {
  static std::string Get() { return "map[string]" + TypeName<T>::Get(); }
};
template <class T> struct TypeName<std::optional<T>> {
  static std::string Get() { return "*" + TypeName<T>::Get(); }
};
template <class T> std::string TypeName<T>::Get() {
  if constexpr (Record<T>) return std::string(kxJsonName(static_cast<const T*>(nullptr)));
  else return "value";
}

template <class T> void Decode(const element& e, T& out, Ctx& ctx);
template <class T> void Decode(const element& e, std::vector<T>& out, Ctx& ctx, std::vector<T>*);
template <class T>
void Decode(const element& e, std::map<std::string, T>& out, Ctx& ctx, std::map<std::string, T>*);
template <class T>
void Decode(const element& e, std::optional<T>& out, Ctx& ctx, std::optional<T>*);

template <class F, class T>
void bind_field(const F& f, const element& value, T& out, Ctx& ctx) {
  ctx.Push(f.key);
  Decode(value, out.*(f.member), ctx);
  ctx.Pop();
}


template <class T>
void DecodeRecord(const element& e, T& out, Ctx& ctx) {
  if (e.type() == element_type::NULL_VALUE) return;
  if (e.type() != element_type::OBJECT) {
    ctx.TypeError(e, TypeName<T>::Get());
    return;
  }
  constexpr auto fields = kxJsonFields(static_cast<const T*>(nullptr));
  for (const simdjson::dom::key_value_pair& kv : simdjson::dom::object(e)) {
    const std::string_view key = kv.key;
    const element& value = kv.value;
    bool found = std::apply(
        [&](const auto&... f) {
          return ((f.key == key && (detail::bind_field(f, value, out, ctx), true)) || ...);
        },
        fields);
    if (!found) {
      std::apply(
          [&](const auto&... f) {
            return ((EqualFold(f.key, key) && (detail::bind_field(f, value, out, ctx), true)) || ...);
          },
          fields);
    }
  }
}

// A whole number the element holds, when it fits I.
template <class I>
bool IntFrom(const element& e, I& out) {
  switch (e.type()) {
    case element_type::INT64: {
      const int64_t v = int64_t(e);
      if constexpr (std::is_signed_v<I>) {
        if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) return false;
      } else {
        if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<I>::max()) return false;
      }
      out = static_cast<I>(v);
      return true;
    }
    case element_type::UINT64: {
      const uint64_t v = uint64_t(e);
      if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
      out = static_cast<I>(v);
      return true;
    }
    default:
      return false;
  }
}

template <class I>
void DecodeInt(const element& e, I& out, Ctx& ctx) {
  if (e.type() != element_type::NULL_VALUE && !IntFrom(e, out))
    ctx.TypeError(e, TypeName<I>::Get());
}

template <class T>
void Decode(const element& e, T& out, Ctx& ctx) {
  const auto t = e.type();
  if constexpr (std::is_same_v<T, std::string>) {
    if (t == element_type::STRING) out.assign(std::string_view(e));
    else if (t != element_type::NULL_VALUE) ctx.TypeError(e, "string");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (t == element_type::BOOL) out = bool(e);
    else if (t != element_type::NULL_VALUE) ctx.TypeError(e, "bool");
  } else if constexpr (std::is_integral_v<T>) {
    DecodeInt(e, out, ctx);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (t == element_type::DOUBLE) out = static_cast<T>(double(e));
    else if (t == element_type::INT64) out = static_cast<T>(int64_t(e));
    else if (t == element_type::UINT64) out = static_cast<T>(uint64_t(e));
    else if (t != element_type::NULL_VALUE) ctx.TypeError(e, "float64");
  } else if constexpr (std::is_same_v<T, Time>) {
    if (t == element_type::STRING) {
      auto r = ParseRFC3339(std::string_view(e));
      if (r.ok()) out = *r;
      else ctx.Fail(r.error().text());
    } else if (t != element_type::NULL_VALUE) {
      ctx.Fail("Time.UnmarshalJSON: input is not a JSON string");
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    DecodeValue(e, out);
  } else if constexpr (std::is_same_v<T, Raw>) {
    DecodeRaw(e, out);
  } else if constexpr (Record<T>) {
    DecodeRecord(e, out, ctx);
  } else {
    Decode(e, out, ctx, static_cast<T*>(nullptr));
  }
}

template <class T>
void Decode(const element& e, std::vector<T>& out, Ctx& ctx, std::vector<T>*) {
  if (e.type() == element_type::NULL_VALUE) {
    out.clear();
    return;
  }
  if (e.type() != element_type::ARRAY) {
    ctx.TypeError(e, TypeName<std::vector<T>>::Get());
    return;
  }
  // Elements already there are reused, so a record decoded line after line keeps its buffers;
  // records are reset first so nothing of the previous document shows through.
  size_t n = 0;
  for (element item : simdjson::dom::array(e)) {
    if (n < out.size()) {
      if constexpr (!std::is_same_v<T, std::string> && !std::is_arithmetic_v<T>) out[n] = T{};
    } else {
      out.emplace_back();
    }
    Decode(item, out[n], ctx);
    ++n;
  }
  out.resize(n);
}

template <class T>
void Decode(const element& e, std::map<std::string, T>& out, Ctx& ctx,
            std::map<std::string, T>*) {
  if (e.type() == element_type::NULL_VALUE) {
    out.clear();
    return;
  }
  if (e.type() != element_type::OBJECT) {
    ctx.TypeError(e, TypeName<std::map<std::string, T>>::Get());
    return;
  }
  for (auto [key, value] : simdjson::dom::object(e)) {
    ctx.Push(key);
    T item{};
    Decode(value, item, ctx);
    out[std::string(key)] = std::move(item);
    ctx.Pop();
  }
}

template <class T>
void Decode(const element& e, std::optional<T>& out, Ctx& ctx, std::optional<T>*) {
  if (e.type() == element_type::NULL_VALUE) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  Decode(e, *out, ctx);
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (std::is_same_v<T, Value>) return v.kind == Value::Kind::Null;
  else if constexpr (std::is_same_v<T, Raw>) return v.text.empty();
  else if constexpr (requires { v.has_value(); }) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;  // records and times are never left out
}

template <class T>
void Encode(std::string& out, const T& v, unsigned opts) {
  if constexpr (std::is_same_v<T, std::string>) {
    EncodeString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_floating_point_v<T>) {
    EncodeDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    out += '"';
    out += FormatTime(v, kRFC3339Nano);
    out += '"';
  } else if constexpr (std::is_same_v<T, Value>) {
    EncodeValue(out, v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out += v.text.empty() ? "null" : v.text;
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             const auto& m = v.*(f.member);
             if ((f.opts & kOmitEmpty) && IsEmpty(m)) return;
             if (!first) out += ',';
             first = false;
             EncodeString(out, f.key);
             out += ':';
             Encode(out, m, f.opts);
           }()),
           ...);
        },
        kxJsonFields(static_cast<const T*>(nullptr)));
    out += '}';
  } else if constexpr (requires { v.has_value(); }) {
    if (!v) out += "null";
    else Encode(out, *v, opts);
  } else if constexpr (requires { v.begin()->second; }) {
    if (v.empty() && !(opts & kEmptyList)) {
      out += "null";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) out += ',';
      first = false;
      EncodeString(out, k);
      out += ':';
      Encode(out, item, opts & kEmptyList);
    }
    out += '}';
  } else {
    if (v.empty() && !(opts & kEmptyList)) {
      out += "null";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      Encode(out, item, opts & kEmptyList);
    }
    out += ']';
  }
}

// Puts a record's members back as a freshly made record has them, keeping the buffers its texts
// and lists hold, so that a record decoded line after line does not allocate them for every line.
template <class T>
void ResetRecord(T& v);

// A record's members, as a constant.
template <class T>
inline constexpr auto kFields = kxJsonFields(static_cast<const T*>(nullptr));

// A freshly made record, to reset members to.
template <class T>
const T& Fresh() {
  static const T fresh{};
  return fresh;
}

template <class T>
void ResetMember(T& m, const T& fresh) {
  if constexpr (Record<T>) {
    ResetRecord(m);
  } else if constexpr (requires { m.clear(); }) {
    if (fresh.empty()) m.clear();  // keeps the buffer
    else m = fresh;
  } else {
    m = fresh;
  }
}

template <class T>
inline constexpr bool kIsList = requires(T& m) {
  m.push_back(*m.begin());
  m.reserve(1);
};

// Whether a fresh value is its type's zero: an empty text or list, false, 0, or a record of such.
template <class T>
bool IsZero(const T& fresh) {
  if constexpr (Record<T>) {
    return std::apply([&](const auto&... f) { return (IsZero(fresh.*(f.member)) && ...); },
                      kFields<T>);
  } else if constexpr (std::is_same_v<T, std::string> || kIsList<T>) {
    return fresh.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return fresh == T{};
  } else {
    return false;  // other kinds are reset by copy
  }
}

// Whether a fresh record holds only zeros, which then reset without a look at the fresh record.
template <class T>
bool ZeroRecord() {
  static const bool zero = IsZero(Fresh<T>());
  return zero;
}

// Puts a member of a zero record back to zero, keeping its buffers. A member that is zero
// already is only read: most members of a large record are, and a write would dirty its memory.
template <class T>
void Zero(T& m) {
  if constexpr (Record<T>) {
    std::apply([&](const auto&... f) { (Zero(m.*(f.member)), ...); }, kFields<T>);
  } else if constexpr (std::is_same_v<T, std::string> || kIsList<T>) {
    if (!m.empty()) m.clear();
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (m != T{}) m = T{};
  }
}

template <class T>
void ResetRecord(T& v) {
  if (ZeroRecord<T>()) return Zero(v);
  const T& fresh = Fresh<T>();
  std::apply([&](const auto&... f) { (ResetMember(v.*(f.member), fresh.*(f.member)), ...); },
             kFields<T>);
}

}  // namespace detail

// Reads one JSON document into out. A syntax error leaves out unchanged and returns the error
// ("unexpected end of JSON input", "invalid character 'x' looking for beginning of value"); a
// type error fills what it can and returns the first such error.
template <class T>
Error Unmarshal(std::string_view data, T& out) {
  auto doc = detail::Parse(data);
  if (!doc.ok()) return doc.error();
  detail::Ctx ctx;
  if constexpr (Record<T>) ctx.root = kxJsonName(static_cast<const T*>(nullptr));
  detail::Decode(*doc, out, ctx);
  return ctx.first;
}

// Reads a JSON array (null: the empty list) element by element, for a list file in which one
// entry of the wrong form must cost that entry only: an element that does not decode is left out
// and handed to bad with its position (from 0) and error; the others are kept in order. The
// error is for a document that is not an array at all (a syntax error, another type), which
// leaves out unchanged.
//
// UnmarshalVisit hands each element that decodes to take(position, value) as the walk meets it,
// without a list of them all (a list file may hold a million entries); take must not parse JSON.
// null is an empty list.
template <class T, class Take>
Error UnmarshalVisit(std::string_view data, Take&& take,
                     const std::function<void(size_t, const Error&)>& bad) {
  auto doc = detail::Parse(data);
  if (!doc.ok()) return doc.error();
  const detail::element& root = *doc;
  if (root.type() == detail::element_type::NULL_VALUE) return {};
  if (root.type() != detail::element_type::ARRAY) {
    detail::Ctx ctx;
    ctx.TypeError(root, detail::TypeName<std::vector<T>>::Get());
    return ctx.first;
  }
  // Reported after the walk: a callback that parses would end the document under it.
  std::vector<std::pair<size_t, Error>> refused;
  size_t at = 0;
  T value{};
  for (detail::element item : simdjson::dom::array(root)) {
    detail::Ctx ctx;
    if constexpr (Record<T>) ctx.root = kxJsonName(static_cast<const T*>(nullptr));
    value = T{};
    detail::Decode(item, value, ctx);
    if (ctx.first.ok()) take(at, std::move(value));
    else refused.emplace_back(at, std::move(ctx.first));
    ++at;
  }
  if (bad)
    for (const auto& [where, err] : refused) bad(where, err);
  return {};
}

template <class T>
Error UnmarshalEach(std::string_view data, std::vector<T>& out,
                    const std::function<void(size_t, const Error&)>& bad) {
  std::vector<T> kept;
  if (auto err = UnmarshalVisit<T>(
          data, [&kept](size_t, T&& value) { kept.push_back(std::move(value)); }, bad))
    return err;
  out = std::move(kept);
  return {};
}

// Reads one JSON document into a record as if the record were first made afresh (members outside
// its JSON form keep their value), keeping the buffers it already holds: the same result and
// error as resetting it and calling Unmarshal. Meant for a record decoded line after line.
template <Record T>
Error UnmarshalReset(std::string_view data, T& out) {
  detail::ResetRecord(out);
  return Unmarshal(data, out);
}

// Writes a value compactly. opts applies to a top-level list or map (kEmptyList).
template <class T>
std::string Marshal(const T& v, unsigned opts = 0) {
  std::string out;
  detail::Encode(out, v, opts);
  return out;
}

// Marshal's text appended to `out`: for a writer that puts many values in one buffer.
template <class T>
void MarshalAppend(std::string& out, const T& v, unsigned opts = 0) {
  detail::Encode(out, v, opts);
}

// Re-indents compact or spaced JSON as the peers' indenting writer does (prefix before each new
// line, indent per level); invalid input comes back with its syntax error.
Result<std::string> Indent(std::string_view data, std::string_view prefix, std::string_view indent);
// Validates a document with the same error texts as Unmarshal.
Error Valid(std::string_view data);

}  // namespace kx::json
