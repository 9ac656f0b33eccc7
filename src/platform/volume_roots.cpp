#include "platform/volume_roots.h"

#include <filesystem>

#include "platform/mounts.h"
#include "platform/paths.h"

#ifndef _WIN32
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace velk::roots {

bool IsWinVolumeRoot(std::string_view p) {
  namespace w = path::win;
  // Device namespace prefixes: "\\?\C:\", "\\.\C:\", "\\?\UNC\srv\share".
  std::string s(p);
  if (s.size() >= 4 && w::IsSeparator(s[0]) && w::IsSeparator(s[1]) && (s[2] == '?' || s[2] == '.') &&
      w::IsSeparator(s[3])) {
    std::string rest = s.substr(4);
    if (rest.size() >= 3 && (rest[0] == 'U' || rest[0] == 'u') && (rest[1] == 'N' || rest[1] == 'n') &&
        (rest[2] == 'C' || rest[2] == 'c') && (rest.size() == 3 || w::IsSeparator(rest[3]))) {
      rest = "\\\\" + rest.substr(rest.size() == 3 ? 3 : 4);
    }
    if (rest.empty()) return true;
    s = rest;
  }
  size_t vol = w::VolumeNameLen(s);
  if (vol == 0) {
    // Two leading separators without a share: no path below a share.
    if (s.size() >= 2 && w::IsSeparator(s[0]) && w::IsSeparator(s[1])) return true;
    return w::Clean(s) == "\\";
  }
  std::string c = w::Clean(s);
  std::string_view rest = std::string_view(c).substr(w::VolumeNameLen(c));
  // "C:." is the current folder of drive C, which may be its root.
  return rest.empty() || rest == "\\" || rest == ".";
}

bool IsPosixVolumeRoot(std::string_view absPath, const std::vector<std::string>& mountPoints) {
  std::string c = path::posix::Clean(absPath);
  if (c == "/") return true;
  for (const std::string& m : mountPoints)
    if (path::posix::Clean(m) == c) return true;
  return false;
}

bool HasPosixMountBelow(std::string_view absPath, const std::vector<std::string>& mountPoints) {
  std::string c = path::posix::Clean(absPath);
  if (c != "/") c += '/';
  for (const std::string& m : mountPoints) {
    const std::string mc = path::posix::Clean(m);
    if (mc.size() > c.size() && mc.compare(0, c.size(), c) == 0) return true;
  }
  return false;
}

#ifdef _WIN32
bool IsVolumeRoot(const std::string& p) { return p.empty() || IsWinVolumeRoot(p); }
bool HoldsVolumeRoot(const std::string&) { return false; }
#else
bool HoldsVolumeRoot(const std::string& p) {
  if (!path::IsAbs(p)) return true;  // cannot tell where a relative path leads
  std::vector<std::string> mountPoints;
  for (const mounts::Mount& m : mounts::Current()) mountPoints.push_back(m.mountPoint);
  if (HasPosixMountBelow(p, mountPoints)) return true;
  // The table names mount points by their resolved paths. A final link is
  // removed, not followed, so only the folders leading to it are resolved.
  const std::string clean = path::Clean(p);
  char resolved[PATH_MAX];
  if (realpath(path::Dir(clean).c_str(), resolved) == nullptr) return false;
  return HasPosixMountBelow(path::Join(resolved, path::Base(clean)), mountPoints);
}

bool IsVolumeRoot(const std::string& p) {
  if (p.empty()) return true;
  std::string abs = p;
  if (!path::IsAbs(abs)) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return true;  // cannot tell where a relative path leads
    abs = cwd.string() + "/" + p;
  }
  abs = path::Clean(abs);
  std::vector<std::string> mountPoints;
  for (const mounts::Mount& m : mounts::Current()) mountPoints.push_back(m.mountPoint);
  if (IsPosixVolumeRoot(abs, mountPoints)) return true;

  // The same folder reached through links, or a mount this process cannot
  // see in its table: compare what the path resolves to, and its device
  // with its parent's. A final link is not a root: only the link would go.
  struct stat self {};
  if (lstat(abs.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  char resolved[PATH_MAX];
  if (realpath(abs.c_str(), resolved) != nullptr && IsPosixVolumeRoot(resolved, mountPoints)) return true;
  struct stat parent {};
  if (stat((abs + "/..").c_str(), &parent) != 0) return false;
  return parent.st_dev != self.st_dev || parent.st_ino == self.st_ino;
}
#endif

}  // namespace velk::roots
