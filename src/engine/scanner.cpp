#include "engine/scanner.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>
#include <utility>

#include "engine/content_run.h"
#include "engine/work_queue.h"
#include "platform/memory.h"
#include "platform/mount_map.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "platform/walk.h"

namespace velk {
namespace {

// Folders that are neither recorded nor entered (below the root), by
// lower-cased name: system stores, caches and tool folders nobody searches.
constexpr std::array<std::string_view, 19> kExcludedFolders = {"$recycle.bin",  "system volume information",
                                                               "recovery",      "$windows.~bt",
                                                               "$windows.~ws",  ".git",
                                                               "node_modules",  "winsxs",
                                                               "servicing",     "softwaredistribution",
                                                               "package cache", "deliveryoptimization",
                                                               "assembly",      "microsoft.net",
                                                               "installer",     "catroot",
                                                               "catroot2",      "cbs",
                                                               "temp"};

bool isExcludedLower(std::string_view lower) {
  for (std::string_view ex : kExcludedFolders)
    if (lower == ex) return true;
  return false;
}

bool isExcludedFolder(std::string_view name) {
  bool ascii = true;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (!ascii) return isExcludedLower(text::ToLower(name));
  constexpr size_t kLongest = 25;  // "system volume information"
  if (name.size() < 3 || name.size() > kLongest) return false;
  char buf[kLongest];
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return isExcludedLower(std::string_view(buf, name.size()));
}

}  // namespace

bool IsExcludedFolderName(std::string_view name) { return isExcludedFolder(name); }

Status ErrScanCancelled() { return Status::Cancelled("scan cancelled"); }
bool IsScanCancelled(const Status& s) { return s.Code() == StatusCode::kCancelled; }

namespace {

// One folder of a walk, listed by whichever thread claims it first: its
// entries in ascending byte order of their names, each with its record and,
// for a folder to enter, the job that lists it in turn. The listing is
// written by the thread that claimed the job before `state` turns kDone
// (release), and read after (acquire); the list links belong to the walk's
// lock (Walk::mu).
struct FolderJob {
  // Kept small: a listing ahead of the hand-out waits as these.
  struct Entry {
    RecordRef rec;     // null: a folder that only shows in the progress
    FolderJob* child;  // the folder to enter, one of the children
  };
  enum State : uint8_t { kPending, kTaken, kDone };

  // Whose folder this one is opened from, when listed; null for the root.
  FolderJob* parent = nullptr;
  // Open from the listing on while sub-folders (`unopened` of them) still
  // have to be opened from it; the root's is opened by the walk.
  fswalk::Folder folder;
  std::atomic<size_t> unopened{0};
  // In the parent's childPaths (the walk's root for the root), followed by
  // a NUL.
  std::string_view path;
  size_t nameOffset = 0;  // where the name within the parent starts in `path`
  uint64_t dev = 0;
  bool onNetwork = false;
  int depth = 0;  // of this folder's entries' parent: the root's is 0

  bool opened = false;     // a folder that cannot be opened lists nothing
  bool truncated = false;  // the walk was stopped while listing
  std::vector<Entry> entries;
  // The sub-folders to enter, in walk order: made in one block for the
  // folders the listing names, then one at a time for any entry that has
  // become a folder since. Their paths, each followed by a NUL, in one text.
  std::unique_ptr<FolderJob[]> children;
  size_t childRoom = 0;
  std::vector<std::unique_ptr<FolderJob>> laterChildren;
  size_t childCount = 0;
  std::string childPaths;
  std::vector<std::string> skipped;  // names of the progress-only entries, in order

  std::atomic<State> state{kPending};
  bool listedAhead = false;  // counted among the entries waiting ahead
  // In the walk's list of folders to list (Walk::order).
  FolderJob* prev = nullptr;
  FolderJob* next = nullptr;

  FolderJob() = default;
  FolderJob(const FolderJob&) = delete;
  FolderJob& operator=(const FolderJob&) = delete;
  // What a stopped walk leaves may be a chain of folders thousands deep:
  // the sub-folders are taken apart in a loop, not by a nested call each.
  ~FolderJob() {
    std::vector<std::pair<std::unique_ptr<FolderJob[]>, size_t>> blocks;
    std::vector<std::unique_ptr<FolderJob>> singles;
    auto take = [&](FolderJob& j) {
      if (j.children) blocks.emplace_back(std::move(j.children), j.childRoom);
      for (auto& c : j.laterChildren) singles.push_back(std::move(c));
      j.laterChildren.clear();
    };
    take(*this);
    while (!blocks.empty() || !singles.empty()) {
      if (!singles.empty()) {
        std::unique_ptr<FolderJob> one = std::move(singles.back());
        singles.pop_back();
        take(*one);
        continue;
      }
      auto [block, count] = std::move(blocks.back());
      blocks.pop_back();
      for (size_t i = 0; i < count; i++) take(block[i]);
    }
  }

  FolderJob& child(size_t i) { return i < childRoom ? children[i] : *laterChildren[i - childRoom]; }
  FolderJob& addChild() {
    if (childCount < childRoom) return children[childCount++];
    childCount++;
    return *laterChildren.emplace_back(std::make_unique<FolderJob>());
  }
  // The children's paths into childPaths, once it no longer grows.
  void placeChildPaths() {
    size_t at = 0;
    for (size_t i = 0; i < childCount; i++) {
      const size_t end = childPaths.find('\0', at);
      child(i).path = std::string_view(childPaths).substr(at, end - at);
      at = end + 1;
    }
  }
  // Frees what the hand-out no longer needs; the job's shell stays.
  void handedOut() {
    std::vector<Entry>().swap(entries);
    children.reset();
    childRoom = 0;
    std::vector<std::unique_ptr<FolderJob>>().swap(laterChildren);
    childCount = 0;
    std::string().swap(childPaths);
    std::vector<std::string>().swap(skipped);
  }

  void skip(std::string_view name) {
    entries.push_back({nullptr, nullptr});
    skipped.emplace_back(name);
  }

  // A sub-folder has been opened from `folder`: the last one closes it
  // (and says so).
  bool ChildOpened() {
    if (unopened.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    folder = fswalk::Folder();
    return true;
  }

  bool Claim() {
    State expected = kPending;
    return state.compare_exchange_strong(expected, kTaken, std::memory_order_acquire);
  }
  bool Listed() const { return state.load(std::memory_order_acquire) == kDone; }
};

}  // namespace

int Scanner::DefaultListingHelpers() {
  // One per further core, at most three: beyond that the walk waits on the
  // index, not on the disk.
  unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : static_cast<int>(std::min(cores - 1, 3u));
}

// One scan's walk: depth first, pre-order, each folder's entries in
// ascending byte order of their names; links recorded but never entered.
// Folders are listed on the calling thread and on `helpers` threads of their
// own; the calling thread alone hands out records (to the batches or to
// `collect`) and progress, in walk order, so the result is the same however
// the listing was shared out. Folders still to list wait in a list in walk
// order; a helper takes the first of them, so it lists just ahead of the
// hand-out. A helper pauses once `maxAheadEntries` entries listed ahead wait
// for the hand-out, or `maxAheadFolders` folders are kept open for their
// sub-folders to be opened from, until half of them are gone. The calling
// thread lists a folder itself when it reaches one still pending, and when it
// reaches one a helper is still listing, it lists the next pending one
// meanwhile. The lock is taken once per folder listed; by the caller only
// for folders it lists or waits for.
struct Scanner::Walk {
  Walk(Scanner* scanner, const std::atomic<bool>& stopFlag, std::string cleanedRoot)
      : s(scanner),
        stop(stopFlag),
        root(std::move(cleanedRoot)),
        mountMap(mounts::Current()),
        absRoot(mounts::TablePath(root)) {
    MutexLock lock(mu);
    order.prev = order.next = &order;
  }

  Scanner* s;  // null for a subtree walk, which only collects
  const std::atomic<bool>& stop;
  std::string root;                            // cleaned
  BoundedQueue<std::string>* queue = nullptr;  // null without content reading
  mounts::MountMap mountMap;
  std::string absRoot;  // `root` as the mount table spells it
  RecordList batch;
  fswalk::Listing listing;  // the calling thread's buffer
  bool followRootLink = false;
  SubtreeWalk* collect = nullptr;  // set for a subtree walk
  int maxDepth = -1;               // folder levels listed; below 0: all
  int helpers = 0;                 // listing threads besides the caller
  size_t maxAheadEntries = 0;
  size_t maxAheadFolders = 0;
  // A clearing scan empties the index just before its first record is
  // handed out (or at its end, if it hands out none), so that the helpers
  // list the root's first folders meanwhile.
  bool clearFirst = false;
  size_t clearExpected = 0;  // records the index makes room for
  // Handed out and not yet in the progress, which takes them once per
  // folder and before each batch rather than one atomic step per record.
  int64_t scannedUnshown = 0;
  int64_t bytesUnshown = 0;

  Mutex mu;
  CondVar workCv;  // a helper waits for a folder, for room ahead, or the end
  CondVar doneCv;  // the caller waits for a folder a helper lists
  // The sentinel of the list, in walk order, of the folders not yet reached
  // that are pending or being listed.
  FolderJob order GUARDED_BY(mu);
  int idleHelpers GUARDED_BY(mu) = 0;  // waiting for a pending folder
  bool callerWaits GUARDED_BY(mu) = false;
  bool finished GUARDED_BY(mu) = false;
  // Entries listed ahead and not yet reached (a folder counts at least
  // one), and folders kept open; a helper that found no room sets
  // `roomWanted` (under the lock) and is woken once half of it is free.
  std::atomic<size_t> aheadEntries{0};
  std::atomic<size_t> openFolders{0};
  std::atomic<bool> roomWanted{false};

  bool cancelled() const { return stop.load(std::memory_order_relaxed); }
  void progress(std::string_view p) {
    if (s) s->progress_->SetCurrentPath(p);
  }

  // `p` as the mount table spells it.
  std::string absolute(const std::string& p) const { return mounts::TablePathBelow(absRoot, root, p); }

  // Records an entry; folders get size 0 whatever the file system says, so
  // sizes read the same on every platform. The folder of `dir` and `name`
  // split `path` as records do; without a folder (the root, the entries of
  // ".") the record is built from the path itself.
  static RecordRef makeRecord(const fswalk::Info& info, bool onNetwork, const std::string& path,
                              DirRefBatch* dir, std::string_view name) {
    int64_t size = info.isDir ? 0 : info.size;
    // The birth time where the file system keeps one, else the modification time.
    const int64_t created = info.btime > 0 ? info.btime : info.mtime;
    return dir && dir->dir() ? dir->Make(name, size, created, info.mtime, info.isDir, onNetwork)
                             : NewFileRecord(path, size, created, info.mtime, info.isDir, onNetwork);
  }

  void clearIndex() {
    if (!clearFirst) return;
    clearFirst = false;
    s->index_->Clear(clearExpected);
  }

  // Hands out one record, on the calling thread, in walk order.
  void emitRecord(RecordRef rec, const std::string& path) {
    if (clearFirst) clearIndex();
    if (queue && !rec->IsDir() && IsTextFileCandidate(*rec)) {
      // The walk never waits for the readers: a full queue drops the path.
      rec->SetHasContent(true);
      queue->TryPush(path);
    }
    if (collect) {
      collect->records.push_back(std::move(rec));
      return;
    }
    scannedUnshown++;
    if (!rec->IsDir()) bytesUnshown += rec->Size();
    batch.push_back(std::move(rec));
    if (batch.size() >= kScanBatchSize) {
      showProgress();
      s->addBatch(batch);
      batch.clear();
    }
  }

  void showProgress() {
    if (scannedUnshown == 0) return;
    s->progress_->scanned.fetch_add(std::exchange(scannedUnshown, 0), std::memory_order_relaxed);
    if (bytesUnshown != 0)
      s->progress_->bytes.fetch_add(std::exchange(bytesUnshown, 0), std::memory_order_relaxed);
  }

  // Lists `job`'s folder into its entries; on any thread, without the lock.
  // `listing` is the thread's buffer.
  void list(FolderJob& job, fswalk::Listing& listing) {
    fswalk::Error err;
    fswalk::Folder folder;
    if (job.parent) {
      folder = job.parent->folder.OpenChild(job.path.data() + job.nameOffset, &err);
      if (job.parent->ChildOpened()) {
        openFolders.fetch_sub(1);
        freed();
      }
      if (!folder.ok()) return;  // nothing listed; the folder stays recorded
    } else {
      folder = std::move(job.folder);
    }
    job.opened = true;
    listing.Clear();
    err = folder.ReadAll(listing);
    // Access denied: the folder stays recorded, its contents are skipped.
    // Other failures keep whatever was listed before them.
    if (err.failed && err.accessDenied) return;
    listing.SortByName();
    // Paths stay clean: the entries of "." are plain names, which have no
    // folder text; below any other folder they share its path without a
    // trailing separator (so "" below "/").
    const std::string_view base = job.path;
    const bool atDot = base == ".";
    const bool sepEnded = !base.empty() && base.back() == path::kSeparator;
    DirRefBatch dir(atDot ? nullptr : DirNode::Intern(sepEnded ? base.substr(0, base.size() - 1) : base),
                    listing.size());
    job.entries.reserve(listing.size());
    size_t folders = 0;
    for (size_t i = 0; i < listing.size(); i++)
      if (listing.Kind(i) == fswalk::EntryKind::kDir || listing.Kind(i) == fswalk::EntryKind::kUnknown)
        folders++;
    const bool enterFolders = !(maxDepth >= 0 && job.depth + 1 >= maxDepth);
    if (enterFolders && folders > 0) {
      job.children = std::make_unique<FolderJob[]>(folders);
      job.childRoom = folders;
    }
    // The entries' paths: the folder's text and a separator, made once, then
    // each name in turn.
    std::string path(atDot ? std::string_view() : std::string_view(base));
    if (!atDot && !sepEnded) path.push_back(path::kSeparator);
    const size_t prefix = path.size();
    for (size_t i = 0; i < listing.size(); i++) {
      if (cancelled()) {
        job.truncated = true;
        break;
      }
      std::string_view name = listing.Name(i);
      path.resize(prefix);
      path.append(name);

      fswalk::Info info;
      bool haveInfo = false;
      bool isDir = listing.Kind(i) == fswalk::EntryKind::kDir;
      if (listing.Kind(i) == fswalk::EntryKind::kUnknown) {
        if (!folder.StatChild(listing.CName(i), info)) continue;
        haveInfo = true;
        isDir = info.isDir;
      }
      // A folder shows in the progress even when it is skipped.
      if (isDir && isExcludedFolder(name)) {
        job.skip(name);
        continue;
      }
      if (!haveInfo && !folder.StatChild(listing.CName(i), info)) {
        if (isDir) job.skip(name);
        continue;
      }
      if (isDir && !info.isDir) {
        job.skip(name);  // listed as a folder and replaced since: shown, then recorded
      } else if (info.isDir && !isDir && isExcludedFolder(name)) {
        job.skip(name);  // replaced by a folder since it was listed
        continue;
      }

      bool enter = info.isDir;
      bool entryOnNetwork = job.onNetwork;
      if (info.isDir && info.dev != job.dev) {
        // A mount point: kernel pseudo file systems are recorded but not
        // walked; network ones mark everything beneath them.
        switch (mountMap.At(absolute(path))) {
          case mounts::MountMap::Kind::kPseudo:
            enter = false;
            break;
          case mounts::MountMap::Kind::kNetwork:
            entryOnNetwork = true;
            break;
          case mounts::MountMap::Kind::kOther:
            entryOnNetwork = false;
            break;
          case mounts::MountMap::Kind::kNone:
            break;
        }
      }
      FolderJob::Entry e{makeRecord(info, entryOnNetwork, path, &dir, name), nullptr};
      if (enter && enterFolders) {
        FolderJob& child = job.addChild();
        child.parent = &job;
        job.childPaths.append(path);
        job.childPaths.push_back('\0');
        child.nameOffset = path.size() - name.size();
        child.dev = info.dev;
        child.onNetwork = entryOnNetwork;
        child.depth = job.depth + 1;
        e.child = &child;
      }
      job.entries.push_back(std::move(e));
    }
    if (job.childCount > 0) {
      job.placeChildPaths();
      job.unopened.store(job.childCount, std::memory_order_relaxed);
      job.folder = std::move(folder);
      openFolders.fetch_add(1);
    }
  }

  // Takes `job` out of the list of folders to list.
  void unlink(FolderJob& job) REQUIRES(mu) {
    if (!job.prev) return;
    job.prev->next = job.next;
    job.next->prev = job.prev;
    job.prev = job.next = nullptr;
  }

  // Puts the sub-folders of `job`, just listed, in its place in the list
  // (first for the root) and marks it listed. The caller may hand `job` out
  // and free it as soon as it reads kDone: that is the last touch.
  void finishListing(FolderJob& job) REQUIRES(mu) {
    FolderJob* at = job.prev ? job.prev : &order;
    unlink(job);
    for (size_t i = 0; i < job.childCount; i++) {
      FolderJob& child = job.child(i);
      child.prev = at;
      child.next = at->next;
      at->next->prev = &child;
      at->next = &child;
      at = &child;
    }
    if (callerWaits) doneCv.NotifyAll();
    if (idleHelpers > 0 && job.childCount > 0) workCv.NotifyAll();
    job.state.store(FolderJob::kDone, std::memory_order_release);
  }

  bool roomAhead(size_t entries, size_t folders) const {
    return aheadEntries.load() < entries && openFolders.load() < folders && !cancelled();
  }

  // Wakes a helper that paused for room once half of it is free again.
  void freed() {
    if (roomWanted.load() && roomAhead(maxAheadEntries / 2 + 1, maxAheadFolders / 2 + 1)) {
      MutexLock lock(mu);
      roomWanted.store(false);
      workCv.NotifyAll();
    }
  }

  // Claims the pending folder the walk reaches first; null when none is.
  // (The list holds besides only the few folders being listed.)
  FolderJob* claimPending() REQUIRES(mu) {
    for (FolderJob* j = order.next; j != &order; j = j->next)
      if (j->Claim()) return j;
    return nullptr;
  }

  // Lists `job`, claimed, ahead of the hand-out, without the lock (held
  // again on return).
  void listAhead(FolderJob& job, fswalk::Listing& listing) REQUIRES(mu) {
    mu.unlock();
    list(job, listing);
    job.listedAhead = true;
    aheadEntries.fetch_add(std::max<size_t>(job.entries.size(), 1));
    mu.lock();
    finishListing(job);
  }

  // The calling thread reaches `job`, the first folder not yet reached:
  // lists it, or waits for the helper listing it (listing others meanwhile).
  void reach(FolderJob& job) {
    if (job.Claim()) {
      list(job, listing);
      MutexLock lock(mu);
      finishListing(job);
      return;
    }
    if (!job.Listed()) {
      MutexLock lock(mu);
      while (!job.Listed()) {
        FolderJob* other = roomAhead(maxAheadEntries, maxAheadFolders) ? claimPending() : nullptr;
        if (other) {
          listAhead(*other, listing);
          continue;
        }
        callerWaits = true;
        doneCv.Wait(mu);
        callerWaits = false;
      }
    }
    if (!job.listedAhead) return;
    aheadEntries.fetch_sub(std::max<size_t>(job.entries.size(), 1));
    freed();
  }

  // A helper thread: lists pending folders near the hand-out until the end.
  void helperLoop() {
    fswalk::Listing buffer;
    MutexLock lock(mu);
    while (!finished) {
      if (!roomAhead(maxAheadEntries, maxAheadFolders)) {
        roomWanted.store(true);
        if (!roomAhead(maxAheadEntries, maxAheadFolders)) workCv.Wait(mu);
        continue;
      }
      FolderJob* job = claimPending();
      if (!job) {
        idleHelpers++;
        workCv.Wait(mu);
        idleHelpers--;
        continue;
      }
      listAhead(*job, buffer);
    }
  }

  // The path of the entry `name` of `job`'s folder, built as the listing
  // built it, into `out`.
  static const std::string& entryPath(const FolderJob& job, std::string_view name, std::string& out) {
    if (job.path == ".") {
      out.assign(name);
      return out;
    }
    out.assign(job.path);
    if (out.empty() || out.back() != path::kSeparator) out.push_back(path::kSeparator);
    out.append(name);
    return out;
  }

  // Hands out `top`'s entries and, depth first, those of its sub-folders,
  // with a stack of its own rather than a call per level: a tree may be tens
  // of thousands of folders deep. After a stop the jobs stay until the walk
  // ends: a helper may still be listing one of them.
  Status emit(FolderJob& top) {
    struct Frame {
      FolderJob* job;
      size_t entry = 0;    // the next entry to hand out
      size_t skipped = 0;  // progress-only entries passed
    };
    std::vector<Frame> stack;
    auto enter = [&](FolderJob& job) {
      reach(job);
      if (!job.opened) return job.truncated ? ErrScanCancelled() : Status();
      if (collect) collect->folders.emplace_back(job.path);
      stack.push_back({&job});
      return Status();
    };
    Status st = enter(top);
    std::string path;
    while (st.ok() && !stack.empty()) {
      Frame& f = stack.back();
      FolderJob& job = *f.job;
      if (f.entry == job.entries.size()) {
        if (s) showProgress();
        if (job.truncated) {
          st = ErrScanCancelled();
          break;
        }
        // Handed out: only the job's shell stays until its parent is done.
        job.handedOut();
        stack.pop_back();
        continue;
      }
      if (cancelled()) {
        st = ErrScanCancelled();
        break;
      }
      FolderJob::Entry& e = job.entries[f.entry++];
      if (!e.rec) {
        progress(entryPath(job, job.skipped[f.skipped++], path));
        continue;
      }
      const bool isDir = e.rec->IsDir();
      if (isDir) {
        progress(e.child ? e.child->path : entryPath(job, e.rec->Name(), path));
      } else if (queue) {
        entryPath(job, e.rec->Name(), path);
      }
      emitRecord(std::move(e.rec), path);
      if (e.child) st = enter(*e.child);  // `f` is not used after this
    }
    if (!st.ok() && s) showProgress();
    return st;
  }

  Status visitRoot() {
    if (cancelled()) return ErrScanCancelled();
    fswalk::Info info;
    if (!fswalk::StatPath(root, false, info).ok()) return Status();
    // A root that is a link stands for what it points to (under the name
    // the user gave); links beneath it are recorded and not entered.
    if (info.isLink && followRootLink) {
      fswalk::Info target;
      if (fswalk::StatPath(root, true, target).ok()) info = target;
    }
    bool onNetwork = mountMap.OnNetwork(absRoot);
    if (info.isDir) progress(root);
    RecordRef rootRec = makeRecord(info, onNetwork, root, nullptr, {});
    fswalk::Error err;
    fswalk::Folder folder;
    if (info.isDir && maxDepth != 0) folder = fswalk::Folder::Open(root, &err);
    if (!folder.ok()) {
      emitRecord(std::move(rootRec), root);
      return Status();
    }
    FolderJob job;
    job.folder = std::move(folder);
    job.path = root;
    job.dev = info.dev;
    job.onNetwork = onNetwork;

    std::vector<std::thread> threads;
    for (int i = 0; i < helpers; i++) threads.emplace_back([this] { helperLoop(); });
    // The root's listing hands its sub-folders to the helpers, which list
    // them while this thread empties the index.
    reach(job);
    clearIndex();
    emitRecord(std::move(rootRec), root);
    Status st = emit(job);
    {
      MutexLock lock(mu);
      finished = true;
      workCv.NotifyAll();
    }
    for (std::thread& t : threads) t.join();
    return st;
  }
};

void Scanner::WalkSubtree(const std::string& p, bool followRootLink, const std::atomic<bool>& stop,
                          SubtreeWalk& out, int maxDepth) {
  std::string cleaned = path::Clean(p);
  Walk w(nullptr, stop, cleaned);
  w.followRootLink = followRootLink;
  w.collect = &out;
  w.maxDepth = maxDepth;
  // A kernel pseudo file system mounted at a folder below the root is
  // recorded and not walked, as the scan finds it (/proc once mounted anew
  // would bring tens of thousands of entries that never stop changing).
  if (!followRootLink && w.mountMap.At(w.absRoot) == mounts::MountMap::Kind::kPseudo) w.maxDepth = 0;
  out.cancelled = !w.visitRoot().ok();
}

Status Scanner::RunInOrder(const ScanTicket& ticket, const std::function<void()>& fn) {
  MutexLock running(runMu_);
  if (ticket.token->cancelled.load()) {
    finishScan(ticket.generation);
    return ErrScanCancelled();
  }
  fn();
  finishScan(ticket.generation);
  return Status();
}

Scanner::Scanner(std::shared_ptr<Index> index)
    : index_(std::move(index)), progress_(std::make_shared<ScanProgress>()) {}

Scanner::~Scanner() = default;

std::shared_ptr<Scanner> NewScanner(std::shared_ptr<Index> index) {
  return std::make_shared<Scanner>(std::move(index));
}

void Scanner::Stop() {
  MutexLock lock(ctlMu_);
  if (cancelFunc_) cancelFunc_->cancelled.store(true);
}

void Scanner::addBatch(const RecordList& batch) { index_->BatchAdd(batch); }

TextContent Scanner::readText(const std::string& path) { return ReadTextContent(path); }

bool Scanner::scanCancelled() const {
  MutexLock lock(ctlMu_);
  return activeToken_ && activeToken_->cancelled.load();
}

void Scanner::finishScan(uint64_t generation) {
  MutexLock lock(ctlMu_);
  if (generation == scanGeneration_) progress_->isScanning.store(false);
}

Scanner::ScanTicket Scanner::ReserveScan() {
  ScanTicket ticket;
  ticket.token = std::make_shared<CancelToken>();
  MutexLock lock(ctlMu_);
  if (cancelFunc_) cancelFunc_->cancelled.store(true);
  cancelFunc_ = ticket.token;
  ticket.generation = ++scanGeneration_;
  progress_->isScanning.store(true);
  return ticket;
}

Status Scanner::ScanEx(const std::string& root, bool clear, bool indexContent) {
  return ScanEx(ReserveScan(), root, clear, indexContent);
}

Status Scanner::ScanEx(const ScanTicket& ticket, const std::string& root, bool clear, bool indexContent) {
  const std::shared_ptr<CancelToken>& token = ticket.token;
  const uint64_t generation = ticket.generation;
  // The previous scan adds its last batch and drains its readers before this
  // one clears the index; its end leaves isScanning alone (finishScan).
  MutexLock running(runMu_);
  if (token->cancelled.load()) {
    // Replaced (or stopped) before it began: the newer scan does the work.
    finishScan(generation);
    return ErrScanCancelled();
  }
  {
    MutexLock lock(ctlMu_);
    activeToken_ = token;
  }

  // A rescan of the same root fills the index to about its size again:
  // the table is made that large at once instead of growing step by step.
  const size_t expected = clear && progress_->Stats().rootPath == root ? index_->Count() : 0;
  progress_->scanned.store(0);
  progress_->bytes.store(0);
  progress_->SetRootPath(root);
  progress_->indexContent.store(indexContent);
  progress_->isScanning.store(true);

  std::string cleaned = path::Clean(root);
  fswalk::Info rootInfo;
  Status st = fswalk::StatPath(cleaned, true, rootInfo);
  if (!st.ok()) {
    if (clear) index_->Clear(expected);
    finishScan(generation);
    return Status::Wrap("invalid root path " + cleaned + ": ", st);
  }

  Walk w(this, token->cancelled, cleaned);
  w.followRootLink = true;
  w.helpers = listingHelpers_;
  w.maxAheadEntries = listAheadEntries_;
  w.maxAheadFolders = listAheadFolders_;
  w.batch.reserve(kScanBatchSize);
  w.clearFirst = clear;
  w.clearExpected = expected;

  std::unique_ptr<BoundedQueue<std::string>> queue;
  std::vector<std::thread> readers;
  if (indexContent) {
    queue = std::make_unique<BoundedQueue<std::string>>(kContentQueueSize);
    w.queue = queue.get();
    for (int i = 0; i < kContentReaders; i++) {
      readers.emplace_back([this, q = queue.get()] {
        while (std::optional<std::string> p = q->Pop()) {
          TextContent t = readText(*p);
          if (t.ok && !t.text.empty()) index_->Content().StoreContent(*p, std::move(t.text));
        }
      });
    }
  }

  Status result = w.visitRoot();
  w.clearIndex();  // a walk that handed out nothing
  w.showProgress();
  // What the helpers' listings left free stays in their own heap arenas.
  if (w.helpers > 0) memory::TrimHeap();
  // Also after a cancel: the last partial batch, then the queued reads.
  if (!w.batch.empty()) addBatch(w.batch);
  if (queue) {
    queue->Close();
    for (std::thread& t : readers) t.join();
  }
  finishScan(generation);
  return result;
}

}  // namespace velk
