/*
 * Implements System for POSIX hosts. Volumes takes the mounts that VisibleMounts keeps from the
 * current mount table and skips any whose mount point is no longer a folder. It fills each
 * remaining volume with space figures from statvfs, a kind from KindOf and the disk's removable
 * flag under /sys, and a label found by matching /dev/disk/by-label entries to the mount's device.
 * The other methods call stat, the env helpers and std::filesystem directly, and Native hands out
 * one shared instance.
 */
#ifndef _WIN32
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/env.h"
#include "platform/volumes.h"

namespace velk::volumes {
namespace {

namespace fs = std::filesystem;

// Resolves links and dot segments; returns "" when the path does not exist or cannot be resolved.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// The removable flag of the disk that holds the device: /sys/dev/block/M:m
// is the device; a partition's disk is the folder above it.
bool removableFlag(unsigned long long dev) {
  if (dev == 0) return false;
  std::string sys =
      realPath("/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
  if (sys.empty()) return false;
  std::error_code ec;
  // A partition's sysfs folder holds a "partition" file and sits inside its disk's folder, and
  // only that disk folder carries the removable flag.
  if (fs::exists(sys + "/partition", ec)) sys = fs::path(sys).parent_path().string();
  std::ifstream in(sys + "/removable");
  char c = 0;
  return in.get(c) && c == '1';
}

std::string labelOf(const mounts::Mount& m) {
  // Only sources under /dev are resolved, so a label link can still match by the node it points to
  // when the mount's device id is 0.
  std::string source = m.source.rfind("/dev/", 0) == 0 ? realPath(m.source) : std::string();
  std::error_code ec;
  for (fs::directory_iterator it("/dev/disk/by-label", ec), end; !ec && it != end; it.increment(ec)) {
    std::string link = it->path().string();
    struct stat st {};
    if (stat(link.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    if ((m.deviceId != 0 && st.st_rdev == m.deviceId) || (!source.empty() && realPath(link) == source))
      return DecodeUdevLabel(it->path().filename().string());
  }
  return "";
}

class NativeSystem : public System {
 public:
  std::vector<Volume> Volumes() override {
    std::vector<Volume> out;
    for (const mounts::Mount& m : VisibleMounts(mounts::Current())) {
      struct stat st {};
      if (stat(m.mountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      Volume v;
      v.root = m.mountPoint;
      v.kind = KindOf(m, removableFlag(m.deviceId));
      struct statvfs vfs {};
      if (statvfs(m.mountPoint.c_str(), &vfs) == 0) {
        // f_blocks counts units of f_frsize, so 1000 blocks of 4096 bytes give 4096000 bytes;
        // f_bavail counts only the blocks an unprivileged user may take.
        v.totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        v.freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      }
      if (v.kind != Kind::Remote) v.label = labelOf(m);
      out.push_back(std::move(v));
    }
    return out;
  }

  std::string HomeDir() override { return env::HomeDir(); }
  std::string Getenv(const std::string& name) override { return env::Get(name.c_str()); }

  bool IsDir(const std::string& p) override {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  Result<std::vector<DirEntry>> ListDir(const std::string& p) override {
    std::error_code ec;
    fs::directory_iterator it(p, ec);
    if (ec) return Status::Error(ec.message());
    std::vector<DirEntry> out;
    // An increment failure is caught at the top of the next pass or, when it also ends the
    // iteration, by the check just after the loop.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return Status::Error(ec.message());
      std::error_code typeEc;
      out.push_back({it->path().filename().string(), it->is_directory(typeEc)});
    }
    if (ec) return Status::Error(ec.message());
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }
};

}  // namespace

System& Native() {
  static NativeSystem native;
  return native;
}

}  // namespace velk::volumes
#endif
