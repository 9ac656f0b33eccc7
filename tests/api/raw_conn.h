// A raw connection to the service (POSIX), for requests no client library
// sends.
#pragma once
#ifndef _WIN32
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace velk::testing {

class RawConn {
 public:
  explicit RawConn(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A send the service stops taking fails after a while instead of
    // blocking the test for good.
    timeval bound{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { Close(); }
  bool connected() const { return connected_; }
  // Sends all of `data`; false once the peer no longer takes it.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Whether the service has said something (or closed) already.
  bool Answered() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // A reply's head: up to its blank line, or whatever came before the
  // service closed or `seconds` passed without a byte.
  std::string ReadHead(int seconds = 20) {
    std::string out;
    char buf[65536];
    while (out.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, seconds * 1000) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Everything the service sends until it closes the connection; `closed`
  // is false when `seconds` passed without a byte first.
  std::string ReadToEnd(bool* closed, int seconds = 20) {
    std::string out;
    char buf[65536];
    *closed = false;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, seconds * 1000) <= 0) return out;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // What arrives next (waiting up to `seconds`); "" at the end or on time-out.
  std::string ReadSomeBytes(int seconds = 20) {
    pollfd p{fd_, POLLIN, 0};
    char buf[65536];
    if (::poll(&p, 1, seconds * 1000) <= 0) return "";
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Waits for the first bytes of a reply and reads a few of them.
  void ReadSome() {
    pollfd p{fd_, POLLIN, 0};
    char buf[64];
    if (::poll(&p, 1, 20000) > 0) (void)::recv(fd_, buf, sizeof buf, 0);
  }
  // Closes at once; with unread data the peer gets a reset.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace velk::testing
#endif
