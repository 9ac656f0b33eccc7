// Watcher: the root watcher. It registers the root being indexed and keeps
// one background task per registration, ticking every 2 seconds until the
// registration ends. The tick does no work: nothing in the index, the
// content cache or the counters changes because of it.
//
// Thread safety. Start and Stop may be called from any thread; `mu_` makes
// them run one at a time. Each task waits only on the stop signal of the
// Start that launched it, so ending one registration ends exactly its task.
// Tasks share nothing with the Watcher but their signal and the task count,
// so they may outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/index.h"
#include "platform/status.h"

namespace velk {

class Watcher {
 public:
  explicit Watcher(std::shared_ptr<Index> index);
  ~Watcher();

  // Ends the current registration, if any, and watches `path` with a new
  // task. Never fails.
  Status Start(const std::string& path);
  // Ends the current registration, if any. Safe at any moment, also twice.
  void Stop();

  bool IsWatching() const { return isWatching_.load(); }
  std::string WatchedPath() const;
  // Watcher tasks still running (ending ones included until they return).
  int RunningTasks() const { return runningTasks_->load(); }

 private:
  // Closed once to end the task that waits on it.
  struct StopSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    void Close();
  };
  void stopLocked();  // requires mu_

  std::shared_ptr<Index> index_;  // not used by any operation
  std::string watchedPath_;       // guarded by mu_
  std::atomic<bool> isWatching_{false};
  std::atomic<int64_t> eventsHandled_{0};  // no event source yet: stays 0
  std::atomic<int64_t> lastEventTime_{0};  // no event source yet: stays unset
  std::shared_ptr<StopSignal> stopChan_;   // guarded by mu_
  mutable std::mutex mu_;
  std::shared_ptr<std::atomic<int>> runningTasks_ = std::make_shared<std::atomic<int>>(0);
};

std::shared_ptr<Watcher> NewWatcher(std::shared_ptr<Index> index);

}  // namespace velk
