#include "platform/volumes.h"

#include <algorithm>
#include <set>

namespace velk::volumes {
namespace {

// File systems that hold no user volume: memory-backed, overlays of
// containers, read-only images of packages, desktop helpers.
bool isHiddenFs(std::string_view t) {
  static const char* kHidden[] = {"tmpfs",       "ramfs",           "overlay",    "squashfs",
                                  "fuse.portal", "fuse.gvfsd-fuse", "fuse.lxcfs", "fuse.snapfuse",
                                  "devtmpfs",    "devpts",          "nsfs",       "zram"};
  for (const char* h : kHidden)
    if (t == h) return true;
  return mounts::IsPseudoFs(t);
}

bool under(std::string_view p, std::string_view dir) {
  return p == dir || (p.size() > dir.size() && p.substr(0, dir.size()) == dir && p[dir.size()] == '/');
}

// Areas of the system that hold mounts of its own, not of the user's.
bool isSystemArea(std::string_view mp) {
  if (under(mp, "/run")) return !under(mp, "/run/media");
  for (const char* area :
       {"/proc", "/sys", "/dev", "/boot", "/snap", "/var/lib/docker", "/var/lib/containers"})
    if (under(mp, area)) return true;
  return false;
}

}  // namespace

std::vector<mounts::Mount> VisibleMounts(const std::vector<mounts::Mount>& all) {
  mounts::Mount root;
  root.mountPoint = "/";
  std::vector<mounts::Mount> others;
  // The last mount on "/" is the one in effect.
  for (const mounts::Mount& m : all)
    if (m.mountPoint == "/") root = m;
  std::set<unsigned long long> seen;
  if (root.deviceId != 0) seen.insert(root.deviceId);
  std::vector<mounts::Mount> candidates;
  for (const mounts::Mount& m : all) {
    if (m.mountPoint == "/" || m.mountPoint.empty() || m.mountPoint[0] != '/') continue;
    if (isHiddenFs(m.fsType) || isSystemArea(m.mountPoint)) continue;
    candidates.push_back(m);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const mounts::Mount& a, const mounts::Mount& b) {
    return a.mountPoint < b.mountPoint;
  });
  for (const mounts::Mount& m : candidates) {
    // A device mounted twice (bind mounts) is one volume: the first place,
    // in path order, stands for it.
    if (m.deviceId != 0 && !seen.insert(m.deviceId).second) continue;
    // A later mount on the same point hides the earlier one.
    if (!others.empty() && others.back().mountPoint == m.mountPoint) {
      others.back() = m;
      continue;
    }
    others.push_back(m);
  }
  std::vector<mounts::Mount> out;
  out.push_back(root);
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

Kind KindOf(const mounts::Mount& m, bool removable) {
  if (mounts::IsNetworkFs(m.fsType)) return Kind::Remote;
  std::string_view src = m.source;
  if (m.fsType == "iso9660" || m.fsType == "udf" || src.substr(0, 7) == "/dev/sr") return Kind::CDRom;
  return removable ? Kind::Removable : Kind::Fixed;
}

std::string DecodeUdevLabel(std::string_view name) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex(name[i + 2]) >= 0 &&
        hex(name[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex(name[i + 2]) * 16 + hex(name[i + 3])));
      i += 3;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

}  // namespace velk::volumes
