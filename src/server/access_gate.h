// AccessGate: makes the service obey only the page it serves.
//
// A random secret is made at start. The browser is sent to "/?token=SECRET"
// once; the gate answers with an HttpOnly, SameSite=Strict cookie holding
// the secret and a redirect to "/". Every "/api/" request must carry that
// cookie. Every request must name the loopback address and our port in its
// Host header (DNS rebinding), and a request with an Origin header other than
// our own is refused (cross-site requests). Immutable after construction;
// thread-safe.
#pragma once

#include <httplib.h>

#include <string>

namespace velk {

class AccessGate {
 public:
  AccessGate();
  void SetPort(int port) { port_ = port; }
  const std::string& Secret() const { return secret_; }
  // Decides before routing. Returns true when it wrote the reply itself
  // (refusal or the token redirect); false lets the request through.
  bool Intercept(const httplib::Request& req, httplib::Response& res) const;

  static constexpr const char* kCookieName = "velk_session";

 private:
  bool hostAllowed(const std::string& host) const;
  bool originAllowed(const std::string& origin) const;
  bool hasSessionCookie(const httplib::Request& req) const;

  std::string secret_;
  int port_ = 0;
};

}  // namespace velk
