#include "engine/scanner.h"

#include <array>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "engine/content_run.h"
#include "engine/work_queue.h"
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

// One scan's walk: depth first, pre-order, each folder's entries in
// ascending byte order of their names; links recorded but never entered.
struct Scanner::Walk {
  Scanner* s;  // null for a subtree walk, which only collects
  const std::atomic<bool>& stop;
  std::string root;  // cleaned
  bool indexContent;
  BoundedQueue<std::string>* queue;  // null without content reading
  mounts::MountMap mountMap;
  std::string absRoot;  // `root` made absolute, for the mount table's paths
  RecordList batch;
  std::string path;  // the entry being visited
  bool followRootLink = false;
  SubtreeWalk* collect = nullptr;  // set for a subtree walk
  int maxDepth = -1;               // folder levels listed; below 0: all
  int depth = 0;                   // of the folder being listed

  bool cancelled() const { return stop.load(std::memory_order_relaxed); }
  void progress(const std::string& p) {
    if (s) s->progress_->SetCurrentPath(p);
  }

  // `path` as the mount table spells it.
  std::string absolute() const {
    if (root == ".") return path == "." ? absRoot : path::Join(absRoot, path);
    return absRoot + path.substr(root.size());
  }

  // Records the entry at `path`; folders get size 0 whatever the file
  // system says, so sizes read the same on every platform.
  // `dir` and `name` split `path` as records do; without `dir` (the root,
  // the entries of ".") the record is built from the path itself.
  void record(const fswalk::Info& info, bool onNetwork, const DirNode* dir = nullptr,
              std::string_view name = {}) {
    int64_t size = info.isDir ? 0 : info.size;
    // The birth time where the file system keeps one, else the modification time.
    const int64_t created = info.btime > 0 ? info.btime : info.mtime;
    RecordRef rec = dir ? NewFileRecordInDir(dir, name, size, created, info.mtime, info.isDir, onNetwork)
                        : NewFileRecord(path, size, created, info.mtime, info.isDir, onNetwork);
    if (queue && !info.isDir && IsTextFileCandidate(*rec)) {
      // The walk never waits for the readers: a full queue drops the path.
      rec->SetHasContent(true);
      queue->TryPush(path);
    }
    if (collect) {
      collect->records.push_back(std::move(rec));
      return;
    }
    batch.push_back(std::move(rec));
    s->progress_->scanned.fetch_add(1, std::memory_order_relaxed);
    if (!info.isDir) s->progress_->bytes.fetch_add(size, std::memory_order_relaxed);
    if (batch.size() >= kScanBatchSize) {
      s->addBatch(batch);
      batch.clear();
    }
  }

  Status visitRoot() {
    if (cancelled()) return ErrScanCancelled();
    path = root;
    fswalk::Info info;
    if (!fswalk::StatPath(root, false, info).ok()) return Status();
    // A root that is a link stands for what it points to (under the name
    // the user gave); links beneath it are recorded and not entered.
    if (info.isLink && followRootLink) {
      fswalk::Info target;
      if (fswalk::StatPath(root, true, target).ok()) info = target;
    }
    bool onNetwork = mountMap.OnNetwork(absRoot);
    if (info.isDir) progress(path);
    record(info, onNetwork);
    if (!info.isDir || maxDepth == 0) return Status();
    fswalk::Error err;
    fswalk::Folder folder = fswalk::Folder::Open(root, &err);
    if (!folder.ok()) return Status();
    if (collect) collect->folders.push_back(path);
    return visitFolder(folder, info.dev, onNetwork);
  }

  // Visits the entries of the folder at `path`, which is open as `folder`.
  Status visitFolder(const fswalk::Folder& folder, uint64_t dev, bool onNetwork) {
    fswalk::Listing listing;
    fswalk::Error err = folder.ReadAll(listing);
    // Access denied: the folder stays recorded, its contents are skipped.
    // Other failures keep whatever was listed before them.
    if (err.failed && err.accessDenied) return Status();
    listing.SortByName();
    // Paths stay clean: the entries of "." are plain names, which have no
    // folder text; below any other folder they share its path without a
    // trailing separator (so "" below "/").
    const bool atDot = path == ".";
    const size_t base = atDot ? 0 : path.size();
    RefPtr<const DirNode> dir;
    if (!atDot) {
      dir = DirNode::Intern(base > 0 && path.back() == path::kSeparator
                                ? std::string_view(path).substr(0, base - 1)
                                : std::string_view(path));
    }
    for (size_t i = 0; i < listing.size(); i++) {
      if (cancelled()) return ErrScanCancelled();
      std::string_view name = listing.Name(i);
      path.resize(base);
      if (!atDot && (path.empty() || path.back() != path::kSeparator)) path.push_back(path::kSeparator);
      path.append(name);

      fswalk::Info info;
      bool haveInfo = false;
      bool isDir = listing.Kind(i) == fswalk::EntryKind::kDir;
      if (listing.Kind(i) == fswalk::EntryKind::kUnknown) {
        if (!folder.StatChild(listing.CName(i), info)) continue;
        haveInfo = true;
        isDir = info.isDir;
      }
      if (isDir) {
        progress(path);
        if (isExcludedFolder(name)) continue;
      }
      if (!haveInfo && !folder.StatChild(listing.CName(i), info)) continue;
      if (info.isDir && !isDir) {
        // Replaced by a folder since it was listed.
        progress(path);
        if (isExcludedFolder(name)) continue;
      }

      bool enter = info.isDir;
      bool entryOnNetwork = onNetwork;
      if (info.isDir && info.dev != dev) {
        // A mount point: kernel pseudo file systems are recorded but not
        // walked; network ones mark everything beneath them.
        switch (mountMap.At(absolute())) {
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
      record(info, entryOnNetwork, dir.get(), name);
      if (!enter || (maxDepth >= 0 && depth + 1 >= maxDepth)) continue;
      fswalk::Folder child = folder.OpenChild(listing.CName(i), &err);
      if (!child.ok()) continue;  // nothing listed; the folder stays recorded
      if (collect) collect->folders.push_back(path);
      depth++;
      Status st = visitFolder(child, info.dev, entryOnNetwork);
      depth--;
      if (!st.ok()) return st;
    }
    return Status();
  }
};

namespace {
std::string absolutePath(const std::string& cleaned) {
  if (path::IsAbs(cleaned)) return cleaned;
  std::error_code ec;
  return path::Join(std::filesystem::current_path(ec).string(), cleaned);
}
}  // namespace

void Scanner::WalkSubtree(const std::string& p, bool followRootLink, const std::atomic<bool>& stop,
                          SubtreeWalk& out, int maxDepth) {
  std::string cleaned = path::Clean(p);
  Walk w{nullptr, stop, cleaned, false, nullptr, mounts::MountMap(mounts::Current()), absolutePath(cleaned),
         {},      {}};
  w.followRootLink = followRootLink;
  w.collect = &out;
  w.maxDepth = maxDepth;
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

  if (clear) index_->Clear();
  progress_->scanned.store(0);
  progress_->bytes.store(0);
  progress_->SetRootPath(root);
  progress_->indexContent.store(indexContent);
  progress_->isScanning.store(true);

  std::string cleaned = path::Clean(root);
  fswalk::Info rootInfo;
  Status st = fswalk::StatPath(cleaned, true, rootInfo);
  if (!st.ok()) {
    finishScan(generation);
    return Status::Wrap("invalid root path " + cleaned + ": ", st);
  }

  Walk w{this,
         token->cancelled,
         cleaned,
         indexContent,
         nullptr,
         mounts::MountMap(mounts::Current()),
         absolutePath(cleaned),
         {},
         {}};
  w.followRootLink = true;
  w.batch.reserve(kScanBatchSize);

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
