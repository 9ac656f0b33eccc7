// Scanner: walks a root into the index, reads the text of small text files
// into the content cache (during a scan, in content-indexing runs, and from
// the content-folder watcher), and carries the progress state that the
// status endpoint reports.
//
// Thread safety. Every public method may be called from any thread at any
// moment. The counters and flags are atomics, read without a lock;
// `currentPath_` and `rootPath_` are published under `strMu_`. Scans run one
// at a time: a new ScanEx cancels the running one and waits for it to wind
// down (its last batch, its content readers) before it touches the index,
// so a cancelled scan can never interfere with the scan that replaced it.
// The walk touches the index only through Clear and BatchAdd; readers touch
// the content cache only through StoreContent.
//
// Ownership. The scanner shares the index; it owns its reader tasks (joined
// before ScanEx or a content run returns) and the content-folder watcher
// task (stopped and joined by the destructor).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/content.h"
#include "engine/index.h"
#include "platform/status.h"

namespace velk {

// Records per BatchAdd during a scan.
constexpr size_t kScanBatchSize = 2000;
// Paths a scan's content queue holds; further offers are dropped.
constexpr size_t kContentQueueSize = 1000;
// Parallel text readers of a scan, and at most of a content run.
constexpr int kContentReaders = 4;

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

// The result of a content-indexing run: the texts it stored; the error is
// always none.
struct ContentRunResult {
  int64_t cached = 0;
  Status err;
};

// The error of a scan cancelled by a newer scan or by Stop.
Status ErrScanCancelled();
bool IsScanCancelled(const Status& s);

// Whether a folder of this name is neither recorded nor entered below a
// root (system stores, caches, tool folders); any case.
bool IsExcludedFolderName(std::string_view name);

// What WalkSubtree found: every record at and beneath the path, and the
// folders it entered (links and kernel pseudo file systems are not entered).
struct SubtreeWalk {
  RecordList records;
  std::vector<std::string> folders;
  bool cancelled = false;
};

// A record that content indexing may read: a file of 1 byte to 2 MiB whose
// extension marks text.
bool IsTextFileCandidate(const FileRecord& rec);
// The folder filter of content runs and the content-folder watcher: each
// folder trimmed, blanks left out, cleaned and lower-cased.
std::vector<std::string> ContentFolderFilter(const std::vector<std::string>& folders);
// "512 B", "1.5 KB", "2.0 MB", ... as the per-file log line shows sizes.
std::string formatBytes(int64_t n);

class Scanner {
 public:
  explicit Scanner(std::shared_ptr<Index> index);
  virtual ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  struct CancelToken;
  // A scan's place in the order of scans (see ReserveScan).
  struct ScanTicket {
    std::shared_ptr<CancelToken> token;
    uint64_t generation = 0;
  };

  // Runs one scan to its end on the calling thread: cancels the previous
  // scan and waits for it, empties the index when `clear`, walks `root`
  // adding records in batches, reads text files when `indexContent`.
  // Returns none, ErrScanCancelled(), or "invalid root path P: CAUSE".
  Status ScanEx(const std::string& root, bool clear, bool indexContent);
  // The same in two steps, for a caller that runs scans on threads of their
  // own: ReserveScan (on the requesting thread) cancels the previous scan
  // and marks a scan as going on; ScanEx with the ticket then runs it,
  // unless a later scan was reserved meanwhile, in which case it returns
  // ErrScanCancelled() at once without touching the index. So scans take
  // effect in the order they were requested, however their threads run.
  // Every reserved ticket must be run.
  ScanTicket ReserveScan();
  Status ScanEx(const ScanTicket& ticket, const std::string& root, bool clear, bool indexContent);
  // Runs `fn` in the order of scans, as if it were the scan of `ticket`: it
  // waits for the previous scan to wind down, and is skipped (returning
  // ErrScanCancelled()) when a later scan was reserved meanwhile. Used for
  // cache restores, so a restore and a scan never fill the index at once.
  Status RunInOrder(const ScanTicket& ticket, const std::function<void()>& fn);
  // Whether `ticket` has been overtaken by a later scan or a Stop.
  static bool Overtaken(const ScanTicket& ticket);
  // Walks `path` with a scan's rules (excluded folder names, links recorded
  // and not entered, unreadable folders recorded but not listed, pseudo file
  // systems not entered) into `out`, without touching the index or the
  // progress counters. `path` itself is described without following a link
  // unless `followRootLink`. Goes `maxDepth` levels of folders down (below
  // 0: all; 0: `path` alone; 1: also its entries). Stops early when `stop`
  // becomes true.
  static void WalkSubtree(const std::string& path, bool followRootLink, const std::atomic<bool>& stop,
                          SubtreeWalk& out, int maxDepth = -1);
  // Cancels the most recent scan, if any. Safe at any moment.
  void Stop();
  bool IsScanning() const { return isScanning_.load(); }
  bool IsDebugLogging() const { return debugLogging_.load(); }
  void SetDebugLogging(bool on) { debugLogging_.store(on); }
  // Marks a content-indexing run as started with `total` targets.
  void StartContentIndexing(int64_t total);
  // StartContentIndexing(0) unless a run is already marked; one atomic
  // test-and-set, so of two callers racing only one gets true.
  bool TryStartContentIndexing();
  ScanStats Stats() const;

  // One content-indexing run over the text files of the index under
  // `folders` (all of them for an empty filter), on the calling thread with
  // up to four readers. Empties the content cache first.
  ContentRunResult RefreshContentIndexEx(const std::vector<std::string>& folders);
  // Starts the content-folder watcher: every `period` it asks getFolders for
  // the folders and, unless a scan or run is going on, reads the uncached
  // text files under them. Returns at once; a second call does nothing.
  void WatchContentFolders(std::function<std::vector<std::string>()> getFolders,
                           std::chrono::milliseconds period = std::chrono::seconds(60));
  // The work of one watcher tick, on the calling thread: reads each indexed,
  // uncached text file under `folders` (none for an empty filter). Returns
  // the number of texts stored.
  int64_t ReadUncachedContent(const std::vector<std::string>& folders);

 protected:
  // Seams for tests: how a batch reaches the index and how a file's text is
  // read.
  virtual void addBatch(const RecordList& batch);
  virtual TextContent readText(const std::string& path);
  // Whether the running scan has been told to stop.
  bool scanCancelled() const;

 private:
  struct Walk;  // one scan's walk state and steps (scanner.cpp)
  void setCurrentPath(const std::string& p);
  // Clears isScanning unless a newer scan has been requested meanwhile.
  void finishScan(uint64_t generation);

  std::shared_ptr<Index> index_;
  std::atomic<int64_t> scanned_{0};
  std::atomic<int64_t> bytes_{0};
  std::atomic<bool> isScanning_{false};
  std::atomic<bool> isContentIndexing_{false};
  std::atomic<int64_t> contentIndexed_{0};
  std::atomic<int64_t> contentTotal_{0};
  std::atomic<bool> indexContent_{false};
  std::atomic<bool> debugLogging_{true};

  mutable std::mutex strMu_;
  std::string currentPath_;  // guarded by strMu_
  std::string rootPath_;     // guarded by strMu_

  mutable std::mutex ctlMu_;
  std::shared_ptr<CancelToken> cancelFunc_;   // guarded by ctlMu_: the newest scan's
  std::shared_ptr<CancelToken> activeToken_;  // guarded by ctlMu_: the running scan's
  uint64_t scanGeneration_ = 0;               // guarded by ctlMu_: scans requested
  // Held by a scan from the moment it touches the index until it returns.
  std::mutex runMu_;

  // The content-folder watcher task.
  std::mutex watchMu_;
  std::condition_variable watchWake_;
  bool watchStop_ = false;  // guarded by watchMu_
  std::thread watchTask_;   // started once, joined by the destructor
};

struct Scanner::CancelToken {
  std::atomic<bool> cancelled{false};
};

inline bool Scanner::Overtaken(const ScanTicket& ticket) { return ticket.token->cancelled.load(); }

std::shared_ptr<Scanner> NewScanner(std::shared_ptr<Index> index);

}  // namespace velk
