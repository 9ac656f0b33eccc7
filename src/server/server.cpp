#include "server/server.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/env.h"
#include "platform/paths.h"

namespace velk {
namespace {

// Request bodies larger than this are refused (413) before a handler runs.
constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;

// Refuses a body without a declared length (chunked) before it is read: the
// HTTP library keeps such a body in memory however long it goes on, as it
// enforces the cap only for a declared length (a longer one it reads and
// drops, then answers 413). The page always declares the length.
bool refuseBody(const httplib::Request& req, httplib::Response& res) {
  if (!req.has_header("Transfer-Encoding")) return false;
  res.status = 411;
  res.set_content("a request body needs a Content-Length\n", "text/plain; charset=utf-8");
  return true;
}

// Runs every connection on a thread of its own, so a handler that waits (the
// folder dialog) never holds up the others.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

}  // namespace

Server::Server(std::shared_ptr<Index> idx, std::shared_ptr<Scanner> scn, std::shared_ptr<Watcher> wtc,
               std::string root)
    : index(std::move(idx)),
      scanner(std::move(scn)),
      watcher(std::move(wtc)),
      indexer(NewIndexer(index, scanner, watcher, root.empty() ? path::DefaultRoot() : std::move(root),
                         env::DataFilePath("index.bin"))),
      settingsFile_(env::DataFilePath("settings.json")) {}

std::shared_ptr<Server> NewServer(std::shared_ptr<Index> index, std::shared_ptr<Scanner> scanner,
                                  std::shared_ptr<Watcher> watcher, const std::string& root) {
  return std::make_shared<Server>(std::move(index), std::move(scanner), std::move(watcher), root);
}

std::string Server::SettingsFile() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settingsFile_;
}

std::string Server::LaunchURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + gate_.Secret();
}

Result<std::string> Server::Start(AssetsFS assets) {
  assetsFS_ = assets;
  http_.new_task_queue = [] { return new ThreadPerConnection(); };
  http_.set_tcp_nodelay(true);
  http_.set_payload_max_length(kMaxBodyBytes);
  errno = 0;
  int port = http_.bind_to_any_port("127.0.0.1");
  if (port < 0) {
    const char* cause = errno != 0 ? std::strerror(errno) : "listen failed";
    return Status::Wrap("failed to bind port: ", Status::Error(cause));
  }
  port_ = port;
  gate_.SetPort(port);
  registerRoutes();
  std::thread([this] { http_.listen_after_bind(); }).detach();
  startBackgroundTasks();
  return "http://127.0.0.1:" + std::to_string(port_);
}

void Server::registerRoutes() {
  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return gate_.Intercept(req, res) || refuseBody(req, res) ? httplib::Server::HandlerResponse::Handled
                                                             : httplib::Server::HandlerResponse::Unhandled;
  });
  using Method = void (Server::*)(const httplib::Request&, httplib::Response&);
  // No route restricts the method: each is registered for all of them.
  auto route = [this](const std::string& pattern, Method m, bool json) {
    auto handler = [this, m, json](const httplib::Request& req, httplib::Response& res) {
      if (json) res.set_header("Content-Type", "application/json");
      (this->*m)(req, res);
    };
    http_.Get(pattern, handler);
    http_.Post(pattern, handler);
    http_.Put(pattern, handler);
    http_.Patch(pattern, handler);
    http_.Delete(pattern, handler);
    http_.Options(pattern, handler);
  };
  route("/api/search", &Server::handleSearch, true);
  route("/api/status", &Server::handleStatus, true);
  route("/api/scan", &Server::handleScan, true);
  route("/api/refresh-content", &Server::handleRefreshContent, true);
  route("/api/settings", &Server::handleSettings, true);
  route("/api/open", &Server::handleOpen, true);
  route("/api/reveal", &Server::handleReveal, true);
  route("/api/open-url", &Server::handleOpenURL, true);
  route("/api/clipboard/file", &Server::handleClipboardFile, true);
  route("/api/clipboard/paste", &Server::handleClipboardPaste, true);
  route("/api/delete", &Server::handleDelete, true);
  route("/api/rename", &Server::handleRename, true);
  route("/api/disks", &Server::handleDisks, true);
  route("/api/browse", &Server::handleBrowse, true);
  route("/api/mkdir", &Server::handleMkdir, true);
  route("/api/dialog/pick-folder", &Server::handlePickFolder, true);
  route("/api/debug-log", &Server::handleDebugLog, true);
  route("/api/platform", &Server::handlePlatform, true);
  route(".*", &Server::handleStatic, false);
}

void Server::handleStatic(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  res.set_header("Pragma", "no-cache");
  res.set_header("Expires", "0");
  std::string name;
  const char* type = nullptr;
  if (req.path == "/") {
    name = "index.html";
    type = "text/html; charset=utf-8";
  } else if (req.path == "/app.js") {
    name = "app.js";
    type = "text/javascript; charset=utf-8";
  } else if (req.path == "/app.css") {
    name = "app.css";
    type = "text/css; charset=utf-8";
  } else if (req.path == "/index.html") {
    res.set_redirect("./", 301);
    return;
  }
  std::string_view data;
  if (!type || !assetsFS_.Open(name, data)) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    res.set_header("X-Content-Type-Options", "nosniff");
    return;
  }
  res.set_content(std::string(data), type);
}

void ReplyJSON(httplib::Response& res, JsonWriter& w, int status) {
  res.status = status;
  res.set_content(w.Finish(), "application/json");
}

void ReplyJSON(httplib::Response& res, const nlohmann::json& envelope, int status) {
  JsonWriter w;
  w.Value(envelope);
  ReplyJSON(res, w, status);
}

void ReplyTextError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

}  // namespace velk
