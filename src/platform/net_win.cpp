/*
 * Thin Winsock wrappers over a socket handle: poll-based readiness waits with a timeout, receive
 * and send with the length capped to what Winsock takes, the local or peer address as text and
 * port, and shutdown before closing. Each call casts the Socket value back to a SOCKET.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/net.h"

namespace velk::net {
namespace {

bool wait(Socket s, short events, int ms) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(s);
  p.events = events;
  // WSAPoll returns the number of ready descriptors, 0 on timeout and SOCKET_ERROR on failure, so
  // a timeout and an error both read as false.
  return WSAPoll(&p, 1, ms) > 0;
}

// recv and send take an int length, so a larger request is capped, e.g. 3 GiB becomes 2147483647
// and the call transfers at most that.
int clamp(size_t n) { return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n); }

}  // namespace

bool WaitReadable(Socket s, int ms) { return wait(s, POLLRDNORM, ms); }
bool WaitWritable(Socket s, int ms) { return wait(s, POLLWRNORM, ms); }

long Recv(Socket s, char* buf, size_t n) { return ::recv(static_cast<SOCKET>(s), buf, clamp(n), 0); }

long Send(Socket s, const char* buf, size_t n) { return ::send(static_cast<SOCKET>(s), buf, clamp(n), 0); }

void Address(Socket s, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  ip.clear();
  port = 0;
  int rc = peer ? ::getpeername(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&addr), &len);
  // On failure the outputs stay as reset above: an empty ip and port 0.
  if (rc != 0) return;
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
  // A family other than IPv4 or IPv6 leaves text empty, so ip is "" and port 0.
  ip = text;
}

void ShutdownSend(Socket s) { ::shutdown(static_cast<SOCKET>(s), SD_SEND); }

void Close(Socket s) {
  ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
  ::closesocket(static_cast<SOCKET>(s));
}

}  // namespace velk::net
