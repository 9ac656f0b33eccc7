#include "engine/index.h"

#include <atomic>
#include <unordered_set>

#include "engine/ranking.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/sanitizers.h"
#include "platform/unicode.h"

namespace velk {
namespace {

// Reusing a released snapshot's buffers is ordered by a fence, which the
// thread sanitizer does not follow: under it, every rebuild starts afresh.
constexpr bool kRecycleSnapshots = !VELK_TSAN;

// The snapshot of `records`, built into `recycle`'s buffers when given, and
// with its keys by size and time when `withKeys`. A path order `recycle`
// kept is carried over where few entries changed, so the first broad
// path-sorted query after a change need not wait for one or go without.
// The caller holds the index's write lock.
IndexSnapshot* buildSnapshot(RecordTable& records, IndexSnapshot* recycle, bool withKeys) {
  IndexSnapshot::PathOrderCarry carry;
  IndexSnapshot* s =
      IndexSnapshot::Build(records.Share(), records.NameLowerBytes(), recycle, withKeys, &carry);
  rank::CarryPathOrder(*s, std::move(carry));
  return s;
}

}  // namespace

Index::Index(std::shared_ptr<ContentManager> content) : records_(50000), content_(std::move(content)) {
  // Each change replaces the snapshot; the old one's arrays must not linger.
  memory::ReturnLargeBlocksToSystem();
}

std::shared_ptr<Index> NewIndex() { return std::make_shared<Index>(NewContentManager()); }

void Index::BatchAdd(const RecordList& batch) {
  if (batch.empty()) return;
  WriterLock lock(mu_);
  records_.PutEach(batch);
  markChangedLocked();
}

void Index::Remove(std::string_view path) {
  {
    WriterLock lock(mu_);
    records_.Erase(path);
    markChangedLocked();
  }
  content_->Remove(path);
}

namespace {

#ifdef _WIN32
constexpr bool kFoldCase = true;
#else
constexpr bool kFoldCase = false;
#endif

// A path as prefixes compare it: cleaned, and lower-cased where the file
// system ignores case.
std::string comparable(std::string_view p) {
  std::string c = path::Clean(p);
  return kFoldCase ? text::ToLower(c) : c;
}

void appendComparable(const FileRecord* r, std::string& out) {
  if (kFoldCase) {
    r->AppendPathLower(out);
  } else {
    r->AppendPath(out);
  }
}

// A set of folder paths (comparable form) that answers whether a path lies
// at or beneath any of them by looking up the path and each of its parents.
class PrefixSet {
 public:
  explicit PrefixSet(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
      std::string c = comparable(p);
      if (c == ".") dot_ = true;
      set_.insert(std::move(c));
    }
  }
  bool empty() const { return set_.empty(); }
  bool Contains(std::string_view key) const { return set_.count(key) > 0; }
  bool Covers(std::string_view key) const {
    if (set_.count(key)) return true;
    if (dot_ && !path::IsAbs(key)) return true;
    for (size_t i = key.size(); i-- > 0;) {
      if (!path::IsSeparator(key[i]) || i + 1 == key.size()) continue;
      // "/a" has "/" as its parent, "/a/b" has "/a": both spellings looked up.
      if (set_.count(key.substr(0, i)) || set_.count(key.substr(0, i + 1))) return true;
    }
    return false;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> set_;
  bool dot_ = false;
};

}  // namespace

void Index::RemovePrefix(std::string_view path) { ApplyChanges({std::string(path)}, {}); }

void Index::forgetTexts(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::unordered_set<std::string_view> gone(paths.begin(), paths.end());
  content_->RemoveIf([&](std::string_view p) { return gone.count(p) > 0; });
}

size_t Index::DropRelative() {
  std::vector<std::string> dropped;
  size_t count = 0;
  {
    WriterLock lock(mu_);
    std::string key;
    auto rooted = [&key] { return path::IsAbs(key) || path::IsSeparator(key[0]); };
    // Decided once per folder (a record's path is its folder's, a separator
    // and its name): a restore passes over every record.
    std::vector<int8_t> folderRooted(DirNode::IdLimit(), -1);
    records_.EraseIf([&](const FileRecord* r) {
      const uint32_t d = r->DirId();
      key.clear();
      if (d == FileRecord::kNoDirId) {
        r->AppendPath(key);
        if (rooted()) return false;
      } else {
        if (d >= folderRooted.size()) folderRooted.resize(d + 1, -1);
        if (folderRooted[d] < 0) {
          r->Dir()->AppendPath(key);
          key += path::kSeparator;
          folderRooted[d] = rooted() ? 1 : 0;
        }
        if (folderRooted[d] == 1) return false;
      }
      if (!r->IsDir()) dropped.push_back(r->Path());
      count++;
      return true;
    });
    if (count > 0) markChangedLocked();
  }
  forgetTexts(dropped);
  return count;
}

bool Index::ApplyChanges(const std::vector<std::string>& removeUnder, const RecordList& adds,
                         const std::vector<std::string>& relisted, uint64_t atGeneration,
                         RecordList* changedTexts) {
  if (removeUnder.empty() && adds.empty() && relisted.empty()) return true;
  PrefixSet prefixes(removeUnder);
  PrefixSet parents(relisted);
  // Paths are only gathered for the content cache when it holds any text.
  const bool trackContent = content_->Count() > 0;
  std::vector<std::string> dropped;
  bool changed = false;
  {
    WriterLock lock(mu_);
    if (atGeneration != kAnyGeneration && generation_.load(std::memory_order_relaxed) != atGeneration)
      return false;
    if (!prefixes.empty() || !parents.empty()) {
      // Entries about to be replaced stay (Put replaces them in place, so
      // they keep their position and are not counted as removed).
      std::unordered_set<const FileRecord*> kept;
      std::vector<std::string> gone;  // folders dropped from a listing
      std::string key;
      for (const RecordRef& rec : adds) {
        if (!rec) continue;
        key.clear();
        rec->AppendPath(key);
        if (const FileRecord* old = records_.Find(key)) kept.insert(old);
      }
      records_.EraseIf([&](const FileRecord* r) {
        if (kept.count(r)) return false;
        key.clear();
        appendComparable(r, key);
        if (!prefixes.Covers(key)) {
          if (parents.empty() || !parents.Contains(path::Dir(key))) return false;
          if (r->IsDir()) gone.push_back(key);  // its subtree goes too
        }
        if (trackContent && !r->IsDir()) {
          std::string p;
          r->AppendPath(p);
          dropped.push_back(std::move(p));
        }
        changed = true;
        return true;
      });
      if (!gone.empty()) {
        PrefixSet below(gone);
        records_.EraseIf([&](const FileRecord* r) {
          key.clear();
          appendComparable(r, key);
          if (!below.Covers(key)) return false;
          if (trackContent && !r->IsDir()) {
            std::string p;
            r->AppendPath(p);
            dropped.push_back(std::move(p));
          }
          return true;
        });
      }
    }
    for (const RecordRef& rec : adds) {
      if (!rec || rec->Name().empty()) continue;
      if (const FileRecord* old = records_.Find(rec->Path())) {
        // An entry found unchanged stays as it is (with its flags); a changed
        // one keeps its text's flag, the text being re-read by the caller.
        if (old->Size() == rec->Size() && old->ModifiedAt() == rec->ModifiedAt() &&
            old->CreatedAt() == rec->CreatedAt() && old->IsDir() == rec->IsDir() &&
            old->IsNetwork() == rec->IsNetwork())
          continue;
        if (old->HasContent() && rec->IsDir()) {
          dropped.push_back(rec->Path());  // a file with a text became a folder
        } else if (old->HasContent()) {
          rec->SetHasContent(true);
          if (changedTexts) changedTexts->push_back(rec);
        }
      }
      records_.Put(rec);
      changed = true;
    }
    if (changed || !removeUnder.empty()) markChangedLocked();
  }
  forgetTexts(dropped);
  return true;
}

bool Index::Contains(std::string_view path) const {
  ReaderLock lock(mu_);
  return records_.Find(path) != nullptr;
}

bool Index::ContainsFolder(std::string_view path) const {
  ReaderLock lock(mu_);
  const FileRecord* r = records_.Find(path);
  return r && r->IsDir();
}

void Index::SetHasContent(std::string_view path, bool v) {
  ReaderLock lock(mu_);
  if (const FileRecord* r = records_.Find(path)) r->SetHasContent(v);
}

void Index::Rename(std::string_view oldPath, std::string_view newPath, bool isDir) {
  const std::string oldClean = path::Clean(oldPath);
  const std::string newClean = path::Clean(newPath);
  {
    WriterLock lock(mu_);
    if (const FileRecord* old = records_.Find(oldPath)) {
      RecordRef moved = NewFileRecord(newPath, old->Size(), old->CreatedAt(), old->ModifiedAt(), old->IsDir(),
                                      old->IsNetwork());
      moved->SetHasContent(old->HasContent());
      records_.Erase(oldPath);
      records_.Put(std::move(moved));
    }
    if (isDir) {
      const std::string oldPrefix = comparable(oldPath) + path::kSeparator;
      const std::string newPrefix = newClean + path::kSeparator;
      RecordList movedBelow;
      std::string key, exact;
      records_.EraseIf([&](const FileRecord* r) {
        key.clear();
        appendComparable(r, key);
        if (key.compare(0, oldPrefix.size(), oldPrefix) != 0) return false;
        exact.clear();
        r->AppendPath(exact);
        RecordRef rec = NewFileRecord(newPrefix + exact.substr(oldPrefix.size()), r->Size(), r->CreatedAt(),
                                      r->ModifiedAt(), r->IsDir(), r->IsNetwork());
        rec->SetHasContent(r->HasContent());
        movedBelow.push_back(std::move(rec));
        return true;
      });
      for (RecordRef& rec : movedBelow) records_.Put(std::move(rec));
    }
    markChangedLocked();
  }
  // The cached texts follow their files.
  const std::string oldKey = comparable(oldClean);
  content_->Rekey([&](std::string_view p, std::string& out) {
    std::string key = kFoldCase ? text::ToLower(p) : std::string(p);
    if (key == oldKey) {
      out = newClean;
      return true;
    }
    if (!isDir || key.size() <= oldKey.size() || key.compare(0, oldKey.size(), oldKey) != 0 ||
        !path::IsSeparator(key[oldKey.size()]))
      return false;
    out = newClean + std::string(p.substr(oldKey.size()));
    return true;
  });
}

void Index::Clear(size_t expected, bool keepTexts) {
  {
    RecordTable emptied(10000);
    std::shared_ptr<const IndexSnapshot> oldSlice;
    WriterLock lock(mu_);
    std::swap(records_, emptied);
    std::swap(cached_, oldSlice);
    dirty_ = false;
    diskDirty_ = true;
    bumpGeneration();
    lock.Unlock();
    // The old records and snapshot are released here, outside the lock.
  }
  if (expected > 10000) {
    // Only once the old table is gone, so that the two never add up.
    WriterLock lock(mu_);
    records_.Reserve(records_.Size() + expected);
  }
  if (!keepTexts) content_->Clear();
}

size_t Index::Count() const {
  ReaderLock lock(mu_);
  return records_.Size();
}

RecordTable::Bytes Index::TableBytes() const {
  ReaderLock lock(mu_);
  return records_.MemoryBytes();
}

bool Index::IsDiskDirty() const {
  ReaderLock lock(mu_);
  return diskDirty_;
}

std::shared_ptr<const IndexSnapshot> Index::getSliceLocked() const {
  if (!dirty_ && cached_) return cached_;
  return nullptr;
}

std::shared_ptr<const IndexSnapshot> Index::GetSnapshot() {
  {
    ReaderLock lock(mu_);
    if (auto s = getSliceLocked()) return s;
  }
  WriterLock lock(mu_);
  if (auto s = getSliceLocked()) return s;  // another caller rebuilt it meanwhile
  std::shared_ptr<const IndexSnapshot> old = std::move(cached_);
  // Snapshots are only handed out under mu_, so when the index holds the
  // last reference nobody can take a new one: its buffers are free to reuse.
  IndexSnapshot* recycle =
      kRecycleSnapshots && old && old.use_count() == 1 ? const_cast<IndexSnapshot*>(old.get()) : nullptr;
  // use_count() reads the count without ordering: the fence orders the
  // reuse after everything the last other holder did before letting go.
  if (recycle) std::atomic_thread_fence(std::memory_order_acquire);
  // Once a query asked for the keys by size and time, later snapshots keep them.
  cached_.reset(buildSnapshot(records_, recycle, old && old->HasKeys()));
  dirty_ = false;
  std::shared_ptr<const IndexSnapshot> fresh = cached_;
  lock.Unlock();
  old.reset();  // the previous snapshot, and records dropped since it was built, go outside the lock
  return fresh;
}

Snapshot Index::GetSlice() {
  std::shared_ptr<const IndexSnapshot> s = GetSnapshot();
  return Snapshot(s, &s->records);
}

void Index::markLoadedLocked() {
  cached_.reset();
  dirty_ = true;
  diskDirty_ = false;
  bumpGeneration();
}

size_t Index::MergeLoaded(RecordList loaded) {
  WriterLock lock(mu_);
  records_.PutAll(loaded);
  markLoadedLocked();
  return records_.Size();
}

size_t Index::MergeLoaded(RecordTable loaded) {
  WriterLock lock(mu_);
  if (records_.Size() == 0) {
    std::swap(records_, loaded);  // the emptied table goes with `loaded`
  } else {
    RecordList list;
    list.reserve(loaded.Size());
    loaded.ForEach([&](const FileRecord* r) { list.emplace_back(r); });
    records_.PutAll(list);
  }
  markLoadedLocked();
  return records_.Size();
}

void Index::MarkSaved() {
  WriterLock lock(mu_);
  diskDirty_ = false;
}

void Index::MarkSavedAsOf(const Snapshot& saved) {
  WriterLock lock(mu_);
  // Every change sets dirty_ or drops the snapshot, and a rebuilt snapshot
  // is a new list (the saver still holds the old one, so its address is not
  // reused): an unchanged index still has exactly the list that was saved.
  if (!dirty_ && cached_ && &cached_->records == saved.get()) diskDirty_ = false;
}

}  // namespace velk
