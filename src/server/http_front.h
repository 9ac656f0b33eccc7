// The HTTP server the service runs: the HTTP library's server, with each
// connection's request heads read here first, under fixed bounds, before the
// library sees them.
//
// The library (0.11.4) reads a request line or a header line of any length
// into memory, any number of header lines, waits for a body that a POST
// without Content-Length never sends, and treats form and multipart bodies
// apart from others by their Content-Type. Here:
//   - a request line longer than kMaxRequestLine bytes is answered 414, a
//     header line longer than kMaxHeaderLine or more than kMaxHeaders header
//     lines 431 (lengths with their line break, the library's own limits),
//     and the connection is closed (the rest of the request is never read);
//   - a request whose method carries a body but that declares neither a
//     length nor a transfer coding gets "Content-Length: 0" (HTTP's rule: no
//     body), so its endpoint answers as for an empty body; a length that is
//     not a number (the library would drop an empty one and read the body
//     to the end, uncapped) and a method the library does not know (it
//     would answer each following header line as a request of its own) are
//     answered 400 and the connection closed;
//   - the request's Content-Type header is dropped: no endpoint looks at it,
//     and every body is read the same way, under the same cap;
//   - a request with a transfer coding is answered (refused by a route
//     handler) and its connection closed, since its body is never read.
// Everything else, including keep-alive and the byte form of the replies, is
// the library's. Each connection is served by one thread; the object itself
// is shared by all of them and holds no per-connection state.
#pragma once

#include <httplib.h>

#include <cstddef>

namespace velk {

class HttpFront : public httplib::Server {
 public:
  static constexpr size_t kMaxRequestLine = 8192;
  static constexpr size_t kMaxHeaderLine = 8192;
  static constexpr size_t kMaxHeaders = 100;

  // While one lives on a thread, connections served on that thread are
  // closed unread: for a connection no thread of its own could be started
  // for, served on the thread that accepts them.
  class CloseUnread {
   public:
    CloseUnread() { closeUnread_ = true; }
    ~CloseUnread() { closeUnread_ = false; }
    CloseUnread(const CloseUnread&) = delete;
    CloseUnread& operator=(const CloseUnread&) = delete;
  };

 private:
  static thread_local bool closeUnread_;
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace velk
