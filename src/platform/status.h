// Status: the one error value of the code base. Failures are returned, never
// thrown across module boundaries. A Status carries its own message and,
// optionally, the error it wraps, so "failed to bind port: %w" keeps the
// cause inspectable by callers and tests.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace velk {

class Status {
 public:
  Status() = default;  // success

  static Status Error(std::string message) {
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{std::move(message), nullptr});
    return s;
  }
  // Wraps `cause`: the text becomes prefix + cause.Message().
  static Status Wrap(const std::string& prefix, const Status& cause) {
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{prefix + cause.Message(), cause.rep_});
    return s;
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return ok(); }
  // Full text, including the wrapped cause's text. Empty on success.
  std::string Message() const { return rep_ ? rep_->message : std::string(); }
  // The wrapped error, or success when nothing is wrapped.
  Status Cause() const {
    Status s;
    if (rep_) s.rep_ = rep_->cause;
    return s;
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  std::shared_ptr<const Rep> rep_;
};

// A value or the error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status error) : status_(std::move(error)) {}  // NOLINT
  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  T& value() { return value_; }
  const T& value() const { return value_; }
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_{};
  Status status_;
};

}  // namespace velk
