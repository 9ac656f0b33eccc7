// Status: the kind of failure and the system's error number survive
// wrapping, so callers decide by code rather than by message text.
#include "platform/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace velk {
namespace {

TEST(Status, ErrnoValuesFallUnderTheirCode) {
  struct Case {
    int err;
    StatusCode want;
  } cases[] = {
      {ENOENT, StatusCode::kNotFound},
      {EEXIST, StatusCode::kExists},
      {ECANCELED, StatusCode::kCancelled},
      {EINVAL, StatusCode::kInvalidArgument},
      {ENAMETOOLONG, StatusCode::kInvalidArgument},
      {EACCES, StatusCode::kPermissionDenied},
      {EPERM, StatusCode::kPermissionDenied},
      {EROFS, StatusCode::kPermissionDenied},
      {ENOSPC, StatusCode::kIo},
      {EXDEV, StatusCode::kIo},
      {EISDIR, StatusCode::kIo},
      {ENOTEMPTY, StatusCode::kIo},
  };
  for (const Case& c : cases) {
    Status s = Status::FromErrno(c.err, "open /x");
    EXPECT_EQ(s.Code(), c.want) << c.err << ": " << StatusCodeName(s.Code());
    EXPECT_EQ(s.Errno(), c.err);
    EXPECT_EQ(s.SystemError(), static_cast<unsigned long>(c.err));
    EXPECT_EQ(s.Message(), std::string("open /x: ") + std::strerror(c.err));
    EXPECT_EQ(Status::FromCode(c.err, "own words").Code(), c.want) << c.err;
  }
}

TEST(Status, WrappingKeepsTheCauseCodeAndNumbers) {
  // A Windows failure: its own number kept beside the nearest errno.
  const Status cause = Status::FromSystem(EEXIST, 183, "rename a b: Cannot create a file");
  const Status once = Status::Wrap("failed to save: ", cause);
  const Status twice = Status::Wrap("settings: ", once);
  for (const Status* s : {&once, &twice}) {
    EXPECT_FALSE(s->ok());
    EXPECT_EQ(s->Code(), StatusCode::kExists);
    EXPECT_EQ(s->Errno(), EEXIST);
    EXPECT_EQ(s->SystemError(), 183ul);
  }
  EXPECT_EQ(twice.Message(), "settings: failed to save: rename a b: Cannot create a file");
  EXPECT_EQ(twice.Cause().Message(), once.Message());
  EXPECT_EQ(twice.Cause().Cause().Message(), cause.Message());
  EXPECT_TRUE(cause.Cause().ok());
}

TEST(Status, MessagesAloneAndSuccess) {
  const Status ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Code(), StatusCode::kOk);
  EXPECT_EQ(ok.Errno(), 0);
  EXPECT_EQ(ok.Message(), "");

  // A message without a kind is not mistaken for a system failure.
  const Status plain = Status::Error("not a JSON object");
  EXPECT_EQ(plain.Code(), StatusCode::kUnknown);
  EXPECT_EQ(plain.Errno(), 0);

  struct Case {
    Status s;
    StatusCode want;
  } cases[] = {
      {Status::NotFound("gone"), StatusCode::kNotFound},
      {Status::Exists("taken"), StatusCode::kExists},
      {Status::Cancelled("scan cancelled"), StatusCode::kCancelled},
      {Status::InvalidArgument("bad root"), StatusCode::kInvalidArgument},
      {Status::Error(StatusCode::kIo, "short read"), StatusCode::kIo},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.s.ok()) << c.s.Message();
    EXPECT_EQ(c.s.Code(), c.want) << c.s.Message();
    EXPECT_EQ(c.s.Errno(), 0) << c.s.Message();
  }

  // Wrapping a success still reports a failure, with the prefix as its text.
  const Status wrappedOk = Status::Wrap("failed: ", ok);
  EXPECT_FALSE(wrappedOk.ok());
  EXPECT_EQ(wrappedOk.Message(), "failed: ");
}

}  // namespace
}  // namespace velk
