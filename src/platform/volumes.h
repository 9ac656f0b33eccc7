// The machine's volumes and the few facts of the user's environment that
// drive discovery needs, behind an interface so that the discovery rules can
// be tested with a fake.
//
// Linux: the volumes are "/" and the real mounts of /proc/self/mountinfo
// (kernel pseudo file systems, in-memory and image file systems, system
// areas such as /proc, /sys, /dev, /run, /boot and /snap, second mounts of
// one device, and mount points that are not folders are left out); space
// figures from statvfs; labels from /dev/disk/by-label; the kind from the
// file-system type, the device name and the removable flag in /sys/block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mounts.h"
#include "platform/status.h"

namespace velk::volumes {

enum class Kind { Fixed, Removable, Remote, CDRom };

struct Volume {
  // A drive root such as "C:\" (letter, colon, backslash), or a mount point
  // such as "/" or "/media/bob/STICK".
  std::string root;
  Kind kind = Kind::Fixed;
  // Both 0 when the space query failed. Free bytes are those available to
  // the current user.
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;
  std::string label;  // the volume label; "" when none or unreadable
};

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// Every call queries the system afresh; implementations keep no state and
// may be used from any thread.
class System {
 public:
  virtual ~System() = default;
  // The volumes in the order they are shown; empty when the system reports
  // none.
  virtual std::vector<Volume> Volumes() = 0;
  // The user's home folder; "" when it cannot be determined.
  virtual std::string HomeDir() = 0;
  // An environment variable; "" when unset.
  virtual std::string Getenv(const std::string& name) = 0;
  virtual bool IsDir(const std::string& p) = 0;
  // A folder's entries sorted by name (byte order), with a folder flag that
  // follows links.
  virtual Result<std::vector<DirEntry>> ListDir(const std::string& p) = 0;
};

// This machine.
System& Native();

// The Linux selection rules, pure, for tests: the mounts shown as volumes,
// "/" first (always, even when missing from `all`), then the others ordered
// by mount point.
std::vector<mounts::Mount> VisibleMounts(const std::vector<mounts::Mount>& all);
// The kind of a mount, given the removable flag of its disk.
Kind KindOf(const mounts::Mount& m, bool removable);
// A name from /dev/disk/by-label, where udev writes unsafe bytes as \xHH.
std::string DecodeUdevLabel(std::string_view name);

}  // namespace velk::volumes
