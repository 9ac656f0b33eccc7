// Server: the loopback HTTP service through which the page drives the
// program. One per process, built by NewServer, started once, never stopped.
//
// Locking. `mu_` guards lastContentIndexedCount; `clipMu_` guards the
// clipboard fields. Neither is held while calling into the engine, the file
// system or another process, and the two are never held together. The
// settings file's path is fixed at construction and read without a lock.
// The engine objects do their own locking.
//
// Each endpoint lives in the source file of its group (api_*.cpp); every
// route and its handler are listed in one table (kRoutes, server.cpp). Bodies are
// decoded by BodyReader (body.h) and every reply is written by the helpers of
// reply.h.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/content_folder_watcher.h"
#include "engine/content_run.h"
#include "engine/index.h"
#include "engine/indexer.h"
#include "engine/scanner.h"
#include "engine/watcher.h"
#include "platform/status.h"
#include "platform/thread_annotations.h"
#include "server/access_gate.h"
#include "server/assets.h"
#include "server/http_front.h"
#include "server/json_writer.h"
#include "server/reply.h"
#include "server/settings.h"

namespace velk {

class Server {
 public:
  Server(std::shared_ptr<Index> index, std::shared_ptr<Scanner> scanner, std::shared_ptr<Watcher> watcher,
         std::string root);

  // Opens the listener on 127.0.0.1 (system-assigned port), registers the
  // routes, starts serving and the background tasks, and returns
  // "http://127.0.0.1:PORT". The page must first be opened through
  // LaunchURL(), which carries the access secret once.
  Result<std::string> Start(AssetsFS assets);
  // The address to open in the browser: the service URL with the one-time
  // secret that lets the page in.
  std::string LaunchURL() const;
  // The address to hand to a browser the service launches: a launch token
  // in place of the secret, as the browser's arguments are readable by
  // every local user (see AccessGate).
  std::string BrowserLaunchURL() const;
  int Port() const { return port_; }
  // The access secret (what the page's session header carries).
  const std::string& Secret() const { return gate_.Secret(); }

  // Engine objects, held for the life of the process.
  const std::shared_ptr<Index> index;
  const std::shared_ptr<Scanner> scanner;
  // Content-indexing runs, sharing the scanner's progress; null without a
  // scanner.
  const std::shared_ptr<ContentRuns> contentRuns;
  const std::shared_ptr<Watcher> watcher;
  // The root's lifecycle: restore or scan, watch, reconcile, save.
  const std::shared_ptr<Indexer> indexer;

  // Called with the new root each time one becomes current (at start and
  // on every scan request), in the order the roots are decided. Set before
  // Start.
  void SetRootListener(std::function<void(const std::string&)> listener) {
    indexer->SetRootListener(std::move(listener));
  }

  std::string CurrentRoot() const { return indexer->CurrentRoot(); }
  std::string CacheFile() const { return indexer->CacheFile(); }
  std::string SettingsFile() const;

 private:
  // Endpoints: each writes exactly one reply.
  void handleSearch(const httplib::Request& req, httplib::Response& res);
  void handleStatus(const httplib::Request& req, httplib::Response& res);
  void handleLaunchToken(const httplib::Request& req, httplib::Response& res);
  void handleScan(const httplib::Request& req, httplib::Response& res);
  void handleRefreshContent(const httplib::Request& req, httplib::Response& res);
  void handleSettings(const httplib::Request& req, httplib::Response& res);
  void handleOpen(const httplib::Request& req, httplib::Response& res);
  void handleReveal(const httplib::Request& req, httplib::Response& res);
  void handleOpenURL(const httplib::Request& req, httplib::Response& res);
  void handleClipboardFile(const httplib::Request& req, httplib::Response& res);
  void handleClipboardPaste(const httplib::Request& req, httplib::Response& res);
  void handleDelete(const httplib::Request& req, httplib::Response& res);
  void handleRename(const httplib::Request& req, httplib::Response& res);
  void handleDisks(const httplib::Request& req, httplib::Response& res);
  void handleBrowse(const httplib::Request& req, httplib::Response& res);
  void handleMkdir(const httplib::Request& req, httplib::Response& res);
  void handlePickFolder(const httplib::Request& req, httplib::Response& res);
  void handleDebugLog(const httplib::Request& req, httplib::Response& res);
  void handleStatic(const httplib::Request& req, httplib::Response& res);
  // Page support: facts about the platform the page cannot know itself
  // (api_platform.cpp).
  void handlePlatform(const httplib::Request& req, httplib::Response& res);

  // Background work started by Start: root indexing, auto-save, the
  // content-folder watcher (api_status.cpp).
  void startBackgroundTasks();

  // Settings (api_settings.cpp): the settings file at SettingsFile().
  AppSettings loadSettings() const;
  Status saveSettings(const std::vector<std::string>* folders, bool debugLogging) const;

  // The route table (server.cpp): every route and its handler.
  // registerRoutes registers it for every method, behind the guards every
  // request passes first.
  using Handler = void (Server::*)(const httplib::Request&, httplib::Response&);
  enum class Answers {
    kJSON,  // an API route: "Content-Type: application/json" is set before the handler runs
    kPage,  // the page's files, typed by the handler
  };
  struct Route {
    const char* pattern;  // matched against the whole path
    Handler handler;
    Answers answers;
  };
  static const Route kRoutes[];
  void registerRoutes();

  HttpFront http_;
  AccessGate gate_;
  AssetsFS assetsFS_;
  int port_ = 0;

  Mutex mu_;
  int64_t lastContentIndexedCount_ GUARDED_BY(mu_) = 0;
  const std::string settingsFile_;
  // Reads the settings on every tick, so it is stopped before the rest of
  // the server goes.
  std::unique_ptr<ContentFolderWatcher> contentWatcher_;

  Mutex clipMu_;
  std::vector<std::string> clipboardPaths_ GUARDED_BY(clipMu_);
  bool clipboardIsCut_ GUARDED_BY(clipMu_) = false;
};

std::shared_ptr<Server> NewServer(std::shared_ptr<Index> index, std::shared_ptr<Scanner> scanner,
                                  std::shared_ptr<Watcher> watcher, const std::string& root);

// One record as the API writes it: its fields in order, "is_network",
// "snippet" and "has_content" only when set.
void WriteRecordJSON(JsonWriter& w, const FileRecord& r, std::string_view snippet = {},
                     bool hasContent = false);

}  // namespace velk
