// AccessGate: makes the service obey only the page it serves.
//
// A random secret is made at start. Every "/api/" request must carry it in
// the X-Velk-Session header: a header, not a cookie, because a browser sends
// a host's cookies to every port of it, so any program listening on another
// loopback port would be handed the secret by a page it serves, and could
// make the browser act with it (an image's address needs no script). Another
// origin cannot read the page's storage nor set the header on a request to
// us (that would need a cross-origin permission, which is never granted).
//
// The browser is sent to "/?token=TOKEN" once; the page trades the token for
// the secret at "/api/session" (the token in the X-Velk-Token header) and
// keeps it in its origin's local storage, which every tab of this address
// shares and no other port reads. TOKEN is the secret itself in the address
// the program prints. A browser the service or `velk` launches is given a
// launch token instead: a program's arguments can be read by every local
// user, and a browser keeps its first address in them. A launch token is
// traded once, within kLaunchTokenLife, and is worth nothing after.
//
// Every request must name the loopback address and our port in its Host
// header (DNS rebinding), and a request with an Origin header other than our
// own is refused (cross-site requests).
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
  // (a refusal, or the secret traded for a token); false lets the request
  // through.
  bool Intercept(const httplib::Request& req, httplib::Response& res) const EXCLUDES(tokensMu_);
  // A new launch token, for "/?token=" in an address handed to a browser.
  std::string NewLaunchToken() const EXCLUDES(tokensMu_);

  static constexpr const char* kSessionHeader = "X-Velk-Session";
  static constexpr const char* kTokenHeader = "X-Velk-Token";
  static constexpr const char* kSessionPath = "/api/session";
  static constexpr std::chrono::seconds kLaunchTokenLife{60};
  // Launch tokens live at once; a new one beyond them pushes out the oldest.
  static constexpr size_t kMaxLaunchTokens = 64;

 private:
  bool hostAllowed(const std::string& host) const;
  bool originAllowed(const std::string& origin) const;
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
