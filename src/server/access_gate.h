// AccessGate: makes the service obey only the page it serves.
//
// A random secret is made at start. The browser is sent to "/?token=SECRET"
// once; the gate answers with an HttpOnly, SameSite=Strict cookie holding
// the secret and a redirect to "/". Every "/api/" request must carry that
// cookie. Every request must name the loopback address and our port in its
// Host header (DNS rebinding), and a request with an Origin header other than
// our own is refused (cross-site requests).
//
// A browser the service or `velk` launches is sent a launch token instead
// of the secret: a program's arguments can be read by every local user, and
// a browser keeps its first address in them. A launch token lets one browser
// in, once, within kLaunchTokenLife, and is worth nothing after.
//
// Thread-safe: the secret and port are set before serving; the launch
// tokens are guarded by tokensMu_.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/thread_annotations.h"

namespace velk {

class AccessGate {
 public:
  AccessGate();
  void SetPort(int port) { port_ = port; }
  const std::string& Secret() const { return secret_; }
  // Decides before routing. Returns true when it wrote the reply itself
  // (refusal or the token redirect); false lets the request through.
  bool Intercept(const httplib::Request& req, httplib::Response& res) const EXCLUDES(tokensMu_);
  // A new launch token, for "/?token=" in an address handed to a browser.
  std::string NewLaunchToken() const EXCLUDES(tokensMu_);

  static constexpr const char* kCookieName = "velk_session";
  static constexpr std::chrono::seconds kLaunchTokenLife{60};
  // Launch tokens live at once; a new one beyond them pushes out the oldest.
  static constexpr size_t kMaxLaunchTokens = 64;

 private:
  bool hostAllowed(const std::string& host) const;
  bool originAllowed(const std::string& origin) const;
  bool hasSessionCookie(const httplib::Request& req) const;
  // Whether `token` is the secret, or a live launch token (used up by this).
  bool admits(const std::string& token) const EXCLUDES(tokensMu_);

  struct LaunchToken {
    std::string value;
    std::chrono::steady_clock::time_point expires;
  };

  std::string secret_;
  int port_ = 0;
  mutable Mutex tokensMu_;
  mutable std::vector<LaunchToken> launchTokens_ GUARDED_BY(tokensMu_);
};

}  // namespace velk
