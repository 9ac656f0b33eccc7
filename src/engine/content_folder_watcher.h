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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/content_run.h"
#include "platform/thread_annotations.h"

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
             std::chrono::milliseconds period = std::chrono::seconds(60)) EXCLUDES(mu_);

 private:
  const std::shared_ptr<ContentRuns> runs_;
  Mutex mu_;
  CondVar wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread task_ GUARDED_BY(mu_);  // started once, joined by the destructor
};

}  // namespace velk
