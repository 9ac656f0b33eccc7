// Plain file input and output for files the program keeps for itself (the
// index cache file): reading in chunks, writing, syncing to stable storage,
// creating folders and replacing one file by another atomically.
//
// Failures are operating-system errors: Status::FromErrno, with the
// operation and path as context ("open /x/index.bin: No such file or
// directory"), so Errno() gives the errno and Code() its kind. Objects are used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/status.h"

namespace velk::fileio {

// A file open for writing. Close() should be called once; a file destroyed
// without it is closed and any error dropped.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all n bytes or fails.
  virtual Status Write(const char* data, size_t n) = 0;
  // Makes the written bytes durable (they survive a power loss).
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
};

// Creates `path`, or empties it if it exists, open for reading and writing,
// with permission `mode` (before the umask) where the platform has them.
Result<std::unique_ptr<WritableFile>> CreateForWriting(const std::string& path, int mode);
// Creates `path` only if nothing is there (not even a link, which is never
// followed): Code() kExists otherwise. With `exactMode` the file gets
// `mode` whatever the umask.
Result<std::unique_ptr<WritableFile>> CreateNew(const std::string& path, int mode, bool exactMode = false);

// A file open for reading; closed when destroyed.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to n bytes; 0 at the end of the file.
  virtual Result<size_t> Read(char* dst, size_t n) = 0;
  // The file's size when it was opened.
  virtual uint64_t Size() const = 0;
};

// Opens a regular file; anything else (a folder, FIFO or device) fails at
// once with EISDIR or EINVAL, without waiting on it.
Result<std::unique_ptr<ReadableFile>> OpenForReading(const std::string& path);

// A ReadableFile over bytes held by the caller (which keeps them alive).
class MemoryReadableFile : public ReadableFile {
 public:
  MemoryReadableFile(const char* data, size_t n) : data_(data), size_(n) {}
  Result<size_t> Read(char* dst, size_t n) override {
    size_t k = n < size_ - pos_ ? n : size_ - pos_;
    if (k > 0) std::memcpy(dst, data_ + pos_, k);
    pos_ += k;
    return k;
  }
  uint64_t Size() const override { return size_; }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Creates folder `dir` and every missing parent with permission `mode`.
// Success when it already exists as a folder.
Status CreateDirs(const std::string& dir, int mode);
// Deletes the file at `path`.
Status RemoveFile(const std::string& path);
// Renames `from` to `to`, replacing any file at `to` in one step: at every
// moment `to` is either the old file or the new one.
Status ReplaceFile(const std::string& from, const std::string& to);
// Makes the entries of folder `dir` (such as a rename in it) durable.
Status SyncDir(const std::string& dir);

// While held, another process's FolderLock on the same folder waits (an
// advisory lock: only programs that ask for it take turns), so that two
// services sharing a data folder save their files one after the other
// instead of writing the same temporary file at once. Where the lock
// cannot be taken it holds nothing; on Windows a file open for writing is
// not shared with a second writer anyway, and it holds nothing either.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What a replacement of `path` must keep of the file the user has there.
struct ExistingFile {
  std::string path;  // a symbolic link's target; `path` itself otherwise
  int mode = -1;     // its permission bits; -1 when there is no file (or no bits)
};
// The file at `path`, followed through links. Fails with the error an
// in-place write would meet (EACCES for a file the program may not write),
// so that a replacement changes nothing an in-place write could not.
Result<ExistingFile> ExistingFileOf(const std::string& path);

}  // namespace velk::fileio
