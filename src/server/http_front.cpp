#include "server/http_front.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/net.h"
#include "server/reply.h"

namespace velk {
namespace {

// A connection's byte stream for the library: the bytes read ahead (a
// request head, rewritten, and whatever followed it) come first, then the
// socket.
class Connection : public httplib::Stream {
 public:
  Connection(net::Socket s, int readMs, int writeMs) : s_(s), readMs_(readMs), writeMs_(writeMs) {}

  bool is_readable() const override { return pos_ < buf_.size() || net::WaitReadable(s_, readMs_); }
  bool is_writable() const override { return net::WaitWritable(s_, writeMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      if (size >= kChunk) return recvSome(ptr, size);
      if (!fill()) return -1;
    }
    const size_t n = std::min(size, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return net::Send(s_, ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { net::Address(s_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { net::Address(s_, false, ip, port); }
  socket_t socket() const override { return static_cast<socket_t>(s_); }

  bool HasBuffered() const { return pos_ < buf_.size(); }

  // Reads one line, up to and including its line feed, into `line`.
  // kTooLong when it would be longer than `max` bytes (its line break
  // included); kGone when the peer ends, stalls or fails first.
  enum class Line { kOk, kTooLong, kGone };
  Line ReadLine(size_t max, std::string& line) {
    for (size_t scanned = pos_;;) {
      const size_t lf = buf_.find('\n', scanned);
      if (lf != std::string::npos) {
        if (lf + 1 - pos_ > max) return Line::kTooLong;
        line.assign(buf_, pos_, lf + 1 - pos_);
        pos_ = lf + 1;
        return Line::kOk;
      }
      if (buf_.size() - pos_ >= max) return Line::kTooLong;
      scanned = buf_.size();
      if (!fill()) return Line::kGone;
    }
  }

  // Puts `head` in front of the bytes still to be read.
  void Unread(const std::string& head) {
    buf_.replace(0, pos_, head);
    pos_ = 0;
  }

  // After an early answer: lets the peer read it before the connection
  // goes (closing with its request unread would reset the connection and
  // could drop the answer), discarding what it still sends for a moment.
  void Linger() {
    net::ShutdownSend(s_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char sink[16384];
    while (std::chrono::steady_clock::now() < until && net::WaitReadable(s_, 200)) {
      if (net::Recv(s_, sink, sizeof sink) <= 0) break;
    }
  }

 private:
  static constexpr size_t kChunk = 4096;

  ssize_t recvSome(char* ptr, size_t size) {
    if (!net::WaitReadable(s_, readMs_)) return -1;
    return net::Recv(s_, ptr, size);
  }
  // Appends what the socket has (at least one byte); false at its end.
  bool fill() {
    char tmp[kChunk];
    const ssize_t n = recvSome(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  net::Socket s_;
  int readMs_, writeMs_;
  std::string buf_;
  size_t pos_ = 0;
};

bool startsWithName(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// Methods whose requests the library reads a body for.
bool carriesBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

// Methods the library serves; it answers any other without reading the head.
bool knownMethod(std::string_view method) {
  return carriesBody(method) || method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// Whether a Content-Length line's value is a plain number.
bool numericLength(std::string_view line) {
  std::string_view v = line.substr(line.find(':') + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return !v.empty() && v.size() <= 18 && v.find_first_not_of("0123456789") == std::string_view::npos;
}

// Answers with a plain-text error, as a route would, and ends the
// connection. Written here, since the library never sees the request.
void answer(Connection& conn, int status, const char* reason, const char* message) {
  httplib::Response res;
  ReplyTextError(res, status, message);
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [name, value] : res.headers) reply += name + ": " + value + "\r\n";
  reply += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" + res.body;
  conn.write(reply.data(), reply.size());
  conn.Linger();
}

enum class Head { kOk, kRefused, kGone };

// Reads the next request head under the bounds and puts it back, rewritten,
// for the library. `unreadBody` tells that the request's body will not be
// read (a transfer coding), so the connection must end after the reply.
Head readHead(Connection& conn, bool& unreadBody) {
  std::string line, head;
  switch (conn.ReadLine(HttpFront::kMaxRequestLine, line)) {
    case Connection::Line::kGone:
      return Head::kGone;
    case Connection::Line::kTooLong:
      answer(conn, 414, "URI Too Long", "request line too long");
      return Head::kRefused;
    case Connection::Line::kOk:
      break;
  }
  const std::string method = line.substr(0, line.find(' '));
  if (!knownMethod(method)) {
    answer(conn, 400, "Bad Request", "unknown method");
    return Head::kRefused;
  }
  head = line;
  bool hasLength = false, hasCoding = false;
  for (size_t count = 0;; count++) {
    const Connection::Line got = conn.ReadLine(HttpFront::kMaxHeaderLine, line);
    if (got == Connection::Line::kGone) return Head::kGone;
    if (got == Connection::Line::kTooLong) {
      answer(conn, 431, "Request Header Fields Too Large", "request header too long");
      return Head::kRefused;
    }
    if (line == "\r\n") break;
    if (count == HttpFront::kMaxHeaders) {
      answer(conn, 431, "Request Header Fields Too Large", "too many request headers");
      return Head::kRefused;
    }
    if (startsWithName(line, "content-type")) continue;
    if (startsWithName(line, "content-length")) {
      if (!numericLength(line)) {
        answer(conn, 400, "Bad Request", "bad Content-Length");
        return Head::kRefused;
      }
      hasLength = true;
    }
    hasCoding = hasCoding || startsWithName(line, "transfer-encoding");
    head += line;
  }
  if (carriesBody(method) && !hasLength && !hasCoding) head += "Content-Length: 0\r\n";
  head += "\r\n";
  conn.Unread(head);
  unreadBody = hasCoding;
  return Head::kOk;
}

int millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

}  // namespace

thread_local bool HttpFront::closeUnread_ = false;

bool HttpFront::process_and_close_socket(socket_t sock) {
  const net::Socket s = static_cast<net::Socket>(sock);
  if (closeUnread_) {
    net::Close(s);
    return false;
  }
  Connection conn(s, millis(read_timeout_sec_, read_timeout_usec_),
                  millis(write_timeout_sec_, write_timeout_usec_));
  bool ret = false;
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; left--) {
    if (!conn.HasBuffered() && !net::WaitReadable(s, millis(keep_alive_timeout_sec_, 0))) break;
    bool unreadBody = false;
    if (readHead(conn, unreadBody) != Head::kOk) break;
    bool closed = false;
    ret = process_request(conn, left == 1 || unreadBody, closed, nullptr);
    if (!ret || closed || unreadBody) break;
  }
  net::Close(s);
  return ret;
}

}  // namespace velk
