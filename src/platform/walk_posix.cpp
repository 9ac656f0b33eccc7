#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/walk.h"

namespace velk::fswalk {
namespace {

// The C library's text with a lower-case first letter, as errors read here.
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error makeError(const char* op, std::string_view what, int e) {
  Error err;
  err.failed = true;
  err.accessDenied = e == EACCES || e == EPERM;
  err.message = std::string(op) + (what.empty() ? "" : " ") + std::string(what) + ": " + errnoText(e);
  return err;
}

#ifdef STATX_BTIME
// statx, where it exists, also tells the birth time. Only the fields Info
// keeps are asked for (the device comes with every answer), which spares
// network file systems the rest.
constexpr unsigned kStatxFields = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME;

bool statAt(int dirFd, const char* name, bool followLinks, Info& out) {
  struct statx sx;
  int flags = AT_STATX_SYNC_AS_STAT | (followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
  if (::statx(dirFd, name, flags, kStatxFields, &sx) != 0) return false;
  out.isDir = S_ISDIR(sx.stx_mode);
  out.isLink = S_ISLNK(sx.stx_mode);
  out.size = static_cast<int64_t>(sx.stx_size);
  out.mtime = static_cast<int64_t>(sx.stx_mtime.tv_sec);
  out.mtimeNs = sx.stx_mtime.tv_nsec;
  out.btime = (sx.stx_mask & STATX_BTIME) ? static_cast<int64_t>(sx.stx_btime.tv_sec) : 0;
  out.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  return true;
}
#else
bool statAt(int dirFd, const char* name, bool followLinks, Info& out) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return false;
  out.isDir = S_ISDIR(st.st_mode);
  out.isLink = S_ISLNK(st.st_mode);
  out.size = static_cast<int64_t>(st.st_size);
  out.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  out.mtimeNs = st.st_mtim.tv_nsec;
  out.dev = static_cast<uint64_t>(st.st_dev);
  return true;
}
#endif

EntryKind kindOf(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryKind::kDir;
    case DT_LNK:
      return EntryKind::kLink;
    case DT_UNKNOWN:
      return EntryKind::kUnknown;
    default:
      return EntryKind::kOther;
  }
}

// Large enough that a folder of a few thousand entries is read in a handful
// of system calls; one per thread, reused.
constexpr size_t kListBufferBytes = 64 * 1024;

}  // namespace

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Folder Folder::Open(const std::string& path, Error* err) {
  // The system would read the path only up to a NUL, and so open another folder.
  int fd =
      path.find('\0') == std::string::npos ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (fd < 0) {
    *err = makeError("open", path, path.find('\0') == std::string::npos ? errno : EINVAL);
    return Folder();
  }
  *err = Error();
  return Folder(fd);
}

Folder Folder::OpenChild(const char* name, Error* err) const {
  int fd = ::openat(fd_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *err = makeError("open", name, errno);
    return Folder();
  }
  *err = Error();
  return Folder(fd);
}

Error Folder::ReadAll(Listing& out) const {
  thread_local std::unique_ptr<char[]> buf(new char[kListBufferBytes]);
  for (;;) {
    ssize_t n = ::getdents64(fd_, buf.get(), kListBufferBytes);
    if (n == 0) return Error();
    if (n < 0) {
      if (errno == EINTR) continue;
      return makeError("readdirent", "", errno);
    }
    for (ssize_t pos = 0; pos < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf.get() + pos);
      pos += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      out.Add(name, kindOf(d->d_type));
    }
  }
}

bool Folder::StatChild(const char* name, Info& out) const { return statAt(fd_, name, false, out); }

Status StatPath(const std::string& path, bool followLinks, Info& out) {
  // A NUL would end the path early: the system would look at another entry.
  const bool hasNul = path.find('\0') != std::string::npos;
  if (hasNul || !statAt(AT_FDCWD, path.c_str(), followLinks, out)) {
    int e = hasNul ? EINVAL : errno;
    return Status::FromCode(e, std::string(followLinks ? "stat " : "lstat ") + path + ": " + errnoText(e));
  }
  return Status();
}

}  // namespace velk::fswalk
