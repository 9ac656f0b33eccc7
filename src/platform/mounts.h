// The mounted file systems of this machine (Linux: /proc/self/mountinfo).
// Used to keep kernel pseudo file systems out of a walk, to mark entries on
// network file systems, and to list volumes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk::mounts {

struct Mount {
  std::string mountPoint;           // absolute path, octal escapes decoded
  std::string fsType;               // "ext4", "nfs4", "proc", ...
  std::string source;               // "/dev/sda1", "server:/export", ...
  unsigned long long deviceId = 0;  // st_dev of the mount point (major:minor)
};

// Parses mountinfo text; lines that do not parse are skipped.
std::vector<Mount> ParseMountInfo(std::string_view text);
// The current mount table ("" on platforms without one).
std::vector<Mount> Current();

// Kernel pseudo file systems a walk must not enter (proc, sysfs, ...).
bool IsPseudoFs(std::string_view fsType);
// Network file systems (nfs, cifs, sshfs, ...).
bool IsNetworkFs(std::string_view fsType);

}  // namespace velk::mounts
