#pragma once
// The one error type and the one value-and-error result type of the whole toolset.
// An Error is a text; the empty text means "no error". Operations that the system describes as
// returning "a value and an error" return Result<T>, which may carry both (for example the
// lines read before a too-long line together with the scanner's error).
#include <string>
#include <string_view>
#include <utility>

namespace kx {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // True when this is an error.
  explicit operator bool() const { return !text_.empty(); }
  bool ok() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  // Errors compare by text, as Go code compares err.Error().
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

// Builds an error from a text; the empty text is "no error".
inline Error Err(std::string text) { return Error(std::move(text)); }

template <class T>
class [[nodiscard]] Result {
 public:
  Result() = default;
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, like Go's "return v, nil"
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  Result(T value, Error error) : value_(std::move(value)), error_(std::move(error)) {}

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  const T& value() const& { return value_; }
  T& value() & { return value_; }
  T&& value() && { return std::move(value_); }
  const T& operator*() const& { return value_; }
  T& operator*() & { return value_; }
  const T* operator->() const { return &value_; }
  T* operator->() { return &value_; }

 private:
  T value_{};
  Error error_;
};

}  // namespace kx
