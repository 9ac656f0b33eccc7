// Indexer: owns the lifecycle of the root being indexed. It makes a root
// current and fills the index for it (restored from the cache file for a
// default root, else scanned in the background), keeps it live (the
// watcher, started once the index holds the root; a restore is followed by
// a background walk that applies the difference from the disk), saves the
// index after each scan and every 60 seconds while it changed, and applies
// the service's own file operations to the index at once.
//
// Thread safety. Every method may be called from any thread. `startMu_`
// makes the choice of the current root and the order of its scan (or
// restore) one decision: of two StartRoot calls the later one always wins,
// for both the root and the index. `mu_` guards the current root. The
// engine objects do their own locking.
//
// Ownership. Built by NewIndexer (its tasks keep it alive). Shares the
// index, scanner and watcher; its background tasks hold shared pointers and
// end with the process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/index.h"
#include "engine/scanner.h"
#include "engine/watcher.h"
#include "platform/thread_annotations.h"

namespace velk {

// The roots that may be restored from the cache file: "/", "" and "C:\"
// exactly as written (another spelling is scanned).
bool IsDefaultRoot(const std::string& root);

class Indexer : public std::enable_shared_from_this<Indexer> {
 public:
  Indexer(std::shared_ptr<Index> index, std::shared_ptr<Scanner> scanner, std::shared_ptr<Watcher> watcher,
          std::string root, std::string cacheFile);

  // Makes `root` current (as given; a root that is a link is indexed
  // through it) and indexes it: restored from the cache file (default roots
  // only, never when `clear`), replacing whatever the index held, then
  // reconciled with the disk in the background (entries gone from the disk
  // leave, new ones come); or scanned in the background and saved.
  // Watching starts once the index holds the root.
  // Returns once the restore is done or the scan has started. Nothing here
  // can fail: a cache file that cannot be read is scanned instead, and a
  // scan's failures are its own (Scanner).
  void StartRoot(const std::string& root, bool clear, bool indexContent) EXCLUDES(startMu_, mu_);
  // Called with each root as it becomes current, in the order the roots are
  // decided (under startMu_, outside mu_). Set before the first StartRoot.
  void SetRootListener(std::function<void(const std::string&)> listener) {
    rootListener_ = std::move(listener);
  }
  // Starts the auto-save task the first time; later calls do nothing.
  void StartAutoSave();

  std::string CurrentRoot() const EXCLUDES(mu_);
  const std::string& CacheFile() const { return cacheFile_; }
  WatchStats LiveStats() const;

  // The service's own file operations, shown in the index at once.
  // Looks at each path on disk and applies what it finds.
  void Refresh(const std::vector<std::string>& paths) EXCLUDES(mu_);
  void Removed(const std::string& path);
  // An entry the service moved from `oldPath` to `newPath` (cleaned here;
  // a path holding ".." is looked at on disk, not cleaned by its text).
  void Renamed(const std::string& oldPath, const std::string& newPath, bool isDir);

 private:
  const std::shared_ptr<Index> index_;
  const std::shared_ptr<Scanner> scanner_;
  const std::shared_ptr<Watcher> watcher_;
  const std::string cacheFile_;

  Mutex startMu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  std::string currentRoot_ GUARDED_BY(mu_);
  std::once_flag autoSaveOnce_;
  std::function<void(const std::string&)> rootListener_;  // set before the first StartRoot, then read only
};

std::shared_ptr<Indexer> NewIndexer(std::shared_ptr<Index> index, std::shared_ptr<Scanner> scanner,
                                    std::shared_ptr<Watcher> watcher, std::string root,
                                    std::string cacheFile);

}  // namespace velk
