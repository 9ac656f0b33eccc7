#include "engine/indexer.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <thread>
#include <unordered_set>

#include "engine/cache_file.h"
#include "platform/paths.h"
#include "platform/walk.h"

namespace velk {
namespace {
constexpr auto kAutoSavePeriod = std::chrono::seconds(60);

// After a restore over a running index: the cached texts of files the
// restored index lists are kept (their records marked), the others go, so a
// restore loses no text it still has a file for (the reconcile reads a
// changed file's text again). Neither lock is held while the other is taken.
void keepListedTexts(Index& index) {
  ContentManager& content = index.Content();
  if (content.Count() == 0) return;
  std::unordered_set<std::string> listed;
  for (const FileRecord* r : *index.GetSlice()) {
    if (r->IsDir()) continue;
    std::string p = r->Path();
    if (!content.HasCached(p)) continue;
    r->SetHasContent(true);
    listed.insert(std::move(p));
  }
  content.RemoveIf([&](std::string_view p) { return listed.count(std::string(p)) == 0; });
}
}  // namespace

bool IsDefaultRoot(const std::string& root) { return root.empty() || root == "/" || root == "C:\\"; }

Indexer::Indexer(std::shared_ptr<Index> index, std::shared_ptr<Scanner> scanner,
                 std::shared_ptr<Watcher> watcher, std::string root, std::string cacheFile)
    : index_(std::move(index)),
      scanner_(std::move(scanner)),
      watcher_(std::move(watcher)),
      cacheFile_(std::move(cacheFile)),
      currentRoot_(std::move(root)) {}

std::shared_ptr<Indexer> NewIndexer(std::shared_ptr<Index> index, std::shared_ptr<Scanner> scanner,
                                    std::shared_ptr<Watcher> watcher, std::string root,
                                    std::string cacheFile) {
  return std::make_shared<Indexer>(std::move(index), std::move(scanner), std::move(watcher), std::move(root),
                                   std::move(cacheFile));
}

std::string Indexer::CurrentRoot() const {
  MutexLock lock(mu_);
  return currentRoot_;
}

WatchStats Indexer::LiveStats() const { return watcher_ ? watcher_->Stats() : WatchStats{}; }

void Indexer::StartRoot(const std::string& root, bool clear, bool indexContent) {
  MutexLock start(startMu_);
  {
    MutexLock lock(mu_);
    currentRoot_ = root;
  }
  if (rootListener_) rootListener_(root);
  // The index is about to be replaced: no events for the old one.
  if (watcher_) watcher_->Stop();
  const std::string cache = cacheFile_;

  fswalk::Info info;
  if (!clear && IsDefaultRoot(root) && !cache.empty() && fswalk::StatPath(cache, true, info).ok()) {
    int64_t restored = 0;
    auto restore = [&] {
      // A restore replaces the index, whatever root it held before; the
      // reconcile that follows brings it to what the disk holds.
      index_->Clear(0, true);
      Result<int64_t> loaded = LoadFromFile(*index_, cache);
      // Entries with no absolute path (an edited or foreign file) lie under
      // no root, and the reconcile, which walks the root, would never drop them.
      if (loaded.ok() && *loaded > 0) restored = *loaded - static_cast<int64_t>(index_->DropRelative());
      keepListedTexts(*index_);
    };
    if (scanner_) {
      scanner_->RunInOrder(scanner_->ReserveScan(), restore);
    } else {
      restore();
    }
    if (restored > 0) {
      std::string line = fmt::format("\u2713 Restored {} files from cache ({})\n", restored, cache);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      // Searchable now; the disk is compared in the background.
      if (watcher_) watcher_->StartEx(root, 0, true);
      return;
    }
    // No records, or a file that cannot be read: scan instead, silently.
  }

  if (scanner_) {
    // Every scan starts from an empty index; `clear` only decides whether a
    // restore was tried. Reserved here, under startMu_, so the later of two
    // requests wins for the root and the index alike.
    Scanner::ScanTicket ticket = scanner_->ReserveScan();
    std::thread([this, self = shared_from_this(), ticket, root, indexContent, cache] {
      const int64_t started = static_cast<int64_t>(std::time(nullptr));
      scanner_->ScanEx(ticket, root, true, indexContent);
      // A scan cut short by a later scan or restore leaves the index to that
      // one: saving here would put a part of the index over the whole file.
      if (!cache.empty() && !Scanner::Overtaken(ticket)) SaveToFile(*index_, cache);
      MutexLock start(startMu_);
      // Folders changed while the walk ran are listed again once watched.
      if (watcher_ && !Scanner::Overtaken(ticket)) watcher_->StartEx(root, started, false);
    }).detach();
  }
}

void Indexer::StartAutoSave() {
  std::call_once(autoSaveOnce_, [this] {
    std::thread([this, self = shared_from_this()] {
      auto next = std::chrono::steady_clock::now() + kAutoSavePeriod;
      for (;;) {
        std::this_thread::sleep_until(next);
        // Ticks missed while a save ran are dropped, not made up.
        auto now = std::chrono::steady_clock::now();
        while (next <= now) next += kAutoSavePeriod;
        if (cacheFile_.empty()) continue;
        if (index_->IsDiskDirty() && !(scanner_ && scanner_->IsScanning())) SaveToFile(*index_, cacheFile_);
      }
    }).detach();
  });
}

void Indexer::Refresh(const std::vector<std::string>& paths) {
  Watcher::RefreshPaths(*index_, CurrentRoot(), paths);
}

void Indexer::Removed(const std::string& p) {
  index_->Remove(p);
  index_->RemovePrefix(p);
}

void Indexer::Renamed(const std::string& oldPathIn, const std::string& newPathIn, bool isDir) {
  // Records move, with their cached texts, when the index knows the entry
  // and both places are ones a scan indexes. An entry it does not know yet
  // (made since the scan, no event yet) has nothing to move, and a ".." may
  // name another entry than its text: both places are then looked at on
  // disk. An entry that leaves or joins what a scan indexes (a folder name
  // a scan skips such as node_modules, a place outside the root) is
  // removed, or looked at as a scan would have it.
  if (path::HasDotDot(oldPathIn) || path::HasDotDot(newPathIn)) {
    Refresh({oldPathIn, newPathIn});
    return;
  }
  const std::string oldPath = path::Clean(oldPathIn), newPath = path::Clean(newPathIn);
  if (!index_->Contains(oldPath)) {
    Refresh({oldPath, newPath});
    return;
  }
  const std::string root = path::Clean(CurrentRoot());
  const bool wasIndexed = Watcher::Covers(root, oldPath, isDir);
  // A new place behind a link is recorded under its real place, by the feed.
  const bool isIndexed = Watcher::Covers(root, newPath, isDir) && Watcher::ReachedAsSpelled(root, newPath);
  if (wasIndexed && isIndexed) {
    index_->Rename(oldPath, newPath, isDir);
    return;
  }
  if (wasIndexed) Removed(oldPath);
  if (isIndexed) Refresh({newPath});
}

}  // namespace velk
