// Status: the one error value of the code base. Failures are returned, never
// thrown across module boundaries. A Status carries its own message and,
// optionally, the error it wraps, so "failed to bind port: %w" keeps the
// cause inspectable by callers and tests.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace velk {

class Status {
 public:
  Status() = default;  // success

  static Status Error(std::string message) {
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{std::move(message), nullptr, 0});
    return s;
  }
  // A failure of the operating system: the text is context + ": " + the
  // system's description of `code` (an errno value), kept as Code().
  static Status FromErrno(int code, const std::string& context) {
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{context + ": " + std::strerror(code), nullptr, code});
    return s;
  }
  // A failure of the operating system whose text the caller made (Windows
  // errors keep the system's own wording); `code` is the nearest errno value.
  static Status FromCode(int code, std::string message) {
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{std::move(message), nullptr, code});
    return s;
  }
  // Wraps `cause`: the text becomes prefix + cause.Message().
  static Status Wrap(const std::string& prefix, const Status& cause) {
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{prefix + cause.Message(), cause.rep_, 0});
    return s;
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return ok(); }
  // Full text, including the wrapped cause's text. Empty on success.
  std::string Message() const { return rep_ ? rep_->message : std::string(); }
  // The errno of this error or of the nearest wrapped cause that has one;
  // 0 when none does. Lets a caller tell "no such file" from other failures.
  int Code() const {
    for (const Rep* r = rep_.get(); r; r = r->cause.get())
      if (r->code != 0) return r->code;
    return 0;
  }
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
    int code;  // errno, 0 when not an operating-system failure
  };
  std::shared_ptr<const Rep> rep_;
};

// A value or the error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}        // NOLINT: implicit by design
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
