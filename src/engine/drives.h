// Drive and cloud-folder discovery: the places the user can pick as a root
// or browse, for the disks endpoint and the page's drive picker.
//
// The rules (labels, kinds, icons, space figures, the cloud-folder search,
// the order of the list) live here; what the system reports comes through
// volumes::System, so they hold for Windows drive letters and for Linux mount
// points alike. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/volumes.h"

namespace velk {

struct DriveInfo {
  std::string Name;         // "Local Disk (C:)", "Share (Z:)", "Local Disk (/)"
  std::string MountPoint;   // the volume root, or a cloud folder's full path
  std::string Type;         // "local", "removable", "network", "cdrom"; "sharepoint" for cloud folders
  uint64_t TotalBytes = 0;  // 0 for cloud folders
  uint64_t FreeBytes = 0;   // available to the current user; 0 for cloud folders
  uint64_t UsedBytes = 0;   // TotalBytes - FreeBytes
  int UsedPercent = 0;      // UsedBytes * 100 / TotalBytes, truncated; 0 when TotalBytes is 0
  bool IsRoot = false;      // drive C, or "/"
  std::string Icon;         // one emoji
};

// The volumes in the system's order, then the cloud folders. Empty, without
// a look for cloud folders, when the system reports no volume.
std::vector<DriveInfo> DetectDrives(volumes::System& sys);
std::vector<DriveInfo> DetectDrives();

// The synchronised cloud folders: the folder named by the OneDrive variable,
// then the home folder's folders whose names contain "onedrive" or
// "sharepoint" (any case), in name order, each path listed once.
std::vector<DriveInfo> DiscoverSharePointAndOneDrive(volumes::System& sys);
std::vector<DriveInfo> DiscoverSharePointAndOneDrive();

}  // namespace velk
