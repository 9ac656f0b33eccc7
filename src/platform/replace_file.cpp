#include "platform/replace_file.h"

#include <atomic>
#include <cstdio>
#include <random>

#include "platform/paths.h"

namespace velk::fileio {
namespace {

// A name of its own beside `path` for each write, hidden (a leading dot),
// so that readers listing the folder for names like the file's pass it by.
std::string freshTempPath(const std::string& path) {
  static std::atomic<uint64_t> writes{0};
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".tmp-%08x-%llu", static_cast<unsigned>(std::random_device{}()),
                static_cast<unsigned long long>(writes++));
  return path::Join(path::Dir(path), "." + path::Base(path) + suffix);
}

}  // namespace

Result<std::unique_ptr<ReplacingFile>> ReplacingFile::Create(const std::string& given,
                                                             ReplaceOptions options) {
  const bool fixedName = !options.tempPath.empty();
  // Emptying a file someone else made would keep its permissions.
  if (fixedName && (options.exactMode || options.keepExisting))
    return Status::InvalidArgument("replace " + given + ": an exact mode needs a fresh temporary name");
  std::string path = given;
  if (options.keepExisting) {
    Result<ExistingFile> existing = ExistingFileOf(given);
    if (!existing.ok()) return existing.status();
    path = existing->path;
    if (existing->mode >= 0) {
      options.mode = existing->mode;
      options.exactMode = true;
    }
  }
  std::string tempPath = fixedName ? options.tempPath : freshTempPath(path);
  Result<std::unique_ptr<WritableFile>> created = Status();
  if (options.createTemp) {
    created = options.createTemp(tempPath, options.mode);
  } else if (fixedName) {
    created = CreateForWriting(tempPath, options.mode);
  } else {
    created = CreateNew(tempPath, options.mode, options.exactMode);
  }
  if (!created.ok()) return created.status();
  return std::unique_ptr<ReplacingFile>(
      new ReplacingFile(std::move(path), std::move(tempPath), std::move(options), std::move(*created)));
}

ReplacingFile::ReplacingFile(std::string path, std::string tempPath, ReplaceOptions options,
                             std::unique_ptr<WritableFile> file)
    : path_(std::move(path)),
      tempPath_(std::move(tempPath)),
      options_(std::move(options)),
      file_(std::move(file)) {}

ReplacingFile::~ReplacingFile() {
  if (!done_) discard();
}

// The failure that got us here is what the caller reports; these errors
// are dropped.
void ReplacingFile::discard() {
  if (file_) (void)file_->Close();
  file_.reset();
  (void)RemoveFile(tempPath_);
  done_ = true;
}

Status ReplacingFile::Write(const char* data, size_t n) {
  if (!file_) return Status::Error(StatusCode::kInvalidArgument, "write " + tempPath_ + ": file closed");
  synced_ = false;
  return file_->Write(data, n);
}

Status ReplacingFile::Sync() {
  if (!file_) return Status::Error(StatusCode::kInvalidArgument, "sync " + tempPath_ + ": file closed");
  Status s = file_->Sync();
  synced_ = s.ok();
  return s;
}

Status ReplacingFile::Close() {
  if (!file_) return Status();
  Status s = synced_ ? Status() : Sync();
  Status closed = file_->Close();
  file_.reset();
  return s.ok() ? closed : s;
}

Status ReplacingFile::Commit() {
  if (done_) return Status::Error(StatusCode::kInvalidArgument, "replace " + path_ + ": already finished");
  // The bytes must be on disk before the rename makes them the file (Close
  // syncs them if the caller has not).
  Status s = Close();
  if (!s.ok()) {
    discard();
    return s;
  }
  s = options_.rename ? options_.rename(tempPath_, path_) : ReplaceFile(tempPath_, path_);
  if (!s.ok()) {
    if (options_.keepTempOnFailedRename) {
      done_ = true;
    } else {
      discard();
    }
    return s;
  }
  done_ = true;
  const std::string dir = path::Dir(path_);
  (void)(options_.syncDir ? options_.syncDir(dir) : SyncDir(dir));
  return Status();
}

Status ReplaceFileContents(const std::string& path, std::string_view data, ReplaceOptions options) {
  Result<std::unique_ptr<ReplacingFile>> file = ReplacingFile::Create(path, std::move(options));
  if (!file.ok()) return file.status();
  if (Status s = (*file)->Write(data.data(), data.size()); !s.ok()) return s;
  return (*file)->Commit();
}

}  // namespace velk::fileio
