// The loopback client against listeners that misbehave.
#include "platform/loopback_http.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velk::http {
namespace {

// A listener that lets connections in (the kernel completes them) and never
// reads or answers: a service that is suspended or stuck.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(LoopbackClient, AServiceThatNeverAnswersFailsTheRequest) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  LoopbackClient client(silent.port(), 200);
  Result<Reply> r = client.Send("GET", "/api/status", {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().Message().find("no reply within 200 ms"), std::string::npos) << r.status().Message();
}

}  // namespace
}  // namespace velk::http
#endif
