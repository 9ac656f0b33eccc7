// ContentRuns: fills the content cache from the index rather than from a
// walk. A content-indexing run empties the cache and reads every text file
// under the chosen folders; ReadUncachedContent only fills the gaps (the
// content-folder watcher's tick). Progress goes to the ScanProgress shared
// with the scanner, which is how a run and a scan see each other.
//
// Thread safety. Every public method may be called from any thread. A run
// is marked in the progress flags (TryStartContentIndexing), so two runs
// never overlap when callers go through that test-and-set. The cache is
// touched only through ContentManager::StoreContent and Clear.
//
// Ownership. Shares the index and the progress; owns its reader threads,
// joined before a run returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/content.h"
#include "engine/index.h"
#include "engine/scan_progress.h"

namespace velk {

// Paths a content queue holds (a run's readers, a scan's readers).
constexpr size_t kContentQueueSize = 1000;
// Parallel text readers of a scan, and at most of a content run.
constexpr int kContentReaders = 4;

// The folder filter of content runs and the content-folder watcher: each
// folder trimmed, blanks left out, cleaned and lower-cased.
std::vector<std::string> ContentFolderFilter(const std::vector<std::string>& folders);

// The result of a content-indexing run: the texts it stored.
struct ContentRunResult {
  int64_t cached = 0;
};

class ContentRuns {
 public:
  ContentRuns(std::shared_ptr<Index> index, std::shared_ptr<ScanProgress> progress);
  virtual ~ContentRuns() = default;
  ContentRuns(const ContentRuns&) = delete;
  ContentRuns& operator=(const ContentRuns&) = delete;

  // Whether each file of a run is logged.
  bool IsDebugLogging() const { return debugLogging_.load(); }
  void SetDebugLogging(bool on) { debugLogging_.store(on); }
  // Marks a run as started unless one is already marked; one atomic
  // test-and-set, so of two callers racing only one gets true.
  bool TryStartContentIndexing();

  // One content-indexing run over the text files of the index under
  // `folders` (all of them for an empty filter), on the calling thread with
  // up to four readers. Empties the content cache first.
  ContentRunResult RefreshContentIndexEx(const std::vector<std::string>& folders);
  // Reads each indexed, uncached text file under `folders` (none for an
  // empty filter), one after another on the calling thread. Returns the
  // number of texts stored.
  int64_t ReadUncachedContent(const std::vector<std::string>& folders);

  const ScanProgress& Progress() const { return *progress_; }

 protected:
  // Seam for tests: how a file's text is read.
  virtual TextContent readText(const std::string& path);

 private:
  void startContentIndexing(int64_t total);

  const std::shared_ptr<Index> index_;
  const std::shared_ptr<ScanProgress> progress_;
  std::atomic<bool> debugLogging_{true};
};

}  // namespace velk
