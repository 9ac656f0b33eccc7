// ContentFolderWatcher: every period, reads the uncached text files under
// the content folders, so texts of files that appeared since the last run
// reach the cache without one. A tick is skipped while a scan or a content
// run is going on (the progress shared with them tells).
//
// Thread safety. Start may be called from any thread; the watcher's own
// thread is the only one that reads through it.
//
// Ownership. Shares the content runs; owns its thread, stopped and joined
// by the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/content_run.h"

namespace velk {

class ContentFolderWatcher {
 public:
  explicit ContentFolderWatcher(std::shared_ptr<ContentRuns> runs);
  ~ContentFolderWatcher();
  ContentFolderWatcher(const ContentFolderWatcher&) = delete;
  ContentFolderWatcher& operator=(const ContentFolderWatcher&) = delete;

  // Every `period` asks getFolders for the folders and, unless a scan or
  // run is going on, reads the uncached text files under them. Returns at
  // once; a second call does nothing.
  void Start(std::function<std::vector<std::string>()> getFolders,
             std::chrono::milliseconds period = std::chrono::seconds(60));

 private:
  const std::shared_ptr<ContentRuns> runs_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::thread task_;   // started once, joined by the destructor
};

}  // namespace velk
