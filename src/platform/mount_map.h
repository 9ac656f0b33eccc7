// MountMap: what a walk needs to know about the mount table: which folders
// are mount points of kernel pseudo file systems (not walked) and which
// entries lie on network file systems (marked IsNetwork). Built once per
// scan from a snapshot of the table; immutable afterwards, so thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mounts.h"

namespace velk::mounts {

class MountMap {
 public:
  enum class Kind { kNone, kPseudo, kNetwork, kOther };

  MountMap() = default;
  explicit MountMap(const std::vector<Mount>& table);
  // The file system mounted at exactly `path` (the last one mounted there
  // hides the earlier ones); kNone when `path` is not a mount point.
  Kind At(std::string_view path) const;
  // Whether `path` (absolute, cleaned) lies on a network file system: the
  // file system of the longest mount point that contains it.
  bool OnNetwork(std::string_view path) const;

 private:
  std::unordered_map<std::string, Kind> byPoint_;
};

// `p` (cleaned) as the mount table spells its place: absolute, with links
// resolved where it exists (a root reached through a link lies where the
// link leads, and the table names that place).
std::string TablePath(const std::string& p);
// The table's spelling of `p`, which lies at or below `root` (both cleaned
// and spelled alike), with `tableRoot` the table's spelling of `root`.
std::string TablePathBelow(const std::string& tableRoot, const std::string& root, const std::string& p);

}  // namespace velk::mounts
