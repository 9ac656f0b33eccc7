/*
 * Checks each request before it is routed, starting with its Host and Origin headers. It then
 * handles the trade of a token for the session secret, and finally requires the session header on
 * every other "/api/" path. The secret is fixed at construction. Launch tokens live in a list
 * shared by NewLaunchToken, which adds them, and admits, which uses them up; both hold tokensMu_
 * while touching it.
 */
#include "server/access_gate.h"

#include <random>

#include "server/reply.h"

namespace velk {
namespace {

bool constantTimeEquals(const std::string& a, const std::string& b) {
  // Only a length mismatch ends the comparison early. The loop reads every byte, so the time does
  // not depend on where the strings first differ.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// 32 random bytes from the kernel's source, in hex.
std::string randomHex() {
  std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; i++) {
    unsigned v = rd();
    // Each draw contributes its two low bytes, high nibble first, so 16 draws make 64 hex
    // characters.
    for (int k = 0; k < 2; k++) {
      out.push_back(kHex[(v >> (k * 8 + 4)) & 0xF]);
      out.push_back(kHex[(v >> (k * 8)) & 0xF]);
    }
  }
  return out;
}

}  // namespace

AccessGate::AccessGate() : secret_(randomHex()) {}

std::string AccessGate::NewLaunchToken() const {
  std::string token = randomHex();
  const auto now = std::chrono::steady_clock::now();
  MutexLock lock(tokensMu_);
  // Expired tokens are removed only here; admits skips them but leaves them in the list.
  std::erase_if(launchTokens_, [&](const LaunchToken& t) { return t.expires <= now; });
  // Tokens are appended in creation order with the same life, so the front one is always the
  // oldest.
  if (launchTokens_.size() >= kMaxLaunchTokens) launchTokens_.erase(launchTokens_.begin());
  launchTokens_.push_back({token, now + kLaunchTokenLife});
  return token;
}

bool AccessGate::admits(const std::string& token) const {
  if (constantTimeEquals(token, secret_)) return true;
  const auto now = std::chrono::steady_clock::now();
  MutexLock lock(tokensMu_);
  for (auto it = launchTokens_.begin(); it != launchTokens_.end(); ++it) {
    if (it->expires > now && constantTimeEquals(token, it->value)) {
      // A matched launch token is erased, so a second trade with the same token fails.
      launchTokens_.erase(it);
      return true;
    }
  }
  return false;
}

bool AccessGate::hostAllowed(const std::string& host) const {
  std::string port = std::to_string(port_);
  return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

bool AccessGate::originAllowed(const std::string& origin) const {
  std::string port = std::to_string(port_);
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

bool AccessGate::Intercept(const httplib::Request& req, httplib::Response& res) const {
  if (!hostAllowed(req.get_header_value("Host"))) {
    ReplyJSONError(res, 403, "forbidden: unknown host");
    return true;
  }
  // Origin is checked only when the header is sent. Requests without it rely on the Host check
  // and, under "/api/", the session header.
  if (req.has_header("Origin") && !originAllowed(req.get_header_value("Origin"))) {
    ReplyJSONError(res, 403, "forbidden: cross-site request");
    return true;
  }
  // This path itself starts with "/api/", so it has to be handled before the session check below,
  // which the page cannot pass until it holds the secret.
  if (req.path == kSessionPath) {
    // A token that admits is traded for the secret, which the page keeps.
    if (req.method != "POST" || !admits(req.get_header_value(kTokenHeader))) {
      ReplyJSONError(
          res, 403,
          "forbidden: this address was used already; open the page from the address the program printed");
      return true;
    }
    // no-store keeps the reply that carries the secret out of caches.
    res.set_header("Cache-Control", "no-store");
    ReplyJSON(res, nlohmann::json{{"session", secret_}});
    return true;
  }
  // Paths outside "/api/", such as the page itself, pass with only the Host and Origin checks.
  if (req.path.compare(0, 5, "/api/") == 0 &&
      !constantTimeEquals(req.get_header_value(kSessionHeader), secret_)) {
    ReplyJSONError(res, 403, "forbidden: open the page from the address the program printed");
    return true;
  }
  return false;
}

}  // namespace velk
