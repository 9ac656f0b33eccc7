#include "server/server.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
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
  ReplyText(res, 411, "a request body needs a Content-Length");
  return true;
}

// Runs every connection on a thread of its own, so a handler that waits (the
// folder dialog) never holds up the others. When the system refuses another
// thread, that connection is closed unread rather than the service ending.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([task] { (*task)(); }).detach();
    } catch (const std::system_error&) {
      HttpFront::CloseUnread refuse;
      (*task)();
    }
  }
  void shutdown() override {}
};

}  // namespace

Server::Server(std::shared_ptr<Index> idx, std::shared_ptr<Scanner> scn, std::shared_ptr<Watcher> wtc,
               std::string root)
    : index(std::move(idx)),
      scanner(std::move(scn)),
      contentRuns(scanner ? std::make_shared<ContentRuns>(index, scanner->Progress()) : nullptr),
      watcher(std::move(wtc)),
      indexer(NewIndexer(index, scanner, watcher, root.empty() ? path::DefaultRoot() : std::move(root),
                         env::DataFilePath("index.bin"))),
      settingsFile_(env::DataFilePath("settings.json")) {}

std::shared_ptr<Server> NewServer(std::shared_ptr<Index> index, std::shared_ptr<Scanner> scanner,
                                  std::shared_ptr<Watcher> watcher, const std::string& root) {
  return std::make_shared<Server>(std::move(index), std::move(scanner), std::move(watcher), root);
}

std::string Server::SettingsFile() const { return settingsFile_; }

std::string Server::LaunchURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + gate_.Secret();
}

std::string Server::BrowserLaunchURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + gate_.NewLaunchToken();
}

// For `velk open`: it holds the secret, and hands the browser a launch token.
void Server::handleLaunchToken(const httplib::Request&, httplib::Response& res) {
  ReplyJSON(res, nlohmann::json{{"token", gate_.NewLaunchToken()}});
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

// Every route the service answers. Paths match exactly, the query string
// plays no part, and no route restricts the method. The last route takes
// every path no other one matches, unlisted "/api/" paths included.
const Server::Route Server::kRoutes[] = {
    {"/api/search", &Server::handleSearch, Answers::kJSON},
    {"/api/status", &Server::handleStatus, Answers::kJSON},
    {"/api/scan", &Server::handleScan, Answers::kJSON},
    {"/api/refresh-content", &Server::handleRefreshContent, Answers::kJSON},
    {"/api/settings", &Server::handleSettings, Answers::kJSON},
    {"/api/open", &Server::handleOpen, Answers::kJSON},
    {"/api/reveal", &Server::handleReveal, Answers::kJSON},
    {"/api/open-url", &Server::handleOpenURL, Answers::kJSON},
    {"/api/clipboard/file", &Server::handleClipboardFile, Answers::kJSON},
    {"/api/clipboard/paste", &Server::handleClipboardPaste, Answers::kJSON},
    {"/api/delete", &Server::handleDelete, Answers::kJSON},
    {"/api/rename", &Server::handleRename, Answers::kJSON},
    {"/api/disks", &Server::handleDisks, Answers::kJSON},
    {"/api/browse", &Server::handleBrowse, Answers::kJSON},
    {"/api/mkdir", &Server::handleMkdir, Answers::kJSON},
    {"/api/dialog/pick-folder", &Server::handlePickFolder, Answers::kJSON},
    {"/api/debug-log", &Server::handleDebugLog, Answers::kJSON},
    {"/api/platform", &Server::handlePlatform, Answers::kJSON},
    {"/api/launch-token", &Server::handleLaunchToken, Answers::kJSON},
    {".*", &Server::handleStatic, Answers::kPage},
};

void Server::registerRoutes() {
  // Guards, in front of every route: the access gate (host, origin, the
  // page's session header on "/api/"), then bodies without a declared length.
  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return gate_.Intercept(req, res) || refuseBody(req, res) ? httplib::Server::HandlerResponse::Handled
                                                             : httplib::Server::HandlerResponse::Unhandled;
  });
  for (const Route& route : kRoutes) {
    auto handler = [this, route](const httplib::Request& req, httplib::Response& res) {
      if (route.answers == Answers::kJSON) res.set_header("Content-Type", kJSONContentType);
      (this->*route.handler)(req, res);
    };
    http_.Get(route.pattern, handler);
    http_.Post(route.pattern, handler);
    http_.Put(route.pattern, handler);
    http_.Patch(route.pattern, handler);
    http_.Delete(route.pattern, handler);
    http_.Options(route.pattern, handler);
  }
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
    ReplyTextError(res, 404, "404 page not found");
    return;
  }
  res.set_content(std::string(data), type);
}

}  // namespace velk
