// A small HTTP/1.1 client for a service on this machine's loopback
// interface (127.0.0.1), for the `velk` client: one kept-alive connection,
// plain requests and whole replies. It exists so that the client starts in
// a fraction of a millisecond: the full HTTP library drags in the TLS and
// compression libraries, whose loading alone costs several.
//
// One object per connection, used by one thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace velk::http {

struct Reply {
  int status = 0;
  std::string body;
};

class LoopbackClient {
 public:
  // A service that took the connection and then stopped (suspended, say)
  // must not hold the client forever: a reply that sends nothing for
  // `replyTimeoutMs` fails the request.
  static constexpr int kReplyTimeoutMs = 30000;
  explicit LoopbackClient(int port, int replyTimeoutMs = kReplyTimeoutMs)
      : port_(port), replyTimeoutMs_(replyTimeoutMs) {}
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Sends one request ("GET", "/api/search?q=x") with the extra header
  // lines ("X-Velk-Session: ...") and body, and reads the whole reply. Connects
  // when there is no connection yet, and once again when a kept-alive
  // connection turns out to be closed. Fails when the service cannot be
  // reached or the reply is not HTTP.
  Result<Reply> Send(const std::string& method, const std::string& target,
                     const std::vector<std::string>& headers, const std::string& body = "",
                     const std::string& contentType = "");

 private:
  Status connect();
  void disconnect();
  Result<Reply> exchange(const std::string& request);

  int port_;
  int replyTimeoutMs_;
  bool timedOut_ = false;  // the last exchange waited out replyTimeoutMs_
  long long fd_ = -1;      // the socket; a SOCKET on Windows
  std::string buffered_;   // bytes read past the last reply
};

}  // namespace velk::http
