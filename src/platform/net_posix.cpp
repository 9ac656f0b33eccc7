/*
 * POSIX versions of the net socket calls: thin wrappers that retry on EINTR and turn addresses
 * into text.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net.h"

namespace velk::net {
namespace {

bool wait(Socket s, short events, int ms) {
  pollfd p{s, events, 0};
  int rc;
  // A signal interrupting poll restarts it with the full ms, so the total wait can exceed ms.
  do {
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

}  // namespace

bool WaitReadable(Socket s, int ms) { return wait(s, POLLIN, ms); }
bool WaitWritable(Socket s, int ms) { return wait(s, POLLOUT, ms); }

long Recv(Socket s, char* buf, size_t n) {
  ssize_t rc;
  do {
    rc = ::recv(s, buf, n, 0);
  } while (rc < 0 && errno == EINTR);
  return static_cast<long>(rc);
}

long Send(Socket s, const char* buf, size_t n) {
  ssize_t rc;
  do {
    // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error rather than SIGPIPE.
    rc = ::send(s, buf, n, MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  return static_cast<long>(rc);
}

void Address(Socket s, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ip.clear();
  port = 0;
  int rc = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  // Zero-filled, so a family other than IPv4 or IPv6 leaves ip empty and port 0.
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

void ShutdownSend(Socket s) { ::shutdown(s, SHUT_WR); }

// Shutting down first ends the connection for the peer even if another descriptor still refers to
// the socket.
void Close(Socket s) {
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
}

}  // namespace velk::net
