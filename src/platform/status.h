// Status: the one error value of the code base. Failures are returned, never
// thrown across module boundaries. A Status carries its own message, a small
// code saying what kind of failure it is, the operating system's error
// number when the system reported it, and optionally the error it wraps, so
// "failed to bind port: %w" keeps the cause inspectable by callers and tests.
// Callers decide by Code() (or Errno()), never by comparing message text.
#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace velk {

// What kind of failure a Status is. Kept small: a caller branches on these;
// the message and the system's error number say the rest.
enum class StatusCode {
  kOk,
  kUnknown,           // made from a message alone (parse errors, protocol replies, ...)
  kNotFound,          // no such file or folder (ENOENT)
  kExists,            // the name is taken (EEXIST)
  kCancelled,         // stopped on request, not failed
  kInvalidArgument,   // the request itself is wrong (EINVAL, a zero byte in a path, ...)
  kPermissionDenied,  // EACCES, EPERM, EROFS
  kIo,                // any other failure of the operating system
};

// The code's name ("not found"), for test output and logs.
inline const char* StatusCodeName(StatusCode code) {
  switch (code) {
    case StatusCode::kOk:
      return "ok";
    case StatusCode::kUnknown:
      return "unknown";
    case StatusCode::kNotFound:
      return "not found";
    case StatusCode::kExists:
      return "exists";
    case StatusCode::kCancelled:
      return "cancelled";
    case StatusCode::kInvalidArgument:
      return "invalid argument";
    case StatusCode::kPermissionDenied:
      return "permission denied";
    case StatusCode::kIo:
      return "i/o error";
  }
  return "?";
}

// The code an errno value falls under; kIo for the ones without a code of
// their own.
inline StatusCode StatusCodeOfErrno(int err) {
  switch (err) {
    case 0:
      return StatusCode::kUnknown;
    case ENOENT:
      return StatusCode::kNotFound;
    case EEXIST:
      return StatusCode::kExists;
    case ECANCELED:
      return StatusCode::kCancelled;
    case EINVAL:
    case ENAMETOOLONG:
      return StatusCode::kInvalidArgument;
    case EACCES:
    case EPERM:
    case EROFS:
      return StatusCode::kPermissionDenied;
    default:
      return StatusCode::kIo;
  }
}

class Status {
 public:
  Status() = default;  // success

  // A failure described by its message alone: kUnknown, since nothing says
  // which kind it is (calling it kIo would make a parse error look like a
  // disk failure to a caller that retries or reports I/O).
  static Status Error(std::string message) { return Make(StatusCode::kUnknown, std::move(message), 0, 0); }
  // A failure of a known kind that did not come from the operating system.
  static Status Error(StatusCode code, std::string message) { return Make(code, std::move(message), 0, 0); }
  static Status NotFound(std::string message) { return Error(StatusCode::kNotFound, std::move(message)); }
  static Status Exists(std::string message) { return Error(StatusCode::kExists, std::move(message)); }
  static Status Cancelled(std::string message) { return Error(StatusCode::kCancelled, std::move(message)); }
  static Status InvalidArgument(std::string message) {
    return Error(StatusCode::kInvalidArgument, std::move(message));
  }

  // A failure of the operating system: the text is context + ": " + the
  // system's description of `err` (an errno value), kept as Errno().
  static Status FromErrno(int err, const std::string& context) {
    return Make(StatusCodeOfErrno(err), context + ": " + std::strerror(err), err, err);
  }
  // A failure of the operating system whose text the caller made; `err` is
  // the errno value (on Windows the nearest one to the system's error).
  static Status FromCode(int err, std::string message) {
    return Make(StatusCodeOfErrno(err), std::move(message), err, err);
  }
  // A failure reported by the system with a number of its own (a Windows
  // error code): `err` is the nearest errno value, `systemError` the number
  // as the system gave it.
  static Status FromSystem(int err, unsigned long systemError, std::string message) {
    return Make(StatusCodeOfErrno(err), std::move(message), err, systemError);
  }
  // Wraps `cause`: the text becomes prefix + cause.Message(); the code and
  // error numbers are the cause's.
  static Status Wrap(const std::string& prefix, const Status& cause) {
    Status s;
    if (!cause.rep_) return Error(prefix);
    s.rep_ = std::make_shared<Rep>(Rep{prefix + cause.Message(), cause.rep_, cause.rep_->code,
                                       cause.rep_->err, cause.rep_->systemError});
    return s;
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return ok(); }
  // Full text, including the wrapped cause's text. Empty on success.
  std::string Message() const { return rep_ ? rep_->message : std::string(); }
  // What kind of failure this is; kOk on success.
  StatusCode Code() const { return rep_ ? rep_->code : StatusCode::kOk; }
  // The errno of this error or of the cause it wraps; 0 when the operating
  // system did not report it. On Windows the nearest errno value.
  int Errno() const { return rep_ ? rep_->err : 0; }
  // The operating system's own error number: errno on POSIX, the Windows
  // error code on Windows; 0 when the system did not report it.
  unsigned long SystemError() const { return rep_ ? rep_->systemError : 0; }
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
    StatusCode code;
    int err;                    // errno, 0 when not an operating-system failure
    unsigned long systemError;  // the system's own number (errno, or a Windows code)
  };
  static Status Make(StatusCode code, std::string message, int err, unsigned long systemError) {
    Status s;
    s.rep_ = std::make_shared<Rep>(Rep{std::move(message), nullptr, code, err, systemError});
    return s;
  }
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
