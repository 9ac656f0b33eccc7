#include "engine/cache_file.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/cache_codec.h"
#include "platform/paths.h"

namespace velk {
namespace {

constexpr int kDirMode = 0755;
constexpr int kFileMode = 0666;

// Closes and deletes an unfinished temporary file; the failure that got us
// here is what the caller reports, so these errors are dropped.
void discardTemp(fileio::WritableFile* file, const std::string& tmpPath) {
  if (file) (void)file->Close();
  (void)fileio::RemoveFile(tmpPath);
}

// The records in the order they lie in memory. That is roughly the order
// they were made in, folder by folder, so the walks of the encoder read
// memory mostly forwards instead of hopping at random as the table's order
// does, and the file keeps each folder's entries together, which lets a load
// reuse each folder's shared text from one record to the next.
std::vector<const FileRecord*> inMemoryOrder(const RecordList& records) {
  std::vector<const FileRecord*> order;
  order.reserve(records.size());
  for (const RecordRef& r : records) order.push_back(r.get());
  std::sort(order.begin(), order.end(), std::less<const FileRecord*>());
  return order;
}

// Builds records as the decoder hands them over, on a second thread while
// the decoder reads on (building, not decoding, is most of a load's work),
// with the decoding thread lending a hand whenever batches queue up and once
// the stream has ended. Nothing reaches the index until the whole stream has
// decoded; batches keep the file's order, so a later duplicate still wins.
class RecordBuilder : public cachefile::RecordSink {
 public:
  RecordBuilder() : worker_([this] { work(); }) {}
  ~RecordBuilder() { stop(); }

  void OnRecord(const cachefile::StoredRecord& r) override {
    if (r.path.empty()) return;  // no key to store it under
    if (!open_) {
      batches_.push_back(std::make_unique<Batch>());
      open_ = batches_.back().get();
      open_->items.reserve(kBatchRecords);
    }
    open_->items.push_back(
        Item{open_->paths.size(), r.path.size(), r.size, r.createdAt, r.modifiedAt, r.isDir, r.isNetwork});
    open_->paths += r.path;
    if (open_->items.size() == kBatchRecords) submit();
  }

  // After the whole stream decoded: every record, in file order.
  RecordList Finish() {
    if (open_) submit();
    while (Batch* b = take(false)) build(*b);
    stop();
    size_t n = 0;
    for (const auto& b : batches_) n += b->built.size();
    RecordList all;
    all.reserve(n);
    for (const auto& b : batches_)
      for (RecordRef& r : b->built) all.push_back(std::move(r));
    return all;
  }

 private:
  static constexpr size_t kBatchRecords = 4096;
  // Past this many waiting batches the decoding thread builds one itself,
  // which bounds the memory held by decoded but unbuilt batches.
  static constexpr size_t kMaxWaiting = 4;

  struct Item {
    size_t pathAt, pathLen;
    int64_t size, createdAt, modifiedAt;
    bool isDir, isNetwork;
  };
  struct Batch {
    std::string paths;  // the batch's paths, one after another
    std::vector<Item> items;
    RecordList built;
  };

  static void build(Batch& b) {
    b.built.reserve(b.items.size());
    for (const Item& it : b.items)
      b.built.push_back(NewFileRecord(std::string_view(b.paths).substr(it.pathAt, it.pathLen), it.size,
                                      it.createdAt, it.modifiedAt, it.isDir, it.isNetwork));
    b.items = {};
    b.paths = {};
  }

  void submit() {
    Batch* b = open_;
    open_ = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      waiting_.push_back(b);
      if (waiting_.size() <= kMaxWaiting) {
        cv_.notify_one();
        return;
      }
    }
    if (Batch* mine = take(false)) build(*mine);
  }

  // The oldest waiting batch; null when none waits (and, with `wait`, once
  // the builder stops).
  Batch* take(bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (wait) cv_.wait(lock, [&] { return !waiting_.empty() || stopping_; });
    if (waiting_.empty()) return nullptr;
    Batch* b = waiting_.front();
    waiting_.pop_front();
    return b;
  }

  void work() {
    while (Batch* b = take(true)) build(*b);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      waiting_.clear();  // after a failed decode nothing more is wanted
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  std::vector<std::unique_ptr<Batch>> batches_;  // decoding thread only
  Batch* open_ = nullptr;                        // decoding thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch*> waiting_;  // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  std::thread worker_;          // last: starts once the rest is built
};

}  // namespace

Status SaveToFile(Index& index, const std::string& path) { return SaveToFile(index, path, SaveFileOps()); }

Status SaveToFile(Index& index, const std::string& path, const SaveFileOps& ops) {
  // The save lock covers the snapshot too: a save that waited behind
  // another must not write an older copy over the newer file.
  std::lock_guard<std::mutex> saveLock(index.SaveMutex());
  // Records never change once in the index, so holding the snapshot's
  // references is as good as copying their fields.
  const Snapshot saved = index.GetSlice();

  const std::string dir = path::Dir(path);
  if (Status s = fileio::CreateDirs(dir, kDirMode); !s.ok())
    return Status::Wrap("failed to create cache directory: ", s);

  const std::string tmpPath = path + ".tmp";
  Result<std::unique_ptr<fileio::WritableFile>> created = ops.createTemp(tmpPath, kFileMode);
  if (!created.ok()) return Status::Wrap("failed to create temp index file: ", created.status());
  std::unique_ptr<fileio::WritableFile> file = std::move(*created);

  cachefile::Encoder encoder(*file);
  if (Status s = encoder.Encode(inMemoryOrder(*saved)); !s.ok()) {
    discardTemp(file.get(), tmpPath);
    return Status::Wrap("failed to encode index: ", s);
  }
  Status flushed = encoder.Flush();
  // The bytes must be on disk before the rename makes them the cache file.
  if (flushed.ok()) flushed = file->Sync();
  if (!flushed.ok()) {
    discardTemp(file.get(), tmpPath);
    return Status::Wrap("failed to flush buffer: ", flushed);
  }
  if (Status s = file->Close(); !s.ok()) {
    discardTemp(nullptr, tmpPath);
    return Status::Wrap("failed to close file: ", s);
  }
  file.reset();

  // One step from the old complete file to the new one.
  if (Status s = ops.replace(tmpPath, path); !s.ok()) return s;
  (void)fileio::SyncDir(dir);  // the rename is done either way; this makes it durable

  index.MarkSavedAsOf(saved);
  return Status();
}

Result<int64_t> LoadFromFile(Index& index, const std::string& path) {
  Result<std::unique_ptr<fileio::ReadableFile>> opened = fileio::OpenForReading(path);
  if (!opened.ok()) return opened.status();
  std::unique_ptr<fileio::ReadableFile> file = std::move(*opened);

  RecordBuilder builder;
  if (Status s = cachefile::Decode(*file, builder); !s.ok())
    return Status::Wrap("failed to decode index: ", s);
  file.reset();
  RecordList records = builder.Finish();

  return static_cast<int64_t>(index.MergeLoaded(std::move(records)));
}

}  // namespace velk
