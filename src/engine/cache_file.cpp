#include "engine/cache_file.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/cache_codec.h"
#include "platform/paths.h"
#include "platform/replace_file.h"

namespace velk {
namespace {

constexpr int kDirMode = 0755;
constexpr int kFileMode = 0666;

// The records in table order: the order they were added in, folder by
// folder for a scan or a load, so the file keeps each folder's entries
// together, which lets a load reuse each folder's shared text from one
// record to the next.
std::vector<const FileRecord*> tableOrder(const RecordList& records) {
  std::vector<const FileRecord*> order;
  order.reserve(records.size());
  for (const RecordRef& r : records) order.push_back(r.get());
  return order;
}

// Builds records as the decoder hands them over. Nothing reaches the index
// until the whole stream has decoded.
class RecordBuilder : public cachefile::RecordSink {
 public:
  explicit RecordBuilder(uint64_t fileSize) : fileSize_(fileSize) {}

  void OnCount(uint64_t count) override {
    // A record with a path takes at least four bytes; a false count can
    // therefore reserve no more than the file could fill.
    records.reserve(static_cast<size_t>(std::min<uint64_t>(count, fileSize_ / 4)));
  }
  bool WantsNameAndExt() const override { return false; }  // derived from the path
  void OnRecord(const cachefile::StoredRecord& r) override {
    if (r.path.empty()) return;  // no key to store it under
    records.push_back(NewFileRecord(r.path, r.size, r.createdAt, r.modifiedAt, r.isDir, r.isNetwork));
  }

  RecordList records;

 private:
  uint64_t fileSize_;
};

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
  // save empties and reuses it. Saves never overlap (the save lock).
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
  if (Status s = encoder.Encode(tableOrder(*saved)); !s.ok())
    return Status::Wrap("failed to encode index: ", s);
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

  RecordBuilder builder(file->Size());
  if (Status s = cachefile::Decode(*file, builder); !s.ok())
    return Status::Wrap("failed to decode index: ", s);
  file.reset();

  return static_cast<int64_t>(index.MergeLoaded(std::move(builder.records)));
}

}  // namespace velk
