// Linux change feeds: fanotify file-system marks when the process may place
// them, inotify folder watches within a budget otherwise.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <unordered_map>

#include "platform/change_feed.h"
#include "platform/env.h"
#include "platform/mounts.h"
#include "platform/paths.h"

#ifdef __linux__
#include <sys/fanotify.h>
#include <sys/inotify.h>
#endif

namespace velk::changefeed {

#ifdef __linux__
namespace {

// Wakes a waiting Read from another thread.
class Wake {
 public:
  Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wake() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void Signal() {
    closed_.store(true);
    uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }
  bool closed() const { return closed_.load(); }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// Waits for `fd` or the wake; false when closed.
bool waitReadable(int fd, const Wake& wake, std::chrono::milliseconds timeout, bool* ready) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
  *ready = false;
  if (wake.closed()) return false;
  int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (wake.closed()) return false;
  if (n > 0 && (fds[0].revents & POLLIN)) *ready = true;
  return true;
}

int64_t readNumberFile(const char* path) {
  std::ifstream in(path);
  long long n = -1;
  if (!(in >> n)) return -1;
  return n;
}

// inotify watches held by this user's processes: the "inotify wd:" lines of
// every descriptor of every process this user may look into.
int64_t inotifyWatchesInUse() {
  int64_t used = 0;
  std::error_code ec;
  const uid_t me = ::getuid();
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st;
    if (::stat(proc.path().c_str(), &st) != 0 || st.st_uid != me) continue;
    std::error_code ec2;
    for (const auto& fdinfo : std::filesystem::directory_iterator(proc.path() / "fdinfo", ec2)) {
      std::ifstream in(fdinfo.path());
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("inotify wd:", 0) == 0) used++;
    }
  }
  return used;
}

constexpr uint32_t kInotifyMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                  IN_CLOSE_WRITE | IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr uint32_t kRootSelfMask = IN_MOVE_SELF | IN_DELETE_SELF;

class InotifyFeed final : public Feed {
 public:
  explicit InotifyFeed(int64_t budget) : budgetOption_(budget) {}
  ~InotifyFeed() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const char* Name() const override { return "inotify"; }
  bool PerFolder() const override { return true; }

  Status Start(const std::string& root) override {
    root_ = root;
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0) rootDev_ = st.st_dev;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return Status::FromErrno(errno, "inotify_init1");
    if (budgetOption_ >= 0) {
      budget_ = budgetOption_;
    } else {
      int64_t max = readNumberFile("/proc/sys/fs/inotify/max_user_watches");
      if (max < 0) max = 8192;  // the kernel's smallest default
      int64_t free = max - inotifyWatchesInUse();
      budget_ = free > 0 ? free / 2 : 0;
    }
    return Status();
  }

  bool AddFolder(const std::string& folder) override {
    if (byPath_.count(folder)) return true;
    if (fd_ < 0 || static_cast<int64_t>(byWd_.size()) >= budget_) return false;
    // The root may be a link to the folder it stands for; nothing below is
    // followed. The root's own move or removal is watched for too.
    uint32_t mask = kInotifyMask | (folder == root_ ? kRootSelfMask : IN_DONT_FOLLOW);
    int wd = ::inotify_add_watch(fd_, folder.c_str(), mask);
    if (wd < 0) return false;
    auto it = byWd_.find(wd);
    if (it != byWd_.end() && it->second != folder) byPath_.erase(it->second);  // moved: same folder, new name
    byWd_[wd] = folder;
    byPath_[folder] = wd;
    if (folder == root_) rootWatched_ = true;
    watched_.store(static_cast<int64_t>(byWd_.size()));
    return true;
  }

  void RemoveFolder(const std::string& folder) override {
    const std::string below = folder == "/" ? folder : folder + '/';
    for (auto it = byPath_.begin(); it != byPath_.end();) {
      if (it->first == folder || it->first.compare(0, below.size(), below) == 0) {
        ::inotify_rm_watch(fd_, it->second);
        byWd_.erase(it->second);
        it = byPath_.erase(it);
      } else {
        ++it;
      }
    }
  }

  int64_t FoldersWatched() const override { return watched_.load(); }

  bool Read(std::vector<Event>& out, std::chrono::milliseconds timeout) override {
    // A root deleted and made again is a new folder the old watch never
    // sees: it is looked for at each read, and once there the whole root is
    // walked again (which watches its folders anew). Only on the root's own
    // file system: an unmounted root shows the folder it was mounted on,
    // whose walk would empty the index; the drive mounted again is taken.
    if (rootWatched_ && !byPath_.count(root_) && rootIsBack()) {
      const int wd = ::inotify_add_watch(fd_, root_.c_str(), kInotifyMask | kRootSelfMask);
      if (wd >= 0) {
        byWd_[wd] = root_;
        byPath_[root_] = wd;
        out.push_back({"", "", Kind::kRescan});
        watched_.store(static_cast<int64_t>(byWd_.size()));
        return true;
      }
    }
    bool ready = false;
    if (!waitReadable(fd_, wake_, timeout, &ready)) return false;
    alignas(inotify_event) char buf[64 * 1024];
    while (ready) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        translate(*ev, out);
      }
    }
    watched_.store(static_cast<int64_t>(byWd_.size()));
    return true;
  }

  void Close() override { wake_.Signal(); }

 private:
  void translate(const inotify_event& ev, std::vector<Event>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      out.push_back({"", "", Kind::kRescan});
      return;
    }
    auto it = byWd_.find(ev.wd);
    if ((ev.mask & kRootSelfMask) && it != byWd_.end() && it->second == root_) {
      // The root moved away or was removed, and every watch beneath went
      // with it: they are given back, the root is walked again (what is
      // no longer there goes), and a root made again is looked for at each
      // read, as after an unmount.
      for (const auto& [wd, folder] : byWd_) ::inotify_rm_watch(fd_, wd);
      byWd_.clear();
      byPath_.clear();
      out.push_back({"", "", Kind::kRescan});
      return;
    }
    if (ev.mask & IN_IGNORED) {
      // The folder is gone (or its watch was given back): forget it.
      if (it != byWd_.end()) {
        auto p = byPath_.find(it->second);
        if (p != byPath_.end() && p->second == ev.wd) byPath_.erase(p);
        byWd_.erase(it);
      }
      return;
    }
    if (it == byWd_.end() || ev.len == 0) return;
    std::string name(ev.name);  // NUL-padded
    Kind kind = Kind::kModified;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      kind = Kind::kAdded;
    } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
      kind = Kind::kRemoved;
    }
    const uint32_t move = (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO)) ? ev.cookie : 0;
    out.push_back({it->second, std::move(name), kind, move});
  }

  bool rootIsBack() const {
    struct stat st {};
    return ::stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == rootDev_;
  }

  const int64_t budgetOption_;
  int64_t budget_ = 0;
  std::string root_;
  dev_t rootDev_ = 0;         // the root's file system at the start
  bool rootWatched_ = false;  // the root had a watch: one that goes is looked for again
  int fd_ = -1;
  Wake wake_;
  std::unordered_map<int, std::string> byWd_;
  std::unordered_map<std::string, int> byPath_;
  std::atomic<int64_t> watched_{0};
};

// fanotify with file-system marks: one mark per file system under the root,
// events naming the folder by its file handle and the entry by its name.
class FanotifyFeed final : public Feed {
 public:
  ~FanotifyFeed() override {
    for (auto& [dev, fd] : mountFds_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  const char* Name() const override { return "fanotify"; }
  bool PerFolder() const override { return false; }
  bool AddFolder(const std::string&) override { return true; }
  void RemoveFolder(const std::string&) override {}
  int64_t FoldersWatched() const override { return marks_.load(); }

  Status Start(const std::string& root) override {
    root_ = root;
    char resolved[PATH_MAX];
    if (!::realpath(root.c_str(), resolved)) return Status::FromErrno(errno, "realpath " + root);
    real_ = resolved;
    struct stat self {};
    if (::stat(real_.c_str(), &self) == 0) {
      rootDev_ = self.st_dev;
      rootIno_ = self.st_ino;
    }
    fd_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK,
                          O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return Status::FromErrno(errno, "fanotify_init");
    const uint64_t mask = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_CLOSE_WRITE |
                          FAN_MODIFY | FAN_ATTRIB | FAN_ONDIR;
    // The root's file system and every other local one mounted beneath it;
    // pseudo and network file systems are left to the engine's checks.
    std::vector<std::string> points = {real_};
    const std::string below = real_ == "/" ? real_ : real_ + "/";
    for (const mounts::Mount& m : mounts::Current()) {
      if (m.mountPoint.compare(0, below.size(), below) != 0) continue;
      if (mounts::IsPseudoFs(m.fsType) || mounts::IsNetworkFs(m.fsType)) continue;
      points.push_back(m.mountPoint);
    }
    for (const std::string& p : points) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0 || mountFds_.count(st.st_dev)) continue;
      // A rename reported as one event besides its two halves (Linux 5.17
      // on) numbers the halves alike; an older kernel refuses the mark.
      bool marked = ::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask | FAN_RENAME, AT_FDCWD,
                                    p.c_str()) == 0;
      if (!marked)
        marked = ::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, p.c_str()) == 0;
      if (!marked) {
        if (p == real_) return Status::FromErrno(errno, "fanotify_mark " + p);
        continue;
      }
      int mfd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (mfd >= 0) mountFds_[st.st_dev] = mfd;
      marks_.fetch_add(1);
    }
    return Status();
  }

  bool Read(std::vector<Event>& out, std::chrono::milliseconds timeout) override {
    // The root moved away, removed or made again is named by no event the
    // marks report (its own entry lies outside it): its identity is checked
    // at each read, and a change walks it again, which drops what went.
    if (rootReplaced()) {
      out.push_back({"", "", Kind::kRescan});
      return true;
    }
    bool ready = false;
    if (!waitReadable(fd_, wake_, timeout, &ready)) return false;
    alignas(fanotify_event_metadata) char buf[64 * 1024];
    while (ready) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      // Events are only 4-byte aligned (their info records are padded to
      // 4), while the metadata holds a 64-bit mask: copy it out.
      for (size_t off = 0; off + sizeof(fanotify_event_metadata) <= static_cast<size_t>(n);) {
        fanotify_event_metadata md;
        std::memcpy(&md, buf + off, sizeof md);
        if (md.event_len < sizeof md || off + md.event_len > static_cast<size_t>(n)) break;
        translate(md, buf + off, out);
        off += md.event_len;
      }
    }
    return true;
  }

  void Close() override { wake_.Signal(); }

 private:
  // `md` is the event's metadata, copied out of the event at `raw`.
  void translate(const fanotify_event_metadata& md, const char* raw, std::vector<Event>& out) {
    if (md.mask & FAN_Q_OVERFLOW) {
      out.push_back({"", "", Kind::kRescan});
      return;
    }
    const char* p = raw + md.metadata_len;
    const char* end = raw + md.event_len;
    // A rename event names both places: its two halves share a number. (The
    // halves also come as events of their own, unnumbered.)
    uint32_t move = 0;
    if (md.mask & FAN_RENAME) {
      if (++lastMove_ == 0) ++lastMove_;
      move = lastMove_;
    }
    while (p + sizeof(fanotify_event_info_header) <= end) {
      auto* hdr = reinterpret_cast<const fanotify_event_info_header*>(p);
      if (hdr->len == 0) break;
      Kind kind = kindOf(md.mask);
      bool named = hdr->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME && !(md.mask & FAN_RENAME);
      if (move != 0 && hdr->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) {
        kind = Kind::kRemoved;
        named = true;
      } else if (move != 0 && hdr->info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
        kind = Kind::kAdded;
        named = true;
      }
      if (named) {
        auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(p);
        auto* handle = reinterpret_cast<const file_handle*>(fid->handle);
        const char* name = reinterpret_cast<const char*>(handle->f_handle) + handle->handle_bytes;
        // The mark covers the whole file system: most events lie outside the
        // root. A folder's path is resolved once and remembered until a
        // folder is moved or removed anywhere (which may change it).
        std::string key(reinterpret_cast<const char*>(&fid->fsid), sizeof fid->fsid);
        key.append(reinterpret_cast<const char*>(handle), sizeof(file_handle) + handle->handle_bytes);
        auto known = folders_.find(key);
        if (known == folders_.end()) {
          std::string folder;
          if (!resolve(*handle, folder)) folder.clear();
          if (folders_.size() >= kMaxKnownFolders) folders_.clear();
          known = folders_.emplace(std::move(key), std::move(folder)).first;
        }
        if (!known->second.empty()) emit(kind, move, known->second, name, out);
      }
      p += hdr->len;
    }
    if ((md.mask & FAN_ONDIR) && (md.mask & (FAN_MOVED_FROM | FAN_MOVED_TO | FAN_DELETE | FAN_RENAME)))
      folders_.clear();
  }

  static Kind kindOf(uint64_t mask) {
    if (mask & (FAN_CREATE | FAN_MOVED_TO)) return Kind::kAdded;
    if (mask & (FAN_DELETE | FAN_MOVED_FROM)) return Kind::kRemoved;
    return Kind::kModified;
  }

  // The folder's path from its handle, opened on any marked file system.
  bool resolve(const file_handle& handle, std::string& out) {
    for (auto& [dev, mfd] : mountFds_) {
      int fd = ::open_by_handle_at(mfd, const_cast<file_handle*>(&handle), O_PATH | O_CLOEXEC);
      if (fd < 0) continue;
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      char target[PATH_MAX];
      ssize_t n = ::readlink(link, target, sizeof target - 1);
      ::close(fd);
      if (n <= 0) return false;
      out.assign(target, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  // Events outside the root are dropped; inside, the path is spelled from
  // the root the user gave.
  void emit(Kind kind, uint32_t move, const std::string& folder, const char* name, std::vector<Event>& out) {
    std::string spelled;
    if (folder == real_) {
      spelled = root_;
    } else {
      const std::string below = real_ == "/" ? real_ : real_ + "/";
      if (folder.compare(0, below.size(), below) != 0) return;
      spelled = path::Join(root_, folder.substr(below.size()));
    }
    if (name[0] == '\0' || std::strcmp(name, ".") == 0) return;
    out.push_back({std::move(spelled), name, kind, move});
  }

  // Whether the root is another folder than at the last look (or gone,
  // or back). Only on the root's own file system: an unmounted root shows
  // the folder it was mounted on, whose walk would empty the index.
  bool rootReplaced() {
    struct stat st {};
    const bool there = ::stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (there && st.st_dev != rootDev_) return false;
    const ino_t ino = there ? st.st_ino : 0;
    if (ino == rootIno_) return false;
    rootIno_ = ino;
    return true;
  }

  std::string root_, real_;
  dev_t rootDev_ = 0;  // the root's file system at the start
  ino_t rootIno_ = 0;  // the root folder now; 0 while it is gone
  int fd_ = -1;
  Wake wake_;
  std::unordered_map<dev_t, int> mountFds_;
  std::atomic<int64_t> marks_{0};
  static constexpr size_t kMaxKnownFolders = 8192;
  std::unordered_map<std::string, std::string> folders_;  // handle -> path ("" when unresolvable)
  uint32_t lastMove_ = 0;                                 // the number given to the last rename event
};

}  // namespace

bool PlatformHasFeed() { return true; }

Result<std::unique_ptr<Feed>> Open(const Options& options) {
  if (options.backend == "inotify") return std::unique_ptr<Feed>(new InotifyFeed(options.budget));
  if (options.backend == "fanotify") return std::unique_ptr<Feed>(new FanotifyFeed());
  if (!options.backend.empty()) return Status::Error("unknown change feed " + options.backend);
  // fanotify file-system marks need CAP_SYS_ADMIN; a trial group tells.
  int probe = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC, O_RDONLY);
  if (probe >= 0) {
    ::close(probe);
    return std::unique_ptr<Feed>(new FanotifyFeed());
  }
  return std::unique_ptr<Feed>(new InotifyFeed(options.budget));
}

#else

bool PlatformHasFeed() { return false; }
Result<std::unique_ptr<Feed>> Open(const Options&) { return Status::Error("no change feed on this system"); }

#endif

}  // namespace velk::changefeed
