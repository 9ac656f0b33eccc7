/*
 * Implements the file_io interface with raw POSIX descriptors. Each opening function retries on
 * EINTR and sets O_CLOEXEC. On success it hands the descriptor to PosixWritableFile or
 * PosixReadableFile, which then own it and close it. Every failure is reported through
 * Status::FromErrno with the operation and path. FolderLock and the other path helpers work by
 * path alone and keep no state between calls.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/file_io.h"
#include "platform/paths.h"

namespace velk::fileio {
namespace {

class PosixWritableFile : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // After Close has run, fd_ is -1, so a closed file is not closed twice here.
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Write(const char* data, size_t n) override {
    // write may take fewer bytes than asked; the loop advances past what was written until all n
    // are done.
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Status::FromErrno(errno, "write " + path_);
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return Status();
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return Status::FromErrno(errno, "sync " + path_);
    return Status();
  }

  Status Close() override {
    // fd_ is cleared before close so that the destructor never closes a descriptor number the
    // system may already have handed out again.
    int fd = fd_;
    fd_ = -1;
    // The descriptor is released even when close reports an error; never retry.
    if (::close(fd) != 0 && errno != EINTR) return Status::FromErrno(errno, "close " + path_);
    return Status();
  }

 private:
  int fd_;
  std::string path_;
};

class PosixReadableFile : public ReadableFile {
 public:
  PosixReadableFile(int fd, std::string path, uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  ~PosixReadableFile() override { ::close(fd_); }

  // A single read that may return fewer than n bytes; only EINTR is retried.
  Result<size_t> Read(char* dst, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, dst, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return Status::FromErrno(errno, "read " + path_);
    }
  }
  uint64_t Size() const override { return size_; }

 private:
  int fd_;
  std::string path_;
  uint64_t size_;
};

}  // namespace

Result<std::unique_ptr<WritableFile>> CreateForWriting(const std::string& path, int mode) {
  int fd;
  do {
    // O_TRUNC empties an existing file; a link at `path` is followed.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Status::FromErrno(errno, "open " + path);
  return std::unique_ptr<WritableFile>(new PosixWritableFile(fd, path));
}

Result<std::unique_ptr<WritableFile>> CreateNew(const std::string& path, int mode, bool exactMode) {
  int fd;
  do {
    // O_EXCL with O_CREAT never follows a link at `path`.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Status::FromErrno(errno, "open " + path);
  // The umask can only take bits away; this puts them back.
  if (exactMode && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    // The errno is captured before close and unlink can change it. The file just created is
    // removed, so a failed call leaves nothing behind.
    Status err = Status::FromErrno(errno, "chmod " + path);
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  return std::unique_ptr<WritableFile>(new PosixWritableFile(fd, path));
}

Result<std::unique_ptr<ReadableFile>> OpenForReading(const std::string& path) {
  int fd;
  do {
    // Not blocking: opening a FIFO would otherwise wait for a writer.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Status::FromErrno(errno, "open " + path);
  struct stat st;
  // fstat on the descriptor checks the file actually opened, whatever happens to the path
  // afterwards.
  if (::fstat(fd, &st) != 0) {
    Status err = Status::FromErrno(errno, "stat " + path);
    ::close(fd);
    return err;
  }
  // Only a regular file holds what was saved: a FIFO or device would block
  // or never end.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::FromErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "read " + path);
  }
  // Blocking mode is restored once the type is known, so later reads behave normally.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    Status err = Status::FromErrno(errno, "open " + path);
    ::close(fd);
    return err;
  }
  // The size is taken once, so Size() does not follow later growth of the file.
  return std::unique_ptr<ReadableFile>(new PosixReadableFile(fd, path, static_cast<uint64_t>(st.st_size)));
}

// Parents are made first by recursion. For "/a/b/c" with only "/" present, the calls reach "/",
// which exists, and then make "/a", "/a/b" and "/a/b/c" in that order. A relative path stops at
// ".".
Status CreateDirs(const std::string& dir, int mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return Status::FromErrno(ENOTDIR, "mkdir " + dir);
  }
  std::string parent = path::Dir(dir);
  if (parent != dir && parent != ".") {
    if (Status s = CreateDirs(parent, mode); !s.ok()) return s;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Made meanwhile by someone else: fine if it is a folder.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status();
    return Status::FromErrno(err, "mkdir " + dir);
  }
  return Status();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Status::FromErrno(errno, "remove " + path);
  return Status();
}

Status ReplaceFile(const std::string& from, const std::string& to) {
  // rename replaces `to` in one step within one file system; it fails across file systems.
  if (::rename(from.c_str(), to.c_str()) != 0) return Status::FromErrno(errno, "rename " + from + " " + to);
  return Status();
}

// Any failure leaves fd_ at -1, so Held() is false and nothing is locked. LOCK_EX waits until
// another holder lets go.
FolderLock::FolderLock(const std::string& dir) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  int r;
  do {
    r = ::flock(fd_, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing lets go of the lock
}

Result<ExistingFile> ExistingFileOf(const std::string& path) {
  ExistingFile out{path, -1};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Nothing there: a new file. A link to nothing yet: a write in place
    // would make its target, so that is where the file goes.
    char target[4096];
    // readlink writes no terminating zero, so its length n is used. A result that fills the whole
    // buffer may be cut short and is ignored. A relative target is taken from the link's own
    // folder: "/d/s" pointing to "s.real" gives "/d" joined with "s.real".
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) < sizeof target) {
      const std::string to(target, static_cast<size_t>(n));
      out.path = path::IsAbs(to) ? to : path::Join(path::Dir(path), to);
    }
    return out;
  }
  // If realpath fails, the path stays as given.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    out.path = real;
    std::free(real);
  }
  // The error names the path the caller gave, not the resolved one.
  if (::access(out.path.c_str(), W_OK) != 0) return Status::FromErrno(errno, "open " + path);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  out.mode = static_cast<int>(st.st_mode & 07777);
  return out;
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::FromErrno(errno, "open " + dir);
  // The folder descriptor is closed on both outcomes; only an fsync error is reported.
  Status s;
  if (::fsync(fd) != 0) s = Status::FromErrno(errno, "sync " + dir);
  ::close(fd);
  return s;
}

}  // namespace velk::fileio
