// ScanProgress: the counters and flags that a scan and the content runs
// update and that the status endpoint reports. It is shared (one per
// scanner) by the walker, the content runs and the content-folder watcher,
// so none of them has to reach into another for the numbers.
//
// Thread safety. The counters and flags are atomics, read and written
// without a lock; the two paths are published under `mu_`. Each value is
// read by itself: a Stats() taken while work runs is not one instant.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/thread_annotations.h"

namespace velk {

// What Stats() reports, each value read by itself.
struct ScanStats {
  int64_t scanned = 0;
  int64_t bytes = 0;
  bool isScanning = false;
  bool isContentIndexing = false;
  int64_t contentIndexed = 0;
  int64_t contentTotal = 0;
  std::string currentPath;
  std::string rootPath;
  bool indexContent = false;
};

class ScanProgress {
 public:
  // Written by the walk.
  std::atomic<int64_t> scanned{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> isScanning{false};
  // Written by content runs; a scan sets indexContent to what it was asked.
  std::atomic<bool> isContentIndexing{false};
  std::atomic<int64_t> contentIndexed{0};
  std::atomic<int64_t> contentTotal{0};
  std::atomic<bool> indexContent{false};

  void SetCurrentPath(std::string_view p) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    currentPath_.assign(p);
  }
  void SetRootPath(const std::string& p) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    rootPath_.assign(p);
  }

  ScanStats Stats() const EXCLUDES(mu_) {
    ScanStats st;
    st.scanned = scanned.load();
    st.bytes = bytes.load();
    st.isScanning = isScanning.load();
    st.isContentIndexing = isContentIndexing.load();
    st.contentIndexed = contentIndexed.load();
    st.contentTotal = contentTotal.load();
    {
      MutexLock lock(mu_);
      st.currentPath = currentPath_;
      st.rootPath = rootPath_;
    }
    st.indexContent = indexContent.load();
    return st;
  }

 private:
  mutable Mutex mu_;
  std::string currentPath_ GUARDED_BY(mu_);
  std::string rootPath_ GUARDED_BY(mu_);
};

}  // namespace velk
