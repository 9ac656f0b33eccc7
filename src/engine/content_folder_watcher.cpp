/*
 * Runs a background thread that, once per period, asks for the content folders and reads the
 * uncached text files under them through the shared ContentRuns, skipping ticks while a scan or
 * content run is in progress; the destructor stops and joins it.
 */
#include "engine/content_folder_watcher.h"

namespace velk {

ContentFolderWatcher::ContentFolderWatcher(std::shared_ptr<ContentRuns> runs) : runs_(std::move(runs)) {}

// stop_ is set under mu_ before the notify, so a thread between its stop_ test and its wait cannot
// miss the wake-up and wait out a whole period.
ContentFolderWatcher::~ContentFolderWatcher() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.NotifyAll();
  if (task_.joinable()) task_.join();
}

void ContentFolderWatcher::Start(std::function<std::vector<std::string>()> getFolders,
                                 std::chrono::milliseconds period) {
  MutexLock lock(mu_);
  // A watcher whose destructor has begun never starts a thread.
  if (task_.joinable() || stop_) return;
  task_ = std::thread([this, getFolders = std::move(getFolders), period] {
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      {
        MutexLock wait(mu_);
        while (!stop_)
          if (!wake_.WaitUntil(mu_, next)) break;
        if (stop_) return;
      }
      // Ticks missed while busy are dropped, not made up.
      auto now = std::chrono::steady_clock::now();
      while (next <= now) next += period;
      // Called outside mu_ on every tick, so the folder list may change between ticks.
      std::vector<std::string> folders = getFolders();
      if (folders.empty()) continue;
      const ScanProgress& progress = runs_->Progress();
      if (progress.isScanning.load() || progress.isContentIndexing.load()) continue;
      runs_->ReadUncachedContent(folders);
    }
  });
}

}  // namespace velk
