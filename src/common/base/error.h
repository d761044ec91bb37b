// Errors as values: an Error carries the system's message text; wrapping puts
// a prefix before a cause's text ("failed to init code executor: %w") and
// keeps the cause's kind.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace ombrel {

class Error {
 public:
  // Classifies errors whose kind callers branch on; most are `Other`.
  // DeadlineExplained: a deadline passed, and the message says what it cut
  // short in words meant for the task's owner, to be shown as they are.
  enum class Kind { Other, Canceled, DeadlineExceeded, DeadlineExplained };

  explicit Error(std::string message, Kind kind = Kind::Other) : message_(std::move(message)), kind_(kind) {}

  // Message is `prefix` followed by the cause's message; the cause's kind
  // carries over, so a wrapped cancellation is still one.
  static Error wrap(std::string prefix, const Error& cause) {
    return Error(std::move(prefix) + cause.message(), cause.kind());
  }

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }

 private:
  std::string message_;
  Kind kind_ = Kind::Other;
};

// A value or an Error that the compiler will not let a caller drop unread; a
// result ignored on purpose is cast to void with a comment saying why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}       // NOLINT(google-explicit-constructor): monadic results convert back
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};

// For operations that give nothing but success or an error.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace ombrel
