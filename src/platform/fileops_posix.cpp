#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/fileops.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace velk::fileops {
namespace {

// The system's description alone, as replies quote it; the errno is kept.
Status errnoStatus(int e) { return Status::FromCode(e, std::strerror(e)); }

// A zero byte ends a path for the system calls: a path holding one would act
// on the shorter path before it, so it names no entry at all.
bool hasZeroByte(const std::string& p) { return p.find('\0') != std::string::npos; }

Status taken() { return errnoStatus(EEXIST); }

}  // namespace

// mkdir and link fail when anything is at `to`; rename may then replace only
// the empty folder made for it.
Status RenameNoReplaceCompat(const std::string& from, const std::string& to) {
  if (hasZeroByte(from) || hasZeroByte(to)) return errnoStatus(EINVAL);
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) return errnoStatus(errno);
  if (S_ISDIR(st.st_mode)) {
    if (mkdir(to.c_str(), 0700) != 0) return errnoStatus(errno);  // EEXIST: taken
    if (rename(from.c_str(), to.c_str()) != 0) {
      int e = errno;
      rmdir(to.c_str());
      return errnoStatus(e);
    }
    return Status();
  }
  if (link(from.c_str(), to.c_str()) == 0) {
    if (unlink(from.c_str()) != 0) {
      int e = errno;
      unlink(to.c_str());
      return errnoStatus(e);
    }
    return Status();
  }
  int e = errno;
  if (e == EEXIST) return taken();
  if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS) return errnoStatus(e);
  // No hard links either: check, then rename. Only a name created in the
  // instant between the two could be replaced.
  struct stat dst {};
  if (lstat(to.c_str(), &dst) == 0) return taken();
  if (rename(from.c_str(), to.c_str()) != 0) return errnoStatus(errno);
  return Status();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (hasZeroByte(from) || hasZeroByte(to)) return errnoStatus(EINVAL);
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Status();
  int e = errno;
  Status st = errnoStatus(e);
  if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) {
    // EINVAL is also the answer for moving a folder into itself; the
    // fallback then fails the same way.
    st = RenameNoReplaceCompat(from, to);
    if (st.ok()) return st;
  }
  if (st.Code() != StatusCode::kExists) return st;
  if (!SameEntry(from, to)) return st;
  // Renaming an entry onto itself replaces nothing.
  if (rename(from.c_str(), to.c_str()) != 0) return errnoStatus(errno);
  return Status();
}

bool SameEntry(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (hasZeroByte(a) || hasZeroByte(b)) return false;
  if (lstat(a.c_str(), &sa) != 0 || lstat(b.c_str(), &sb) != 0) return false;
  if (sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino) return false;
  // Hard links are one inode under several names; only another spelling of
  // the same name in the same folder is the same entry.
  std::string ca = path::Clean(a), cb = path::Clean(b);
  const std::string nameA = path::Base(ca), nameB = path::Base(cb);
  if (path::Dir(ca) != path::Dir(cb) || text::ToLower(nameA) != text::ToLower(nameB)) return false;
  if (nameA == nameB) return true;
  // On a file system that tells case apart, "h.txt" and "H.txt" may be two
  // links to one file; rename() between them does nothing and reports
  // success. Another spelling is the same entry only when the folder lists
  // no entry spelt exactly so.
  DIR* dir = opendir(path::Dir(cb).c_str());
  if (!dir) return false;
  bool listed = false;
  while (const dirent* e = readdir(dir))
    if (nameB == e->d_name) {
      listed = true;
      break;
    }
  closedir(dir);
  return !listed;
}

Status RemoveAll(const std::string& p) {
  if (hasZeroByte(p)) return errnoStatus(EINVAL);
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return Status::FromCode(ec.value(), ec.message());
  return Status();
}

Status MakeDir(const std::string& p) {
  if (hasZeroByte(p)) return errnoStatus(EINVAL);
  if (mkdir(p.c_str(), 0755) != 0) return errnoStatus(errno);
  return Status();
}

Status CopyNewFile(const std::string& src, const std::string& dst) {
  if (hasZeroByte(src) || hasZeroByte(dst)) return errnoStatus(EINVAL);
  // Non-blocking, so that a named pipe cannot hold the request; only regular
  // files are copied (a device could be read for ever).
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return errnoStatus(errno);
  struct stat st {};
  if (fstat(in, &st) != 0) {
    int e = errno;
    close(in);
    return errnoStatus(e);
  }
  if (!S_ISREG(st.st_mode)) {
    close(in);
    return S_ISDIR(st.st_mode) ? errnoStatus(EISDIR)
                               : Status::Error(StatusCode::kInvalidArgument, "not a regular file");
  }
  fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK);
  // Never more open than the source: a private file (a key, a password
  // store) must not come out readable by every user.
  const mode_t mode = 0666 & st.st_mode;
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    int e = errno;
    close(in);
    return errnoStatus(e);  // EEXIST: taken
  }
  std::vector<char> buf(256 * 1024);
  int err = 0;
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  // A failed close can be the first sign of a failed write (network file
  // systems, a full disk), so it counts.
  if (close(out) != 0 && err == 0) err = errno;
  close(in);
  if (err) {
    unlink(dst.c_str());  // ours: created above with O_EXCL
    return errnoStatus(err);
  }
  return Status();
}

Result<EntryInfo> Lstat(const std::string& p) {
  struct stat st {};
  if (hasZeroByte(p)) return Status::FromErrno(EINVAL, "lstat " + p);
  if (lstat(p.c_str(), &st) != 0) return Status::FromErrno(errno, "lstat " + p);
  EntryInfo info;
  info.isDir = S_ISDIR(st.st_mode);
  info.isLink = S_ISLNK(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  info.modifiedAt = static_cast<int64_t>(st.st_mtim.tv_sec);
  return info;
}

}  // namespace velk::fileops
#endif
