#include "engine/watcher.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "engine/content.h"
#include "engine/scanner.h"
#include "platform/env.h"
#include "platform/memory.h"
#include "platform/mount_map.h"
#include "platform/paths.h"
#include "platform/walk.h"

namespace velk {

struct Watcher::Live {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> watched{0};
  std::atomic<int64_t> polled{0};
  std::atomic<bool> reconciling{false};
  std::atomic<bool> ready{false};
  std::shared_ptr<Watcher::Counters> counters;

  Mutex mu;
  CondVar wake;
  std::shared_ptr<changefeed::Feed> feed GUARDED_BY(mu);
  std::string backend GUARDED_BY(mu);

  // Set once the registration's task has returned: after that it changes
  // nothing in the index.
  Mutex doneMu;
  CondVar doneCv;
  bool done GUARDED_BY(doneMu) = false;

  void Close() EXCLUDES(mu) {
    stop.store(true);
    MutexLock lock(mu);
    if (feed) feed->Close();
    wake.NotifyAll();
  }
  void Finish() EXCLUDES(doneMu) {
    MutexLock lock(doneMu);
    done = true;
    doneCv.NotifyAll();
  }
  void WaitDone() EXCLUDES(doneMu) {
    MutexLock lock(doneMu);
    while (!done) doneCv.Wait(doneMu);
  }
};

namespace {

// Events in one batch that make a burst, after which the heap is trimmed.
constexpr size_t kBurstEvents = 1000;
// Folders whose modification time one period checks at most.
constexpr size_t kPollsPerPeriod = 20000;
// Readings of a listing before it is applied over changes of the index.
constexpr int kListingTries = 3;
// Walks of folders first met by the walk before, once watched, per burst.
constexpr int kRewalkRounds = 4;

bool underRoot(const std::string& root, const std::string& p) {
  if (root == ".") return !path::IsAbs(p);
  if (p.size() < root.size() || p.compare(0, root.size(), root) != 0) return false;
  return p.size() == root.size() || path::IsSeparator(root.back()) || path::IsSeparator(p[root.size()]);
}

// Whether a folder on the way from the root to `p` (and `p` itself when it
// is a folder) has a name the scan leaves out.
bool excludedBelowRoot(const std::string& root, const std::string& p, bool isDir) {
  size_t start = root == "." ? 0 : root.size();
  while (start < p.size()) {
    while (start < p.size() && path::IsSeparator(p[start])) start++;
    size_t end = start;
    while (end < p.size() && !path::IsSeparator(p[end])) end++;
    if (end > start) {
      bool last = end >= p.size();
      if ((!last || isDir) && IsExcludedFolderName(std::string_view(p).substr(start, end - start)))
        return true;
    }
    start = end;
  }
  return false;
}

int depthOf(const std::string& p) {
  return static_cast<int>(std::count_if(p.begin(), p.end(), [](char c) { return path::IsSeparator(c); }));
}

// One batch of paths to look at, and what to do afterwards.
struct PathBatch {
  // path -> whether only modifications were reported (no add or remove)
  std::map<std::string, bool> paths;
  // Folders that gained or lost an entry: their own record is read again
  // for its modification time (the feeds report no event for the folder).
  std::set<std::string> folderTimes;
  std::vector<std::string> rewalk;  // folders whose events were lost
  // The rewalk only adds: the folders were just walked, and what that walk
  // found and this one does not is removed by exact path afterwards.
  bool rewalkAddsOnly = false;
};

struct Applied {
  std::vector<std::string> gone;           // paths no longer on disk (or re-walked)
  std::vector<std::string> newFolders;     // folders walked, to be watched
  std::vector<std::string> walkedDirs;     // tops of the folders walked
  std::unordered_set<std::string> walked;  // every path those walks found
};

// The files of `recs` whose text is cached are read again: the new text
// replaces the old, or the old goes.
void rereadTexts(Index& index, const RecordList& recs) {
  ContentManager& content = index.Content();
  if (content.Count() == 0) return;
  for (const RecordRef& r : recs) {
    if (r->IsDir()) continue;
    std::string p = r->Path();
    if (!content.HasCached(p)) continue;
    TextContent t = IsTextFileCandidate(*r) ? ReadTextContent(p) : TextContent{};
    if (t.ok && !t.text.empty() && content.ReplaceContent(p, std::move(t.text))) {
      r->SetHasContent(true);
    } else {
      content.Remove(p);
      // The stored record, which may be another than `r` (one found unchanged stays).
      index.SetHasContent(p, false);
    }
  }
}

// Looks at each path and applies the result to the index in one batch.
Applied applyPaths(Index& index, const std::string& root, const PathBatch& batch) {
  Applied out;
  std::vector<std::string> removeUnder;
  RecordList adds;
  std::atomic<bool> never{false};
  auto walk = [&](const std::string& p, int depth) {
    SubtreeWalk w;
    Scanner::WalkSubtree(p, p == root, never, w, depth);
    for (RecordRef& r : w.records) {
      if (depth != 0) out.walked.insert(r->Path());
      adds.push_back(std::move(r));
    }
    if (depth != 0)
      for (std::string& f : w.folders) out.newFolders.push_back(std::move(f));
  };
  for (const std::string& dir : batch.rewalk) {
    if (!underRoot(root, dir)) continue;
    if (!batch.rewalkAddsOnly) {
      removeUnder.push_back(dir);
      out.gone.push_back(dir);
    }
    out.walkedDirs.push_back(dir);
    walk(dir, -1);
  }
  for (const auto& [p, onlyModified] : batch.paths) {
    if (!underRoot(root, p)) continue;
    fswalk::Info info;
    if (!fswalk::StatPath(p, p == root, info).ok()) {
      removeUnder.push_back(p);
      out.gone.push_back(p);
      continue;
    }
    if (excludedBelowRoot(root, p, info.isDir)) continue;
    const bool known = index.Contains(p);
    bool whole = info.isDir && !(onlyModified && known);
    if (info.isDir && !whole) {
      // A folder's own change (its permissions, say) may have made it
      // readable: a scan recorded it with nothing beneath it. When the index
      // knows none of its entries it is walked whole, as a folder new to it.
      // (A folder that gains one entry is reported changed too, on Windows
      // at every add: it has other, known entries, and is not walked.)
      SubtreeWalk level;
      Scanner::WalkSubtree(p, p == root, never, level, 1);
      whole = level.records.size() > 1;
      for (const RecordRef& r : level.records) {
        const std::string entry = r->Path();
        if (entry != p && index.Contains(entry)) {
          whole = false;
          break;
        }
      }
    }
    if (whole) {
      // New, moved in, or replaced: walked whole; whatever the index held
      // beneath it and is no longer there goes (a folder new to the index
      // has nothing beneath it there, which spares a pass over the index).
      if (known) {
        removeUnder.push_back(p);
        out.gone.push_back(p);
      }
      out.walkedDirs.push_back(p);
      walk(p, -1);
    } else {
      // A folder replaced by a file: what the index held beneath it goes,
      // as the events of those entries may name folders already gone.
      if (!info.isDir && index.ContainsFolder(p)) {
        removeUnder.push_back(p);
        out.gone.push_back(p);
      }
      walk(p, 0);
    }
  }
  for (const std::string& f : batch.folderTimes) {
    if (batch.paths.count(f) || !underRoot(root, f) || !index.ContainsFolder(f)) continue;
    fswalk::Info info;
    if (fswalk::StatPath(f, f == root, info).ok() && info.isDir && !excludedBelowRoot(root, f, true))
      walk(f, 0);
  }
  index.ApplyChanges(removeUnder, adds);
  // Each file an event named may have a new text (its size and time can
  // stay the same).
  rereadTexts(index, adds);
  return out;
}

// One registration's work, on its own task.
class Run {
 public:
  Run(std::shared_ptr<Index> index, std::string root, WatcherOptions options,
      std::shared_ptr<Watcher::Live> live, int64_t changedSince, bool reconcile)
      : index_(std::move(index)),
        root_(std::move(root)),
        absRoot_(mounts::TablePath(root_)),
        options_(std::move(options)),
        live_(std::move(live)),
        changedSince_(changedSince),
        reconcile_(reconcile),
        mounts_(mounts::Current()) {}

  void operator()() {
    const bool none = !options_.makeFeed && options_.feed.backend.empty() && !changefeed::PlatformHasFeed();
    if (options_.feed.backend == "off" || none) {
      // Live updates turned off (or no feed on this platform): the index
      // changes only by scans and the service's own file operations.
      {
        MutexLock lock(live_->mu);
        live_->backend = none ? "none" : "off";
      }
      MutexLock lock(live_->mu);
      while (!live_->stop.load()) live_->wake.Wait(live_->mu);
      return;
    }
    openFeed();
    watchFolders(indexedFolders(), true);
    // The catch-up with the disk counts as a reconcile from the moment the
    // watch stands, so no one sees it ready and idle before that is done.
    if (reconcile_ || changedSince_ > 0) live_->reconciling.store(true);
    live_->ready.store(true);
    if (reconcile_) {
      reconcileAll();
    } else if (changedSince_ > 0) {
      relist(changedSinceStart());
      live_->reconciling.store(false);
    }
    // The folder lists of the set-up are gone: their memory goes back.
    memory::TrimHeap();
    loop();
    MutexLock lock(live_->mu);
    live_->feed.reset();
  }

 private:
  void openFeed() {
    Result<std::unique_ptr<changefeed::Feed>> opened =
        options_.makeFeed ? Result<std::unique_ptr<changefeed::Feed>>(options_.makeFeed())
                          : changefeed::Open(options_.feed);
    std::shared_ptr<changefeed::Feed> feed;
    if (opened.ok()) {
      feed = std::move(*opened);
      if (!feed->Start(root_).ok()) {
        feed.reset();
        // The best back-end was refused (a file system without marks, say):
        // per-folder watches still work.
        if (options_.feed.backend.empty()) {
          changefeed::Options o = options_.feed;
          o.backend = "inotify";
          Result<std::unique_ptr<changefeed::Feed>> again = changefeed::Open(o);
          if (again.ok()) {
            feed = std::move(*again);
            if (!feed->Start(root_).ok()) feed.reset();
          }
        }
      }
    }
    MutexLock lock(live_->mu);
    if (live_->stop.load() && feed) feed->Close();
    live_->feed = feed;
    live_->backend = feed ? feed->Name() : "poll";
    feed_ = feed.get();
  }

  std::string absolute(const std::string& p) const { return mounts::TablePathBelow(absRoot_, root_, p); }

  // The folders of the index beneath the root.
  std::vector<std::string> indexedFolders() {
    std::vector<std::string> out;
    Snapshot snap = index_->GetSlice();
    std::string p;
    for (const FileRecord* r : *snap) {
      if (!r->IsDir()) continue;
      p.clear();
      r->AppendPath(p);
      if (underRoot(root_, p)) out.push_back(p);
    }
    if (out.empty() || std::find(out.begin(), out.end(), root_) == out.end()) out.push_back(root_);
    return out;
  }

  // Shallow folders first (the user's home first when the root is the
  // whole disk), so a spent budget leaves the deep ones to the periodic check.
  void watchFolders(std::vector<std::string> folders, bool initial) {
    const std::string home = root_ == "/" ? env::HomeDir() : "";
    std::vector<std::pair<std::pair<int, int>, std::string>> order;
    order.reserve(folders.size());
    for (std::string& f : folders) {
      int first = !home.empty() && underRoot(home, f) ? 0 : 1;
      order.push_back({{first, depthOf(f)}, std::move(f)});
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, f] : order) {
      if (live_->stop.load()) return;
      const std::string abs = absolute(f);
      mounts::MountMap::Kind kind = mounts_.At(abs);
      if (kind == mounts::MountMap::Kind::kPseudo) continue;
      bool network = mounts_.OnNetwork(abs);
      bool watched = feed_ && !network && feed_->AddFolder(f);
      if (!watched && (!feed_ || feed_->PerFolder() || network)) poll(f, initial);
    }
    live_->watched.store(feed_ ? feed_->FoldersWatched() : 0);
    live_->polled.store(static_cast<int64_t>(polled_.size()));
  }

  // Adds `f` to the periodic check: at the start with its modification time
  // as it is now (the catch-up lists what changed since the scan); later,
  // for a folder walked before it came here, as changed, so that the next
  // check lists it again and sees what was made in it meanwhile.
  void poll(const std::string& f, bool initial) {
    fswalk::Info info;
    if (!fswalk::StatPath(f, f == root_, info).ok()) return;
    polled_[f] =
        initial ? std::make_pair(info.mtime, info.mtimeNs) : std::make_pair(int64_t{-1}, int64_t{-1});
  }

  std::vector<std::string> changedSinceStart() {
    std::vector<std::string> changed;
    for (const std::string& f : indexedFolders()) {
      fswalk::Info info;
      if (fswalk::StatPath(f, f == root_, info).ok() && info.mtime >= changedSince_) changed.push_back(f);
    }
    return changed;
  }

  // One level of each folder as read from the disk (see relist).
  struct Listing {
    RecordList adds;
    std::vector<std::string> relisted, removeUnder, newFolders;
    std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> stamps;  // polled folders' times
  };
  Listing list(const std::vector<std::string>& folders) {
    std::atomic<bool> never{false};
    Listing l;
    for (const std::string& f : folders) {
      // A polled folder's time is read before its listing: a change made
      // while it is read then shows at the next check instead of being
      // taken as seen.
      fswalk::Info info;
      if (polled_.count(f) && fswalk::StatPath(f, f == root_, info).ok())
        l.stamps.push_back({f, {info.mtime, info.mtimeNs}});
      SubtreeWalk w;
      Scanner::WalkSubtree(f, f == root_, never, w, 1);
      if (w.records.empty()) {
        l.removeUnder.push_back(f);
        continue;
      }
      l.relisted.push_back(f);
      for (RecordRef& r : w.records) {
        std::string p = r->Path();
        // A folder new to the index, or in place of a file it knew, is
        // walked whole.
        if (r->IsDir() && p != f && !index_->ContainsFolder(p)) {
          SubtreeWalk sub;
          Scanner::WalkSubtree(p, false, never, sub);
          for (RecordRef& s : sub.records) l.adds.push_back(std::move(s));
          for (std::string& d : sub.folders) l.newFolders.push_back(std::move(d));
        } else {
          l.adds.push_back(std::move(r));
        }
      }
    }
    return l;
  }

  // Lists each folder again, one level: new entries added (new folders
  // walked and watched), missing ones removed with their subtrees. A
  // listing read while the index changed (the service's own file
  // operation, say) would undo that change until its events came: it is
  // read again instead, and applied as it is after kListingTries.
  void relist(const std::vector<std::string>& folders) {
    if (folders.empty()) return;
    for (int tries = 1;; tries++) {
      const uint64_t generation = index_->Generation();
      Listing l = list(folders);
      if (options_.listed) options_.listed();
      RecordList changedTexts;
      if (!index_->ApplyChanges(l.removeUnder, l.adds, l.relisted,
                                tries < kListingTries ? generation : Index::kAnyGeneration, &changedTexts))
        continue;
      rereadTexts(*index_, changedTexts);
      for (auto& [f, stamp] : l.stamps)
        if (polled_.count(f)) polled_[f] = stamp;
      for (const std::string& g : l.removeUnder) forget(g);
      watchFolders(std::move(l.newFolders), false);
      return;
    }
  }

  // Drops the watches and checks of `p` and everything beneath it.
  void forget(const std::string& p) {
    if (feed_) feed_->RemoveFolder(p);
    for (auto it = polled_.begin(); it != polled_.end();) {
      it = underRoot(p, it->first) ? polled_.erase(it) : std::next(it);
    }
  }

  // Walks the whole root and applies the difference; a walk read while the
  // index changed is walked again, as a listing is (see relist).
  void reconcileAll() {
    live_->reconciling.store(true);
    for (int tries = 1; !live_->stop.load(); tries++) {
      const uint64_t generation = index_->Generation();
      SubtreeWalk w;
      Scanner::WalkSubtree(root_, true, live_->stop, w);
      if (w.cancelled || live_->stop.load()) break;
      if (options_.listed) options_.listed();
      RecordList changedTexts;
      if (!index_->ApplyChanges({root_}, w.records, {},
                                tries < kListingTries ? generation : Index::kAnyGeneration, &changedTexts))
        continue;
      rereadTexts(*index_, changedTexts);
      w.records.clear();
      std::vector<std::string> unwatched;
      for (std::string& f : w.folders)
        if (!polled_.count(f)) unwatched.push_back(std::move(f));
      watchFolders(std::move(unwatched), false);
      break;
    }
    live_->reconciling.store(false);
  }

  // A move the feed reports as one (its two halves share a number) carries
  // the index's records to the new place as the service's own rename does,
  // and with them their cached texts, which a removal and an add would lose.
  // Only while texts are cached, for a move that is over on disk (the old
  // place is empty, the new one holds an entry) within what a scan indexes;
  // both paths are then looked at as usual. A folder's move passes over the
  // whole index, so a burst carries only the first few.
  void carryMoves(const std::vector<changefeed::Event>& events) {
    if (index_->Content().Count() == 0) return;
    constexpr int kFolderMoves = 8;
    int folderMoves = 0;
    std::unordered_map<uint32_t, std::string> from;
    for (const changefeed::Event& e : events) {
      if (e.move == 0 || e.name.empty()) continue;
      std::string p = path::Join(e.folder, e.name);
      if (e.kind == changefeed::Kind::kRemoved) {
        from[e.move] = std::move(p);
        continue;
      }
      auto it = from.find(e.move);
      if (e.kind != changefeed::Kind::kAdded || it == from.end()) continue;
      const std::string old = std::move(it->second);
      from.erase(it);
      fswalk::Info info, gone;
      if (!fswalk::StatPath(p, false, info).ok() || fswalk::StatPath(old, false, gone).ok()) continue;
      if (!Watcher::Covers(root_, old, info.isDir) || !Watcher::Covers(root_, p, info.isDir)) continue;
      if (info.isDir && ++folderMoves > kFolderMoves) continue;
      if (index_->Contains(old)) index_->Rename(old, p, info.isDir);
    }
  }

  void apply(const std::vector<changefeed::Event>& events) {
    carryMoves(events);
    PathBatch batch;
    bool rescanRoot = false;
    for (const changefeed::Event& e : events) {
      if (e.kind == changefeed::Kind::kRescan) {
        if (e.folder.empty()) {
          rescanRoot = true;
        } else {
          batch.rewalk.push_back(e.folder);
        }
        continue;
      }
      std::string p = e.name.empty() ? e.folder : path::Join(e.folder, e.name);
      auto [it, fresh] = batch.paths.emplace(p, true);
      if (e.kind != changefeed::Kind::kModified) {
        it->second = false;
        if (!e.name.empty()) batch.folderTimes.insert(e.folder);
      }
    }
    if (rescanRoot) {
      reconcileAll();
    } else {
      // Watches of whatever is re-walked or gone are given back first: a
      // folder moved within the root keeps its watch under the old name.
      for (const auto& [p, onlyModified] : batch.paths)
        if (!onlyModified) forget(p);
      Applied done = applyPaths(*index_, root_, batch);
      for (const std::string& g : done.gone) forget(g);
      std::unordered_set<std::string> seen(done.newFolders.begin(), done.newFolders.end());
      watchFolders(std::move(done.newFolders), false);
      // A folder made and filled at once (mkdir -p a/b/c && touch
      // a/b/c/x) may have changed before its watch stood: walked again.
      // So is each folder that walk meets first, once its watch stands
      // (cp -r fills folders as it makes them), for a few rounds.
      std::vector<std::string> dirs = std::move(done.walkedDirs);
      for (int round = 0; !dirs.empty() && round < kRewalkRounds; round++) {
        PathBatch again;
        again.rewalk = std::move(dirs);
        again.rewalkAddsOnly = true;
        Applied next = applyPaths(*index_, root_, again);
        if (round == 0)
          for (const std::string& p : done.walked)
            if (!next.walked.count(p)) index_->Remove(p);
        std::vector<std::string> unwatched;
        dirs.clear();
        for (std::string& f : next.newFolders) {
          if (polled_.count(f)) continue;
          if (seen.insert(f).second) dirs.push_back(f);
          unwatched.push_back(std::move(f));
        }
        watchFolders(std::move(unwatched), false);
      }
    }
    live_->counters->events.fetch_add(static_cast<int64_t>(events.size()));
    live_->counters->lastEvent.store(static_cast<int64_t>(std::time(nullptr)));
  }

  // Checks the next share of the polled folders (all of them when they are
  // few), going round, so a huge tree costs a bounded number of stats per
  // period.
  void checkPolled() {
    std::vector<std::string> changed, missing;
    auto it = polled_.upper_bound(cursor_);
    for (size_t n = 0; n < kPollsPerPeriod && !polled_.empty(); n++) {
      if (it == polled_.end()) {
        it = polled_.begin();
        if (n >= polled_.size()) break;
      }
      if (live_->stop.load()) return;
      auto& [f, stamp] = *it;
      fswalk::Info info;
      if (!fswalk::StatPath(f, f == root_, info).ok()) {
        missing.push_back(f);
      } else if (info.mtime != stamp.first || info.mtimeNs != stamp.second) {
        changed.push_back(f);
      }
      cursor_ = f;
      ++it;
    }
    for (const std::string& m : missing) polled_.erase(m);
    relist(changed);
    if (!changed.empty()) {
      live_->counters->events.fetch_add(static_cast<int64_t>(changed.size()));
      live_->counters->lastEvent.store(static_cast<int64_t>(std::time(nullptr)));
    }
    live_->polled.store(static_cast<int64_t>(polled_.size()));
  }

  void loop() {
    using Clock = std::chrono::steady_clock;
    auto nextPoll = Clock::now() + options_.pollPeriod;
    std::vector<changefeed::Event> events;
    bool trim = false;  // a burst was applied: the heap is trimmed once it is over
    while (!live_->stop.load()) {
      auto now = Clock::now();
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll - now);
      if (wait.count() < 0) wait = std::chrono::milliseconds(0);
      if (trim) wait = std::min(wait, std::chrono::milliseconds(1000));
      events.clear();
      if (feed_) {
        if (!feed_->Read(events, wait)) break;
        if (!events.empty()) {
          // Gather the rest of the burst.
          auto deadline = Clock::now() + options_.coalesce;
          while ((now = Clock::now()) < deadline) {
            if (!feed_->Read(events, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)))
              return;
          }
        }
      } else {
        MutexLock lock(live_->mu);
        const auto until = Clock::now() + wait;
        while (!live_->stop.load())
          if (!live_->wake.WaitUntil(live_->mu, until)) break;
      }
      if (live_->stop.load()) break;
      if (!events.empty()) {
        apply(events);
        if (events.size() >= kBurstEvents) trim = true;
      } else if (trim) {
        memory::TrimHeap();
        trim = false;
      }
      live_->watched.store(feed_ ? feed_->FoldersWatched() : 0);
      if (Clock::now() >= nextPoll) {
        checkPolled();
        nextPoll = Clock::now() + options_.pollPeriod;
      }
    }
  }

  std::shared_ptr<Index> index_;
  const std::string root_;
  const std::string absRoot_;  // root_ as the mount table spells it
  const WatcherOptions options_;
  std::shared_ptr<Watcher::Live> live_;
  const int64_t changedSince_;
  const bool reconcile_;
  mounts::MountMap mounts_;
  changefeed::Feed* feed_ = nullptr;                           // owned by live_->feed
  std::map<std::string, std::pair<int64_t, int64_t>> polled_;  // folder -> modification time
  std::string cursor_;                                         // the last folder checked
};

}  // namespace

std::chrono::milliseconds WatcherOptions::PollPeriodFromEnvironment() {
  std::string ms = env::Get("VELK_WATCH_POLL_MS");
  char* end = nullptr;
  long long n = ms.empty() ? 0 : std::strtoll(ms.c_str(), &end, 10);
  if (n > 0 && end && *end == '\0') return std::chrono::milliseconds(n);
  return std::chrono::seconds(10);
}

Watcher::Watcher(std::shared_ptr<Index> index, WatcherOptions options)
    : index_(std::move(index)), options_(std::move(options)) {}

Watcher::~Watcher() { Stop(); }

std::shared_ptr<Watcher> NewWatcher(std::shared_ptr<Index> index) {
  return std::make_shared<Watcher>(std::move(index));
}

std::string Watcher::WatchedPath() const {
  MutexLock lock(mu_);
  return watchedPath_;
}

void Watcher::stopLocked() {
  if (!isWatching_.load()) return;
  isWatching_.store(false);
  if (!live_) return;
  live_->Close();
  // A task still applying a batch of the old registration would otherwise
  // put the old root's entries into an index that is being replaced. Its
  // walks stop at the close, so the wait is short.
  live_->WaitDone();
}

void Watcher::Start(const std::string& path) { StartEx(path, 0, false); }

void Watcher::StartEx(const std::string& path, int64_t changedSince, bool reconcile) {
  MutexLock lock(mu_);
  stopLocked();
  watchedPath_ = path;
  live_ = std::make_shared<Live>();
  live_->counters = counters_;
  isWatching_.store(true);
  runningTasks_->fetch_add(1);
  std::thread([run = Run(index_, path::Clean(path), options_, live_, changedSince, reconcile), live = live_,
               running = runningTasks_]() mutable {
    run();
    live->Finish();
    running->fetch_sub(1);
  }).detach();
}

void Watcher::Stop() {
  MutexLock lock(mu_);
  stopLocked();
}

WatchStats Watcher::Stats() const {
  WatchStats st;
  st.eventsHandled = counters_->events.load();
  st.lastEventTime = counters_->lastEvent.load();
  MutexLock lock(mu_);
  if (!live_ || !isWatching_.load()) return st;
  st.foldersWatched = live_->watched.load();
  st.foldersPolled = live_->polled.load();
  st.reconciling = live_->reconciling.load();
  st.ready = live_->ready.load();
  MutexLock l2(live_->mu);
  st.backend = live_->backend;
  return st;
}

void Watcher::RefreshPaths(Index& index, const std::string& root, const std::vector<std::string>& paths) {
  PathBatch batch;
  const std::string cleanRoot = path::Clean(root);
  for (const std::string& p : paths) {
    std::string clean = path::Clean(p);
    if (ReachedAsSpelled(cleanRoot, clean)) batch.paths.emplace(std::move(clean), false);
  }
  applyPaths(index, cleanRoot, batch);
}

bool Watcher::ReachedAsSpelled(const std::string& root, const std::string& path) {
  if (!underRoot(root, path) || path.size() == root.size()) return true;
  const std::string dir = path::Dir(path);
  const std::string realRoot = env::ResolvedPath(root), realDir = env::ResolvedPath(dir);
  if (realRoot.empty() || realDir.empty()) return true;
  // A root of "." leads the paths beneath it with nothing.
  const std::string_view rest =
      root == "." ? std::string_view(dir) : std::string_view(dir).substr(std::min(dir.size(), root.size()));
  return realDir == path::Clean(realRoot + std::string(1, path::kSeparator) + std::string(rest));
}

bool Watcher::Covers(const std::string& root, const std::string& path, bool isDir) {
  return underRoot(root, path) && !excludedBelowRoot(root, path, isDir);
}

}  // namespace velk
