// Error values: a message that names the failed step before its cause ("dial: connection refused"),
// optionally keeping the underlying error attached so callers can ask what kind of failure it was.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qrl {

// Broad classes of failure that code above the failing call may need to recognise.
enum class ErrorKind {
  kGeneric,
  kCanceled,          // the operation's context was cancelled
  kDeadlineExceeded,  // the operation's context deadline passed
  kTimeout,           // a network or I/O time-out
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  // An error whose message already contains the cause's message (the "%w" form) and which keeps the
  // cause for `is` and `cause`.
  static Error wrapping(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has the given kind.
  bool is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::shared_ptr<const Error> cause_;
};

// The outcome of an operation: a value, or an error and no partial value.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Expected(Error error)
      : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Expected<void>;

}  // namespace qrl
