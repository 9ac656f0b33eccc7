#include "engine/cache_file.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/cache_codec.h"
#include "engine/work_queue.h"
#include "platform/paths.h"
#include "platform/replace_file.h"

namespace velk {
namespace {

constexpr int kDirMode = 0755;
// The file names every entry beneath the root, those in folders only the
// user may list included: only the user may read it.
constexpr int kFileMode = 0600;

// Decoded records on their way from the decoding thread to the building
// one: the paths back to back and each record's other fields.
struct DecodedBatch {
  struct Item {
    size_t pathEnd;    // in paths
    uint32_t nameLen;  // of the path's last element (SplitRecordPath)
    bool sameDir;      // the folder text of the record before, and a plain name
    bool isDir, isNetwork;
    int64_t size, createdAt, modifiedAt;
  };
  std::string paths;
  std::vector<Item> items;
};
using BatchPtr = std::unique_ptr<DecodedBatch>;
// Whether the builder takes records in the folder of the one before as the
// decoder split them. Not on Windows, where a path's own spelling (two
// leading separators) also says whether it lies on the network.
#ifdef _WIN32
constexpr bool kSplitAhead = false;
#else
constexpr bool kSplitAhead = true;
#endif
constexpr size_t kBatchRecords = 4096;
// A batch's arrays are made at least this large, the size from which the C
// library maps blocks of their own (memory::ReturnLargeBlocksToSystem), so
// that when freed they go back to the system instead of staying resident in
// a thread's heap. Only the part a batch fills is ever touched.
constexpr size_t kOwnBlockBytes = 256 * 1024;

// Emptied buffers handed back for another batch: the decoder's batches
// and the builder's record lists, each made once per load rather than once
// per batch.
template <typename T>
class Spares {
 public:
  // A spare one, or an empty T when none is left.
  T Take() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (spare_.empty()) return T();
    T b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  void Give(T b) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    spare_.push_back(std::move(b));
  }

 private:
  Mutex mu_;
  std::vector<T> spare_ GUARDED_BY(mu_);
};
using SpareBatches = Spares<BatchPtr>;

// Runs on the decoding thread: gathers records into batches and hands them
// on, reusing batches the builder gives back.
class BatchSink : public cachefile::RecordSink {
 public:
  BatchSink(BoundedQueue<BatchPtr>& filled, SpareBatches& spare) : filled_(filled), spare_(spare) {}

  void OnCount(uint64_t count) override { count_.store(count, std::memory_order_relaxed); }
  bool WantsNameAndExt() const override { return false; }  // derived from the path
  void OnRecord(const cachefile::StoredRecord& r) override {
    if (r.path.empty()) return;  // no key to store it under
    if (!batch_) {
      batch_ = spare_.Take();
      if (!batch_) {
        batch_ = std::make_unique<DecodedBatch>();
        batch_->items.reserve(std::max(kBatchRecords, kOwnBlockBytes / sizeof(DecodedBatch::Item) + 1));
        batch_->paths.reserve(kOwnBlockBytes);
      }
    }
    // The path is split here, on the decoding thread, so that the builder
    // can give a record in the folder of the one before that folder at once.
    const PathSplit split = SplitRecordPath(r.path);
    const bool sameDir = split.hasDir && lastHasDir_ && split.dir == lastDir_ && split.name != "..";
    if (!sameDir) {
      lastHasDir_ = split.hasDir;
      lastDir_.assign(split.dir);
    }
    batch_->paths.append(r.path);
    batch_->items.push_back({batch_->paths.size(), static_cast<uint32_t>(split.name.size()), sameDir, r.isDir,
                             r.isNetwork, r.size, r.createdAt, r.modifiedAt});
    if (batch_->items.size() == kBatchRecords) filled_.Push(std::move(batch_));
  }
  // Hands on the last, partly filled batch and closes the queue.
  void Finish() {
    if (batch_) filled_.Push(std::move(batch_));
    filled_.Close();
  }
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  BoundedQueue<BatchPtr>& filled_;
  SpareBatches& spare_;
  BatchPtr batch_;
  std::atomic<uint64_t> count_{0};
  bool lastHasDir_ = false;  // the folder text of the last record handed on
  std::string lastDir_;
};

// Loads `file` into `table` in three stages that overlap: one thread
// decodes, this one builds the records, and a third stores them in the
// table, so a load keeps two cores busy. Nothing reaches the index until
// the whole stream has decoded: on an error `table` is to be dropped.
Status loadRecords(fileio::ReadableFile& file, RecordTable& table) {
  constexpr size_t kBatchesAhead = 4;
  BoundedQueue<BatchPtr> filled(kBatchesAhead);
  SpareBatches spare;
  BatchSink sink(filled, spare);
  Status decoded;
  std::thread decoder([&] {
    decoded = cachefile::Decode(file, sink);
    sink.Finish();
  });

  BoundedQueue<RecordList> built(kBatchesAhead);
  Spares<RecordList> spareLists;
  size_t expected = 0;  // set before the first batch is handed over
  std::thread storer([&] {
    bool begun = false;
    while (std::optional<RecordList> records = built.Pop()) {
      if (!begun) table.BeginBulk(expected);
      begun = true;
      table.PutBulk(*records);
      records->clear();  // PutBulk took every reference
      spareLists.Give(std::move(*records));
    }
    if (begun) table.EndBulk();
  });

  RefPtr<const DirNode> dir;  // the folder of the record built last
  bool dirIsText = false;     // and its text is that record's folder text
  bool first = true;
  while (std::optional<BatchPtr> batch = filled.Pop()) {
    if (first) {
      // The count precedes the first record. A record with a path takes at
      // least four bytes, so a false count reserves no more than the file
      // could fill.
      expected = static_cast<size_t>(std::min<uint64_t>(sink.Count(), file.Size() / 4));
      first = false;
    }
    DecodedBatch& b = **batch;
    RecordList records = spareLists.Take();
    records.reserve(std::max(kBatchRecords, kOwnBlockBytes / sizeof(RecordRef)));
    size_t start = 0;
    for (const DecodedBatch::Item& it : b.items) {
      const std::string_view path = std::string_view(b.paths).substr(start, it.pathEnd - start);
      start = it.pathEnd;
      if (kSplitAhead && it.sameDir && dirIsText) {
        // What NewFileRecord gives for a clean folder text and a plain name.
        records.push_back(NewFileRecordInDir(dir.get(), path.substr(path.size() - it.nameLen), it.size,
                                             it.createdAt, it.modifiedAt, it.isDir, it.isNetwork));
        continue;
      }
      records.push_back(NewFileRecord(path, it.size, it.createdAt, it.modifiedAt, it.isDir, it.isNetwork));
      // The record's folder serves the records after it that share its
      // folder text, when that text is the folder's own (already clean).
      dir = RefPtr<const DirNode>(records.back()->Dir());
      const size_t dirLen = path.size() - it.nameLen;
      dirIsText = dir && dirLen > 0 && dir->PathEquals(path.substr(0, dirLen - 1));
    }
    b.paths.clear();
    b.items.clear();
    spare.Give(std::move(*batch));
    built.Push(std::move(records));
  }
  built.Close();
  storer.join();
  decoder.join();
  return decoded;
}

}  // namespace

Status SaveToFile(Index& index, const std::string& path) { return SaveToFile(index, path, SaveFileOps()); }

Status SaveToFile(Index& index, const std::string& path, const SaveFileOps& ops) {
  // The save lock covers the snapshot too: a save that waited behind
  // another must not write an older copy over the newer file.
  MutexLock saveLock(index.SaveMutex());
  // Records never change once in the index, so holding the snapshot's
  // references is as good as copying their fields.
  const Snapshot saved = index.GetSlice();

  const std::string dir = path::Dir(path);
  if (Status s = fileio::CreateDirs(dir, kDirMode); !s.ok())
    return Status::Wrap("failed to create cache directory: ", s);

  // A fixed temporary name: a save killed part way leaves it, and the next
  // save empties and reuses it. Saves never overlap: not in this process
  // (the save lock), nor with another service saving to the same folder.
  const fileio::FolderLock otherServices(dir);
  fileio::ReplaceOptions options;
  options.mode = kFileMode;
  options.tempPath = path + ".tmp";
  options.keepTempOnFailedRename = true;
  options.createTemp = ops.createTemp;
  options.rename = ops.replace;
  Result<std::unique_ptr<fileio::ReplacingFile>> created = fileio::ReplacingFile::Create(path, options);
  if (!created.ok()) return Status::Wrap("failed to create temp index file: ", created.status());
  // Destroyed on a failure below, the temporary file is closed and deleted.
  fileio::ReplacingFile& file = **created;

  cachefile::Encoder encoder(file);
  // The snapshot lists the records in table order: the order they were
  // added in, folder by folder for a scan or a load, so the file keeps each
  // folder's entries together, which lets a load reuse each folder's shared
  // text from one record to the next.
  if (Status s = encoder.Encode(*saved); !s.ok()) return Status::Wrap("failed to encode index: ", s);
  Status flushed = encoder.Flush();
  // The bytes must be on disk before the rename makes them the cache file.
  if (flushed.ok()) flushed = file.Sync();
  if (!flushed.ok()) return Status::Wrap("failed to flush buffer: ", flushed);
  if (Status s = file.Close(); !s.ok()) return Status::Wrap("failed to close file: ", s);
  // One step from the old complete file to the new one, then the folder
  // synced so the rename lasts.
  if (Status s = file.Commit(); !s.ok()) return s;

  index.MarkSavedAsOf(saved);
  return Status();
}

Result<int64_t> LoadFromFile(Index& index, const std::string& path) {
  Result<std::unique_ptr<fileio::ReadableFile>> opened = fileio::OpenForReading(path);
  if (!opened.ok()) return opened.status();
  std::unique_ptr<fileio::ReadableFile> file = std::move(*opened);

  RecordTable loaded;
  if (Status s = loadRecords(*file, loaded); !s.ok()) return Status::Wrap("failed to decode index: ", s);
  file.reset();

  return static_cast<int64_t>(index.MergeLoaded(std::move(loaded)));
}

}  // namespace velk
