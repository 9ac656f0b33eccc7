// Scanner: walks a root into the index and, when asked, reads the text of
// the small text files it meets into the content cache. Its progress goes to
// a ScanProgress shared with the content runs (content_run.h), which the
// status endpoint reports.
//
// Thread safety. Every public method may be called from any thread at any
// moment. The progress is atomics and its own lock. Scans run one
// at a time: a new ScanEx cancels the running one and waits for it to wind
// down (its last batch, its content readers) before it touches the index,
// so a cancelled scan can never interfere with the scan that replaced it.
// The walk touches the index only through Clear and BatchAdd; readers touch
// the content cache only through StoreContent. A scan lists folders on
// helper threads as well as its own (joined before ScanEx returns), but
// hands out records, batches and progress on its own thread alone, in walk
// order.
//
// Ownership. The scanner shares the index and the progress; it owns its
// reader tasks, joined before ScanEx returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/content.h"
#include "engine/index.h"
#include "engine/scan_progress.h"
#include "platform/status.h"
#include "platform/thread_annotations.h"

namespace velk {

// Records per BatchAdd during a scan.
constexpr size_t kScanBatchSize = 2000;
// How far a scan's listing threads may run ahead of its hand-out of records:
// entries listed and not yet handed out, and folders held open (each one
// until its last sub-folder has been opened from it).
constexpr size_t kListAheadEntries = 32768;
constexpr size_t kListAheadFolders = 256;
// The error of a scan cancelled by a newer scan or by Stop; its code is
// StatusCode::kCancelled, which is what IsScanCancelled looks at.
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
  Status ScanEx(const std::string& root, bool clear, bool indexContent) EXCLUDES(runMu_, ctlMu_);
  // The same in two steps, for a caller that runs scans on threads of their
  // own: ReserveScan (on the requesting thread) cancels the previous scan
  // and marks a scan as going on; ScanEx with the ticket then runs it,
  // unless a later scan was reserved meanwhile, in which case it returns
  // ErrScanCancelled() at once without touching the index. So scans take
  // effect in the order they were requested, however their threads run.
  // Every reserved ticket must be run.
  ScanTicket ReserveScan() EXCLUDES(ctlMu_);
  Status ScanEx(const ScanTicket& ticket, const std::string& root, bool clear, bool indexContent)
      EXCLUDES(runMu_, ctlMu_);
  // Runs `fn` in the order of scans, as if it were the scan of `ticket`: it
  // waits for the previous scan to wind down, and is skipped (returning
  // ErrScanCancelled()) when a later scan was reserved meanwhile. Used for
  // cache restores, so a restore and a scan never fill the index at once.
  Status RunInOrder(const ScanTicket& ticket, const std::function<void()>& fn) EXCLUDES(runMu_, ctlMu_);
  // Whether `ticket` has been overtaken by a later scan or a Stop.
  static bool Overtaken(const ScanTicket& ticket);
  // Walks `path` with a scan's rules (excluded folder names, links recorded
  // and not entered, unreadable folders recorded but not listed, pseudo file
  // systems not entered) into `out`, without touching the index or the
  // progress counters. `path` itself is described without following a link
  // unless `followRootLink` (which the watched root alone is given); a
  // pseudo file system mounted at `path` is not entered either, unless
  // `followRootLink`. Goes `maxDepth` levels of folders down (below
  // 0: all; 0: `path` alone; 1: also its entries). Stops early when `stop`
  // becomes true.
  static void WalkSubtree(const std::string& path, bool followRootLink, const std::atomic<bool>& stop,
                          SubtreeWalk& out, int maxDepth = -1);
  // Cancels the most recent scan, if any. Safe at any moment.
  void Stop() EXCLUDES(ctlMu_);
  bool IsScanning() const { return progress_->isScanning.load(); }
  ScanStats Stats() const { return progress_->Stats(); }
  // The progress this scanner writes, for the content runs to share.
  const std::shared_ptr<ScanProgress>& Progress() const { return progress_; }
  // Listing threads a scan starts besides its own: one per further core,
  // at most three.
  static int DefaultListingHelpers();

 protected:
  // Seams for tests: how a batch reaches the index and how a file's text is
  // read during a scan.
  virtual void addBatch(const RecordList& batch);
  virtual TextContent readText(const std::string& path);
  // Whether the running scan has been told to stop.
  bool scanCancelled() const EXCLUDES(ctlMu_);
  // How scans share out the listing: helper threads, and how many listed
  // entries and folders may wait ahead of the hand-out. Read when a scan
  // starts: set them between scans (tests force sharing, or none; the
  // benchmark compares).
  int listingHelpers_ = DefaultListingHelpers();
  size_t listAheadEntries_ = kListAheadEntries;
  size_t listAheadFolders_ = kListAheadFolders;

 private:
  struct Walk;  // one scan's walk state and steps (scanner.cpp)
  // Clears isScanning unless a newer scan has been requested meanwhile.
  void finishScan(uint64_t generation) EXCLUDES(ctlMu_);

  std::shared_ptr<Index> index_;
  const std::shared_ptr<ScanProgress> progress_;

  mutable Mutex ctlMu_;
  std::shared_ptr<CancelToken> cancelFunc_ GUARDED_BY(ctlMu_);   // the newest scan's
  std::shared_ptr<CancelToken> activeToken_ GUARDED_BY(ctlMu_);  // the running scan's
  uint64_t scanGeneration_ GUARDED_BY(ctlMu_) = 0;               // scans requested
  // Held by a scan from the moment it touches the index until it returns;
  // ctlMu_ is taken inside it, never the other way round.
  Mutex runMu_ ACQUIRED_BEFORE(ctlMu_);
};

struct Scanner::CancelToken {
  std::atomic<bool> cancelled{false};
};

inline bool Scanner::Overtaken(const ScanTicket& ticket) { return ticket.token->cancelled.load(); }

std::shared_ptr<Scanner> NewScanner(std::shared_ptr<Index> index);

}  // namespace velk
