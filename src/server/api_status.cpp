// Root indexing, auto-save, and the "/api/scan" and "/api/status" endpoints.
#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "engine/cache_file.h"
#include "platform/env.h"
#include "platform/walk.h"
#include "server/body.h"
#include "server/server.h"

namespace velk {
namespace {
constexpr auto kAutoSavePeriod = std::chrono::seconds(60);
}  // namespace

bool IsDefaultRoot(const std::string& root) { return root.empty() || root == "/" || root == "C:\\"; }

Status Server::StartRoot(const std::string& root) { return StartRootEx(root, false, false); }

Status Server::StartRootEx(const std::string& root, bool clear, bool indexContent) {
  std::string cache;
  {
    std::lock_guard<std::mutex> lock(mu_);
    currentRoot_ = root;
    cache = cacheFile_;
  }
  if (rootListener_) rootListener_(root);
  if (watcher) watcher->Start(root);

  fswalk::Info info;
  if (!clear && IsDefaultRoot(root) && !cache.empty() && fswalk::StatPath(cache, true, info).ok()) {
    Result<int64_t> loaded = LoadFromFile(*index, cache);
    if (loaded.ok() && *loaded > 0) {
      std::string line = fmt::format("\u2713 Restored {} files from cache ({})\n", *loaded, cache);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return Status();
    }
    // No records, or a file that cannot be read: scan instead, silently.
  }

  if (scanner) {
    // Every scan starts from an empty index; `clear` only decides whether a
    // restore was tried. The save after it runs whatever the walk's outcome.
    // Reserved here, on the requesting thread, so that of two quick
    // requests the later one wins even if its task starts first.
    Scanner::ScanTicket ticket = scanner->ReserveScan();
    std::thread([scn = scanner, idx = index, ticket, root, indexContent, cache] {
      scn->ScanEx(ticket, root, true, indexContent);
      if (!cache.empty()) SaveToFile(*idx, cache);
    }).detach();
  }
  return Status();
}

void Server::startAutoSave() {
  std::call_once(autoSaveOnce_, [this] {
    std::thread([this] {
      auto next = std::chrono::steady_clock::now() + kAutoSavePeriod;
      for (;;) {
        std::this_thread::sleep_until(next);
        // Ticks missed while a save ran are dropped, not made up.
        auto now = std::chrono::steady_clock::now();
        while (next <= now) next += kAutoSavePeriod;
        std::string cache = CacheFile();
        if (cache.empty()) continue;
        if (index->IsDiskDirty() && !(scanner && scanner->IsScanning())) SaveToFile(*index, cache);
      }
    }).detach();
  });
}

void Server::startBackgroundTasks() {
  std::thread([this, root = CurrentRoot()] { StartRoot(root); }).detach();
  startAutoSave();
  AppSettings settings = loadSettings();
  if (scanner) {
    scanner->SetDebugLogging(settings.DebugLogging);
    // The file is read again on every tick, so saved folder changes apply
    // without a restart.
    scanner->WatchContentFolders([this] {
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
  if (root.empty()) root = CurrentRoot();
  root = env::ExpandHome(root);
  StartRootEx(root, clear, indexContent);
  JsonWriter w;
  w.BeginObject().Field("root", root).Field("success", true).EndObject();
  ReplyJSON(res, w);
}

void Server::handleStatus(const httplib::Request&, httplib::Response& res) {
  ScanStats stats = scanner ? scanner->Stats() : ScanStats{};
  std::string root;
  int64_t lastContent;
  {
    std::lock_guard<std::mutex> lock(mu_);
    root = currentRoot_;
    lastContent = lastContentIndexedCount_;
  }
  int64_t count = static_cast<int64_t>(index->Count());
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
      .EndObject();
  ReplyJSON(res, w);
}

}  // namespace velk
