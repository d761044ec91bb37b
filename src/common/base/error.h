// Errors as values: an Error carries the system's message text and may wrap a
// cause, so "failed to init code executor: %w" keeps the cause reachable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace ombrel {

class Error {
 public:
  // Classifies errors whose kind callers branch on; most are `Other`.
  enum class Kind { Other, Canceled, DeadlineExceeded };

  explicit Error(std::string message, Kind kind = Kind::Other)
      : message_(std::move(message)), kind_(kind) {}

  // Message is `prefix` followed by the cause's message; the cause stays reachable
  // and its kind carries over, as Go's errors.Is would see through the wrap.
  static Error wrap(std::string prefix, const Error& cause) {
    Error e(std::move(prefix) + cause.message(), cause.kind());
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  bool isContextError() const { return kind_ == Kind::Canceled || kind_ == Kind::DeadlineExceeded; }

 private:
  std::string message_;
  Kind kind_ = Kind::Other;
  std::shared_ptr<const Error> cause_;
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
