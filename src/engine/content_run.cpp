/*
 * Fills the content cache from index snapshots. A full run clears the cache, selects text
 * candidates under the folder filter, and feeds them through a bounded queue to up to
 * kContentReaders threads, which store texts, set each record's content flag and count progress. A
 * gap-filling pass reads only uncached candidates, one by one on the caller's thread, leaving the
 * progress counters alone. Both share the folder filter and the readText seam.
 */
#include "engine/content_run.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <thread>

#include "engine/work_queue.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace velk {
namespace {

// A plain string prefix: "c:\docs" also takes "c:\docs2\b.txt".
bool underAnyFolder(std::string_view pathLower, const std::vector<std::string>& filter) {
  // A path shorter than f yields a shorter substring, which never equals f.
  for (const std::string& f : filter)
    if (pathLower.substr(0, f.size()) == f) return true;
  return false;
}

// How long a run's reader rests after each file: small runs are throttled so
// they never compete with the user's own disk use; large ones are not.
std::chrono::milliseconds pauseFor(int64_t total) {
  // For example, 80 targets rest 25 ms per file, 300 rest 10 ms, and 600 do not rest.
  if (total <= 100) return std::chrono::milliseconds(25);
  if (total <= 500) return std::chrono::milliseconds(10);
  return std::chrono::milliseconds(0);
}

}  // namespace

std::vector<std::string> ContentFolderFilter(const std::vector<std::string>& folders) {
  std::vector<std::string> filter;
  for (const std::string& f : folders) {
    // For example "  ~/Docs " is trimmed, its "~" expanded to the home folder, then cleaned and
    // lower-cased; a blank entry adds nothing, so all-blank input gives an empty filter.
    std::string_view trimmed = text::TrimSpace(f);
    if (trimmed.empty()) continue;
    // "~" is the home folder, as in the search's folder scope.
    filter.push_back(text::ToLower(path::Clean(env::ExpandHome(std::string(trimmed)))));
  }
  return filter;
}

ContentRuns::ContentRuns(std::shared_ptr<Index> index, std::shared_ptr<ScanProgress> progress)
    : index_(std::move(index)), progress_(std::move(progress)) {}

TextContent ContentRuns::readText(const std::string& path) { return ReadTextContent(path); }

// Sets the flag again even when TryStartContentIndexing already did, and resets the counters with
// the real total.
void ContentRuns::startContentIndexing(int64_t total) {
  progress_->isContentIndexing.store(true);
  progress_->contentIndexed.store(0);
  progress_->contentTotal.store(total);
}

bool ContentRuns::TryStartContentIndexing() {
  bool expected = false;
  // When the flag is already true the exchange fails and the counters are left to the run in
  // progress.
  if (!progress_->isContentIndexing.compare_exchange_strong(expected, true)) return false;
  progress_->contentIndexed.store(0);
  progress_->contentTotal.store(0);
  return true;
}

ContentRunResult ContentRuns::RefreshContentIndexEx(const std::vector<std::string>& folders) {
  // The snapshot is taken before the cache is cleared, and the run then rebuilds the cache from
  // nothing.
  Snapshot snapshot = index_->GetSlice();
  index_->Content().Clear();
  std::vector<std::string> filter = ContentFolderFilter(folders);
  Logf("[RefreshContentEx] Total index records: {}. Clean folders filter ({}): {}", snapshot->size(),
       filter.size(), FormatList(filter));

  RecordList targets;
  std::string lower;
  for (const FileRecord* rec : *snapshot) {
    if (!IsTextFileCandidate(*rec)) continue;
    // An empty filter selects every text candidate in the index.
    if (!filter.empty()) {
      lower.clear();
      rec->AppendPathLower(lower);
      if (!underAnyFolder(lower, filter)) continue;
    }
    targets.emplace_back(rec);
  }
  Logf("[RefreshContentEx] Found {} matching text file targets for content indexing", targets.size());
  const int64_t total = static_cast<int64_t>(targets.size());
  // With no targets the flag is cleared and indexContent is left unset.
  if (total == 0) {
    progress_->contentIndexed.store(0);
    progress_->contentTotal.store(0);
    progress_->isContentIndexing.store(false);
    return {};
  }

  startContentIndexing(total);
  std::atomic<int64_t> cached{0};
  auto started = std::chrono::steady_clock::now();
  // Never more readers than targets: 3 targets start 3 readers, 50 start 4.
  const int readerCount = static_cast<int>(std::min<int64_t>(total, kContentReaders));
  Logf("[RefreshContentEx] Starting content indexing: {} target file(s) with {} parallel worker(s)", total,
       readerCount);

  BoundedQueue<RecordRef> queue(kContentQueueSize);
  const std::chrono::milliseconds pause = pauseFor(total);
  std::vector<std::thread> readers;
  for (int i = 0; i < readerCount; i++) {
    // The locals captured by reference outlive every reader, because all are joined before this
    // function goes on.
    readers.emplace_back([&] {
      while (std::optional<RecordRef> rec = queue.Pop()) {
        std::string path = (*rec)->Path();
        TextContent t = readText(path);
        // A file counts as stored only if it was read as text, was not empty, and the cache took
        // it; a cache holding kMaxFiles entries takes nothing.
        bool stored = t.ok && !t.text.empty() && index_->Content().StoreContent(path, std::move(t.text));
        if (stored) {
          (*rec)->SetHasContent(true);
          cached.fetch_add(1);
        }
        // fetch_add returns the previous count, so +1 is this file's position; skipped files count
        // too, so done reaches total.
        int64_t done = progress_->contentIndexed.fetch_add(1) + 1;
        // With 200 targets or fewer every file is logged; above that, every 20th and the last.
        if (debugLogging_.load() && (total <= 200 || done % 20 == 0 || done == total)) {
          Logf("[RefreshContent] [{}/{} - {}%] {} ({}) -> {}", done, total, done * 100 / total, path,
               FormatBytes((*rec)->Size()), stored ? "Indexed (text cached)" : "Skipped (non-text/empty)");
        }
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
  }
  for (RecordRef& rec : targets) queue.Push(std::move(rec));
  // Closing after the last push lets the readers drain the queue and leave their loops.
  queue.Close();
  for (std::thread& t : readers) t.join();

  Logf("[RefreshContent] Completed indexing {}/{} files (100%) in {}. Total files cached with content: {}",
       total, total, FormatDuration(std::chrono::steady_clock::now() - started), cached.load());
  progress_->indexContent.store(true);
  progress_->isContentIndexing.store(false);
  return {cached.load()};
}

int64_t ContentRuns::ReadUncachedContent(const std::vector<std::string>& folders) {
  std::vector<std::string> filter = ContentFolderFilter(folders);
  // Unlike a full run, an empty filter here reads nothing.
  if (filter.empty()) return 0;
  Snapshot snapshot = index_->GetSlice();
  ContentManager& content = index_->Content();
  RecordList targets;
  std::string lower, path;
  for (const FileRecord* rec : *snapshot) {
    if (!IsTextFileCandidate(*rec)) continue;
    lower.clear();
    rec->AppendPathLower(lower);
    if (!underAnyFolder(lower, filter)) continue;
    path.clear();
    rec->AppendPath(path);
    // The cache is keyed by the exact path, so lower-cased only for the filter test.
    if (content.HasCached(path)) continue;
    targets.emplace_back(rec);
  }
  // One file after another: the watcher only fills gaps.
  int64_t stored = 0;
  // No progress counters or pauses here: the watcher never marks a run.
  for (const RecordRef& rec : targets) {
    path = rec->Path();
    TextContent t = readText(path);
    if (t.ok && !t.text.empty() && content.StoreContent(path, std::move(t.text))) {
      rec->SetHasContent(true);
      stored++;
    }
  }
  return stored;
}

}  // namespace velk
