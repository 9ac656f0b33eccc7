// Watcher: keeps the index equal to the disk beneath the watched root. It
// takes the operating system's change feed (platform/change_feed.h),
// gathers a burst of events for a short window, looks at each changed path
// on disk and applies what it finds to the index in one batch, with the
// scan's rules (excluded folder names, links recorded and not followed,
// unreadable folders recorded but not listed). A folder that appears is
// walked, one that goes leaves with its subtree, lost events re-walk the
// affected folder (or the root) without emptying the index. Folders a feed
// cannot watch (beyond the inotify budget, on network file systems, or
// with no feed at all) are covered by a periodic check of their
// modification times: a changed folder is listed again.
//
// Thread safety. Start, Stop and Stats may be called from any thread; `mu_`
// makes Start and Stop run one at a time. Each registration runs on one
// task of its own, which alone touches its feed and folder tables; it
// shares with the Watcher only its Live block (counters, stop flag), held
// by shared pointer, so a task may outlive its registration and the
// Watcher. RefreshPaths may be called from any thread: it only calls the
// index, which does its own locking.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/index.h"
#include "platform/change_feed.h"
#include "platform/status.h"
#include "platform/thread_annotations.h"

namespace velk {

struct WatcherOptions {
  // How long a burst of events is gathered before it is applied.
  std::chrono::milliseconds coalesce{150};
  // How often folders without a watch are checked (VELK_WATCH_POLL_MS
  // replaces it, for tests).
  std::chrono::milliseconds pollPeriod = PollPeriodFromEnvironment();
  changefeed::Options feed = changefeed::OptionsFromEnvironment();
  // Makes the feed instead of the platform (tests); null: the platform's.
  std::function<std::unique_ptr<changefeed::Feed>()> makeFeed;
  // Called after folders are listed or the root walked again, before what
  // was read is applied (tests); null: nothing.
  std::function<void()> listed;

  static std::chrono::milliseconds PollPeriodFromEnvironment();
};

// The live state, as the status shows it.
struct WatchStats {
  std::string backend;         // the feed in use; "poll" without one; "" when idle
  int64_t foldersWatched = 0;  // watches or marks held
  int64_t foldersPolled = 0;   // folders covered by the periodic check
  int64_t eventsHandled = 0;
  int64_t lastEventTime = 0;  // Unix seconds of the last applied event; 0 none
  bool reconciling = false;   // a walk comparing the index with the disk runs
  bool ready = false;         // the watches stand: changes from now on are seen
};

class Watcher {
 public:
  explicit Watcher(std::shared_ptr<Index> index, WatcherOptions options = {});
  ~Watcher();

  // Ends the current registration, if any, and watches `path` on a new
  // task. Never fails: without a change feed every folder is checked
  // periodically.
  void Start(const std::string& path) EXCLUDES(mu_);
  // The same, and once the watches stand: folders modified at or after
  // `changedSince` (Unix seconds; 0: none) are listed again, which covers
  // what changed while a scan ran; with `reconcile` the whole root is walked
  // and the difference applied (after a restore from the cache file).
  void StartEx(const std::string& path, int64_t changedSince, bool reconcile) EXCLUDES(mu_);
  // Ends the current registration, if any, and returns once its task has
  // stopped changing the index. Safe at any moment, also twice.
  void Stop() EXCLUDES(mu_);

  bool IsWatching() const { return isWatching_.load(); }
  std::string WatchedPath() const EXCLUDES(mu_);
  // Watcher tasks still running (ending ones included until they return).
  int RunningTasks() const { return runningTasks_->load(); }
  WatchStats Stats() const EXCLUDES(mu_);
  int64_t EventsHandled() const { return Stats().eventsHandled; }
  int64_t LastEventTime() const { return Stats().lastEventTime; }

  // Looks at each path on disk now and applies what it finds (an entry
  // added or updated, a folder walked, a missing one removed with its
  // subtree); for the service's own file operations, which must show at
  // once with or without a feed. Paths outside `root` or under an excluded
  // folder are left alone, and so are paths that lead through a link (see
  // ReachedAsSpelled): the feed reports those under their real place.
  static void RefreshPaths(Index& index, const std::string& root, const std::vector<std::string>& paths);
  // Whether the folder holding `path` (clean, beneath the clean `root`) is
  // the one its text names from the root, with no link to a folder on the
  // way: a scan records what lies behind such a link only under the link's
  // target. True where the system cannot tell (Windows, a folder gone).
  static bool ReachedAsSpelled(const std::string& root, const std::string& path);
  // Whether a scan of `root` indexes `path` (both clean): it lies beneath
  // the root, under no folder whose name a scan leaves out (nor is one, for
  // a folder).
  static bool Covers(const std::string& root, const std::string& path, bool isDir);

  struct Live;  // one registration's shared state (watcher.cpp)

 private:
  void stopLocked() REQUIRES(mu_);

  std::shared_ptr<Index> index_;
  const WatcherOptions options_;
  std::string watchedPath_ GUARDED_BY(mu_);
  std::atomic<bool> isWatching_{false};
  std::shared_ptr<Live> live_ GUARDED_BY(mu_);
  struct Counters {
    std::atomic<int64_t> events{0};
    std::atomic<int64_t> lastEvent{0};
  };
  // Shared by every registration, so the counters only grow.
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  mutable Mutex mu_;
  std::shared_ptr<std::atomic<int>> runningTasks_ = std::make_shared<std::atomic<int>>(0);
};

std::shared_ptr<Watcher> NewWatcher(std::shared_ptr<Index> index);

}  // namespace velk
