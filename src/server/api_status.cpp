// The "/api/scan" and "/api/status" endpoints, and the start of the background work.
#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "platform/env.h"
#include "platform/walk.h"
#include "server/body.h"
#include "server/server.h"

namespace velk {

void Server::startBackgroundTasks() {
  // The first scan of the current root runs on a detached thread, with no clearing and no content
  // indexing; it holds its own copy of the indexer pointer.
  std::thread([idx = indexer, root = CurrentRoot()] { idx->StartRoot(root, false, false); }).detach();
  // Auto-save starts at once, without waiting for that scan.
  indexer->StartAutoSave();
  AppSettings settings = loadSettings();
  if (contentRuns) {
    // The saved debug switch is applied before the watcher starts.
    contentRuns->SetDebugLogging(settings.DebugLogging);
    // The file is read again on every tick, so saved folder changes apply
    // without a restart.
    contentWatcher_ = std::make_unique<ContentFolderWatcher>(contentRuns);
    contentWatcher_->Start([this] {
      AppSettings now = loadSettings();
      return now.ContentFolders ? *now.ContentFolders : std::vector<std::string>{};
    });
  }
}

void Server::handleScan(const httplib::Request& req, httplib::Response& res) {
  // A missing or broken body is not an error: what decoded is used.
  BodyReader body(req.body);
  std::string root;
  bool clear = false, indexContent = false;
  body.GetString("path", root);
  body.GetBool("clear", clear);
  body.GetBool("index_content", indexContent);
  // An empty or missing path means the current root; any path then has "~" expanded and goes
  // through env::RootPath.
  if (root.empty()) root = CurrentRoot();
  root = env::RootPath(env::ExpandHome(root));
  // Called on the request thread, unlike the startup scan, which has a thread of its own.
  indexer->StartRoot(root, clear, indexContent);
  JsonWriter w;
  w.BeginObject().Field("root", root).Field("success", true).EndObject();
  ReplyJSON(res, w);
}

void Server::handleStatus(const httplib::Request&, httplib::Response& res) {
  // Without a scanner every scan figure is its default value.
  ScanStats stats = scanner ? scanner->Stats() : ScanStats{};
  std::string root = CurrentRoot();
  int64_t lastContent;
  {
    MutexLock lock(mu_);
    // Copied under mu_, the lock the refresh thread holds when it stores its count; -1 while a
    // refresh runs.
    lastContent = lastContentIndexedCount_;
  }
  int64_t count = static_cast<int64_t>(index->Count());
  WatchStats live = indexer->LiveStats();
  JsonWriter w;
  w.BeginObject()
      .Field("indexed_count", count)
      .Field("is_scanning", stats.isScanning)
      .Field("is_content_indexing", stats.isContentIndexing)
      .Field("content_indexed", stats.contentIndexed)
      .Field("content_total", stats.contentTotal)
      .Field("last_content_indexed", lastContent)
      .Field("current_path", stats.currentPath)
      .Field("root_path", root)
      .Field("index_generation", static_cast<int64_t>(index->Generation()))
      .Field("watch_backend", live.backend)
      .Field("folders_watched", live.foldersWatched)
      .Field("folders_polled", live.foldersPolled)
      .Field("events_applied", live.eventsHandled)
      .Field("last_event_time", live.lastEventTime)
      .Field("reconcile_running", live.reconciling)
      .Field("watch_ready", live.ready)
      .EndObject();
  ReplyJSON(res, w);
}

}  // namespace velk
