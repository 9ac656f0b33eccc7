/*
 * POSIX side of the runtime folder: it picks the folder from XDG_RUNTIME_DIR or the data folder's
 * "run", tests whether a process lives with signal 0, reads the wall clock, and decides trust. A
 * folder or file is trusted only when owned by the effective user with no group or other
 * permission bits. Files are opened without following links, and checked with fstat on the same
 * descriptor that is then read.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/env.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/runtime_file.h"

namespace velk::runtime {
namespace {

// Mode bits others could use to read, plant or replace a file.
constexpr mode_t kOpenToOthers = S_IRWXG | S_IRWXO;

std::string modeText(mode_t mode) {
  char buf[8];
  // Only the permission bits are shown as four octal digits, e.g. a directory mode of 040755
  // prints "0755".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Why `st` (of `what`) must not be trusted, or "" when it is private.
std::string whyNotPrivate(const struct stat& st, const std::string& what) {
  // Compared with the effective uid, the identity the checks and file accesses of this process run
  // under.
  if (st.st_uid != geteuid())
    return what + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (st.st_mode & kOpenToOthers) return what + " is open to other users (mode " + modeText(st.st_mode) + ")";
  return "";
}

}  // namespace

Result<std::string> Dir() {
  std::string xdg = env::Get("XDG_RUNTIME_DIR");
  // A relative XDG_RUNTIME_DIR is ignored and the data folder used instead.
  if (!xdg.empty() && path::IsAbs(xdg)) return path::Join(xdg, "velksearch");
  std::string data = env::DataFilePath("run");
  if (!path::IsAbs(data))
    return Status::Error("no runtime folder: neither XDG_RUNTIME_DIR nor a home folder is set");
  return data;
}

int64_t CurrentPid() { return static_cast<int64_t>(getpid()); }

bool ProcessAlive(int64_t pid) {
  // Values outside the positive pid_t range are refused rather than narrowed, which could name
  // another process.
  if (pid <= 0 || pid > 0x7fffffff) return false;
  // EPERM: it runs, under another user.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Status EnsurePrivateDir(const std::string& dir, bool create) {
  if (create) {
    // Only the last element is ours to make private; its parents are
    // whatever the system (or the data folder) made them.
    std::string parent = path::Dir(dir);
    // Only the parent is created through CreateDirs; the last element is made by mkdir below with
    // 0700.
    if (Status s = fileio::CreateDirs(parent, 0700); !s.ok()) return s;
    // An existing entry is accepted here; the lstat checks below then decide whether it may be
    // used.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Status::FromErrno(errno, "mkdir " + dir);
  }
  struct stat st {};
  // lstat does not follow a link, so a symbolic link at the folder's name fails the directory
  // test.
  if (lstat(dir.c_str(), &st) != 0) return Status::FromErrno(errno, "runtime folder " + dir);
  if (!S_ISDIR(st.st_mode)) return Status::FromErrno(ENOTDIR, "runtime folder " + dir + " is not a folder");
  std::string why = whyNotPrivate(st, "runtime folder " + dir);
  if (!why.empty()) return Status::FromErrno(EACCES, why);
  return Status();
}

Result<std::string> ReadPrivateFile(const std::string& file) {
  int fd;
  do {
    // O_NOFOLLOW turns a link into ELOOP, and O_NONBLOCK keeps opening a FIFO from blocking when
    // nothing writes to it.
    fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return Status::FromErrno(ELOOP, "runtime file " + file + " is a symbolic link");
    return Status::FromErrno(errno, "runtime file " + file);
  }
  struct stat st {};
  std::string why;
  if (fstat(fd, &st) != 0) {
    why = "runtime file " + file + " cannot be examined";
  } else if (!S_ISREG(st.st_mode)) {
    why = "runtime file " + file + " is not a plain file";
  } else if (st.st_size > 64 * 1024) {
    why = "runtime file " + file + " is too large";
  } else {
    why = whyNotPrivate(st, "runtime file " + file);
  }
  if (!why.empty()) {
    close(fd);
    return Status::FromErrno(EACCES, why);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the loop; after an error the text read so far is returned.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened yields an empty list, not an error.
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(d);
  return names;
}

}  // namespace velk::runtime
