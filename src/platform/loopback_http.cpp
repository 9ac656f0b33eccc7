#include "platform/loopback_http.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32.h"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace velk::http {
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr int kConnectTimeoutMs = 2000;

#ifdef _WIN32
using Socket = SOCKET;
// Stands for no socket in fd_ on both platforms, compared after casting the socket to long long.
constexpr long long kNone = static_cast<long long>(INVALID_SOCKET);
int lastError() { return WSAGetLastError(); }
void closeSocket(Socket s) { closesocket(s); }
Status socketError(const std::string& what) {
  return win32::Error(static_cast<unsigned long>(WSAGetLastError()), what);
}
bool startSockets() {
  // WSAStartup runs once per process, on first use; its result is kept for every later call.
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}
#else
using Socket = int;
constexpr long long kNone = -1;
int lastError() { return errno; }
void closeSocket(Socket s) { ::close(s); }
Status socketError(const std::string& what) { return Status::FromErrno(errno, what); }
bool startSockets() { return true; }
#endif

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

LoopbackClient::~LoopbackClient() { disconnect(); }

void LoopbackClient::disconnect() {
  if (fd_ != kNone) closeSocket(static_cast<Socket>(fd_));
  fd_ = kNone;
  // Leftover bytes belong to the closed socket and must not be read as the start of the next
  // reply.
  buffered_.clear();
}

Status LoopbackClient::connect() {
  disconnect();
  if (!startSockets()) return Status::Error("sockets unavailable");
  Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (static_cast<long long>(s) == kNone) return socketError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Non-blocking for the connect only, so that a port nobody serves (or a
  // full backlog) cannot hold us up for long.
#ifdef _WIN32
  u_long on = 1, off = 0;
  ioctlsocket(s, FIONBIO, &on);
#else
  int flags = fcntl(s, F_GETFL, 0);
  fcntl(s, F_SETFL, flags | O_NONBLOCK);
  fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
  // A non-blocking connect usually returns at once with EINPROGRESS (WSAEWOULDBLOCK on Windows);
  // the wait for writability below then bounds it to kConnectTimeoutMs.
  int rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::string where = "connect to 127.0.0.1:" + std::to_string(port_);
  if (rc != 0) {
#ifdef _WIN32
    bool pending = lastError() == WSAEWOULDBLOCK;
    WSAPOLLFD p{s, POLLOUT, 0};
    int ready = pending ? WSAPoll(&p, 1, kConnectTimeoutMs) : -1;
#else
    bool pending = lastError() == EINPROGRESS;
    pollfd p{s, POLLOUT, 0};
    int ready = -1;
    if (pending) {
      do {
        ready = poll(&p, 1, kConnectTimeoutMs);
      } while (ready < 0 && errno == EINTR);
    }
#endif
    // The status is built before closing, so closing cannot overwrite the error code it reports.
    if (!pending || ready < 0) {
      Status st = socketError(where);
      closeSocket(s);
      return st;
    }
    if (ready == 0) {
      closeSocket(s);
      return Status::FromErrno(ETIMEDOUT, where + ": timed out");
    }
    // Writability only says the attempt ended; SO_ERROR tells whether it succeeded, e.g.
    // ECONNREFUSED when nothing listens on the port.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err != 0) {
      closeSocket(s);
#ifdef _WIN32
      return win32::Error(static_cast<unsigned long>(err), where);
#else
      return Status::FromErrno(err, where);
#endif
    }
  }
#ifdef _WIN32
  ioctlsocket(s, FIONBIO, &off);
#else
  fcntl(s, F_SETFL, flags);
#endif
  int one = 1;
  // Disables Nagle's algorithm so a small request leaves at once rather than waiting to be
  // coalesced.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
#ifdef _WIN32
  DWORD wait = static_cast<DWORD>(replyTimeoutMs_);
#else
  // Milliseconds split into seconds and microseconds: 30000 gives {30, 0}, 1500 gives {1, 500000}.
  timeval wait{replyTimeoutMs_ / 1000, (replyTimeoutMs_ % 1000) * 1000};
#endif
  // With these limits a recv or send that sees nothing for replyTimeoutMs_ fails, which exchange
  // reads as a time-out.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
  fd_ = static_cast<long long>(s);
  return Status();
}

Result<Reply> LoopbackClient::Send(const std::string& method, const std::string& target,
                                   const std::vector<std::string>& headers, const std::string& body,
                                   const std::string& contentType) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nConnection: keep-alive\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  // A POST always states its Content-Length, 0 when empty; other methods state it only when they
  // carry a body.
  if (!body.empty() || method == "POST") {
    if (!contentType.empty()) req += "Content-Type: " + contentType + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  // Noted before connecting, since only a request on an older connection may be retried.
  bool reused = fd_ != kNone;
  if (!reused) {
    if (Status s = connect(); !s.ok()) return s;
  }
  timedOut_ = false;
  Result<Reply> r = exchange(req);
  // The service may have closed a kept-alive connection meanwhile; one
  // that is silent is not asked again (a request sent twice, twice the wait).
  if (!r.ok() && reused && !timedOut_) {
    if (Status s = connect(); !s.ok()) return s;
    r = exchange(req);
  }
  return r;
}

Result<Reply> LoopbackClient::exchange(const std::string& request) {
  Socket s = static_cast<Socket>(fd_);
  // send may write only part of the buffer; the loop resumes from done until every byte has gone.
  for (size_t done = 0; done < request.size();) {
#ifdef _WIN32
    int n = ::send(s, request.data() + done, static_cast<int>(request.size() - done), 0);
#else
    ssize_t n = ::send(s, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) {
      Status st = socketError("send");
      disconnect();
      return st;
    }
    done += static_cast<size_t>(n);
  }
  // More bytes into buffered_; 0 at the end of the stream, <0 on error.
  auto more = [&]() -> long long {
    char buf[65536];
    for (;;) {
#ifdef _WIN32
      int n = ::recv(s, buf, sizeof buf, 0);
#else
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
#endif
      if (n > 0) buffered_.append(buf, static_cast<size_t>(n));
      return static_cast<long long>(n);
    }
  };
  auto broken = [&](const std::string& why) -> Result<Reply> {
    disconnect();
    return Status::Error("reply from 127.0.0.1:" + std::to_string(port_) + ": " + why);
  };

  size_t headEnd;
  // Reads until the blank line that ends the headers, which may already be in buffered_ from the
  // previous reply.
  while ((headEnd = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (buffered_.size() > kMaxHeaderBytes) return broken("headers too long");
    long long n = more();
    if (n == 0) return broken("connection closed");
    if (n < 0) {
#ifdef _WIN32
      const bool timedOut = lastError() == WSAETIMEDOUT;
#else
      const bool timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
#endif
      timedOut_ = timedOut;
      return broken(timedOut ? "no reply within " + std::to_string(replyTimeoutMs_) + " ms"
                             : socketError("receive").Message());
    }
  }
  std::string head = buffered_.substr(0, headEnd);
  // Drops the head and its four-byte terminator, leaving any body bytes already read at the front
  // of buffered_.
  buffered_.erase(0, headEnd + 4);

  Reply reply;
  if (head.compare(0, 5, "HTTP/") != 0) return broken("not HTTP");
  size_t sp = head.find(' ');
  // atoi reads the digits after the first space: "HTTP/1.1 204 No Content" gives 204; a missing or
  // unreadable code gives 0 and fails below.
  reply.status = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
  if (reply.status < 100) return broken("no status");
  long long length = -1;
  bool chunked = false, close = false;
  // Starts at the CRLF that ends the status line; each pass takes the text up to the next CRLF,
  // and the last line runs to the end of head.
  for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    size_t end = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
    pos = end;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (name == "content-length")
      length = std::atoll(value.c_str());
    else if (name == "transfer-encoding")
      chunked = lower(value).find("chunked") != std::string::npos;
    else if (name == "connection")
      close = lower(value).find("close") != std::string::npos;
  }

  if (chunked) {
    for (;;) {
      size_t eol;
      while ((eol = buffered_.find("\r\n")) == std::string::npos)
        if (more() <= 0) return broken("connection closed in a chunk");
      // Each chunk is a hex size line, then that many bytes and a CRLF: "1a\r\n" announces 26
      // bytes, so 28 must be buffered.
      size_t size = std::strtoul(buffered_.c_str(), nullptr, 16);
      buffered_.erase(0, eol + 2);
      while (buffered_.size() < size + 2)
        if (more() <= 0) return broken("connection closed in a chunk");
      reply.body.append(buffered_, 0, size);
      buffered_.erase(0, size + 2);
      if (size == 0) break;  // (trailers are not used by the service)
    }
  } else if (length >= 0) {
    while (buffered_.size() < static_cast<size_t>(length))
      if (more() <= 0) return broken("connection closed in the body");
    reply.body = buffered_.substr(0, static_cast<size_t>(length));
    buffered_.erase(0, static_cast<size_t>(length));
  } else {
    // Without a length or chunking the body runs until the service closes, so the connection
    // cannot be reused.
    for (long long n; (n = more()) > 0;) {
    }
    reply.body.swap(buffered_);
    close = true;
  }
  // A reply that asks to close, or whose end was the close, leaves no usable socket.
  if (close) disconnect();
  return reply;
}

}  // namespace velk::http
