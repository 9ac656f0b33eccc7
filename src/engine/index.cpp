#include "engine/index.h"

#include <atomic>
#include <mutex>

#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace velk {
namespace {

// Reusing a released snapshot's buffers is ordered by a fence, which the
// thread sanitizer does not follow: under it, every rebuild starts afresh.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRecycleSnapshots = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kRecycleSnapshots = false;
#else
constexpr bool kRecycleSnapshots = true;
#endif
#else
constexpr bool kRecycleSnapshots = true;
#endif

}  // namespace

Index::Index(std::shared_ptr<ContentManager> content) : records_(50000), content_(std::move(content)) {
  // Each change replaces the snapshot; the old one's arrays must not linger.
  memory::ReturnLargeBlocksToSystem();
}

std::shared_ptr<Index> NewIndex() { return std::make_shared<Index>(NewContentManager()); }

void Index::BatchAdd(const RecordList& batch) {
  if (batch.empty()) return;
  std::unique_lock lock(mu_);
  for (const RecordRef& rec : batch) {
    if (!rec || rec->Name().empty()) continue;
    records_.Put(rec);
  }
  dirty_ = diskDirty_ = true;
  bumpGeneration();
}

void Index::Remove(std::string_view path) {
  {
    std::unique_lock lock(mu_);
    records_.Erase(path);
    dirty_ = diskDirty_ = true;
    bumpGeneration();
  }
  content_->Remove(path);
}

namespace {
// True when lowerKey equals prefix or continues it with a separator.
bool underLowerPrefix(std::string_view lowerKey, std::string_view prefix) {
  if (lowerKey.size() < prefix.size() || lowerKey.substr(0, prefix.size()) != prefix) return false;
  return lowerKey.size() == prefix.size() || lowerKey[prefix.size()] == path::kSeparator;
}
}  // namespace

void Index::RemovePrefix(std::string_view path) {
  std::string prefix = text::ToLower(path::Clean(path));
  std::unique_lock lock(mu_);
  std::string key;
  records_.EraseIf([&](const FileRecord* r) {
    key.clear();
    r->AppendPathLower(key);
    return underLowerPrefix(key, prefix);
  });
  dirty_ = diskDirty_ = true;
  bumpGeneration();
}

void Index::Rename(std::string_view oldPath, std::string_view newPath, bool isDir) {
  std::unique_lock lock(mu_);
  if (const FileRecord* old = records_.Find(oldPath)) {
    RecordRef moved = NewFileRecord(newPath, old->Size(), old->CreatedAt(), old->ModifiedAt(),
                                    old->IsDir(), old->IsNetwork());
    records_.Erase(oldPath);
    records_.Put(std::move(moved));
  }
  if (isDir) {
    std::string oldPrefix = path::Clean(oldPath) + path::kSeparator;
    std::string newPrefix = path::Clean(newPath) + path::kSeparator;
    RecordList movedBelow;
    std::string key;
    records_.EraseIf([&](const FileRecord* r) {
      key.clear();
      r->AppendPath(key);
      if (key.compare(0, oldPrefix.size(), oldPrefix) != 0) return false;
      movedBelow.push_back(NewFileRecord(newPrefix + key.substr(oldPrefix.size()), r->Size(),
                                         r->CreatedAt(), r->ModifiedAt(), r->IsDir(),
                                         r->IsNetwork()));
      return true;
    });
    for (RecordRef& rec : movedBelow) records_.Put(std::move(rec));
  }
  dirty_ = diskDirty_ = true;
  bumpGeneration();
}

void Index::Clear() {
  {
    RecordTable emptied(10000);
    std::shared_ptr<const IndexSnapshot> oldSlice;
    std::unique_lock lock(mu_);
    std::swap(records_, emptied);
    std::swap(cached_, oldSlice);
    dirty_ = false;
    diskDirty_ = true;
    bumpGeneration();
    lock.unlock();
    // The old records and snapshot are released here, outside the lock.
  }
  content_->Clear();
}

size_t Index::Count() const {
  std::shared_lock lock(mu_);
  return records_.Size();
}

bool Index::IsDiskDirty() const {
  std::shared_lock lock(mu_);
  return diskDirty_;
}

std::shared_ptr<const IndexSnapshot> Index::getSliceLocked() const {
  if (!dirty_ && cached_) return cached_;
  return nullptr;
}

std::shared_ptr<const IndexSnapshot> Index::GetSnapshot() {
  {
    std::shared_lock lock(mu_);
    if (auto s = getSliceLocked()) return s;
  }
  std::unique_lock lock(mu_);
  if (auto s = getSliceLocked()) return s;  // another caller rebuilt it meanwhile
  std::shared_ptr<const IndexSnapshot> old = std::move(cached_);
  // Snapshots are only handed out under mu_, so when the index holds the
  // last reference nobody can take a new one: its buffers are free to reuse.
  IndexSnapshot* recycle =
      kRecycleSnapshots && old && old.use_count() == 1 ? const_cast<IndexSnapshot*>(old.get()) : nullptr;
  // use_count() reads the count without ordering: the fence orders the
  // reuse after everything the last other holder did before letting go.
  if (recycle) std::atomic_thread_fence(std::memory_order_acquire);
  cached_.reset(IndexSnapshot::Build(records_.Size(), records_.NameLowerBytes(),
                                     [&](auto add) { records_.ForEach(add); }, recycle));
  dirty_ = false;
  std::shared_ptr<const IndexSnapshot> fresh = cached_;
  lock.unlock();
  old.reset();  // the previous snapshot's references are dropped outside the lock
  return fresh;
}

Snapshot Index::GetSlice() {
  std::shared_ptr<const IndexSnapshot> s = GetSnapshot();
  return Snapshot(s, &s->records);
}

size_t Index::MergeLoaded(RecordList loaded) {
  std::unique_lock lock(mu_);
  records_.Reserve(records_.Size() + loaded.size());
  for (RecordRef& rec : loaded) {
    if (!rec || rec->Name().empty()) continue;
    records_.Put(std::move(rec));
  }
  cached_.reset();
  dirty_ = true;
  diskDirty_ = false;
  bumpGeneration();
  return records_.Size();
}

void Index::MarkSaved() {
  std::unique_lock lock(mu_);
  diskDirty_ = false;
}

void Index::MarkSavedAsOf(const Snapshot& saved) {
  std::unique_lock lock(mu_);
  // Every change sets dirty_ or drops the snapshot, and a rebuilt snapshot
  // is a new list (the saver still holds the old one, so its address is not
  // reused): an unchanged index still has exactly the list that was saved.
  if (!dirty_ && cached_ && &cached_->records == saved.get()) diskDirty_ = false;
}

}  // namespace velk
