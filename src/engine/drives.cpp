/*
 * Turns the volumes and home-folder listing reported through volumes::System into DriveInfo
 * entries: each volume gets a display name from its label or kind, a type and icon, and space
 * figures; cloud folders follow, found from the OneDrive variable and the home folder's
 * subfolders, and carry no space figures.
 */
#include "engine/drives.h"

#include "platform/paths.h"
#include "platform/unicode.h"

namespace velk {
namespace {

constexpr const char* kIconRemovable = "\xF0\x9F\x92\xBD";      // U+1F4BD
constexpr const char* kIconNetwork = "\xF0\x9F\x8C\x90";        // U+1F310
constexpr const char* kIconCdrom = "\xF0\x9F\x92\xBF";          // U+1F4BF
constexpr const char* kIconLocal = "\xF0\x9F\x92\xBE";          // U+1F4BE
constexpr const char* kIconCloud = "\xE2\x98\x81\xEF\xB8\x8F";  // U+2601 U+FE0F

// A drive root "X:\" shows as "X:"; any other root (a mount point) as itself.
bool isDriveRoot(const std::string& root) {
  // "C:\" passes; "C:", "C:\x" and "/mnt" do not.
  return root.size() == 3 && path::win::VolumeNameLen(root) == 2 && root[2] == '\\';
}

DriveInfo driveEntry(const volumes::Volume& v) {
  DriveInfo d;
  d.MountPoint = v.root;
  const bool drive = isDriveRoot(v.root);
  // "C:\" shows as "C:"; a mount point such as "/mnt/data" shows whole.
  const std::string designator = drive ? v.root.substr(0, 2) : v.root;
  // A label wins over the kind; an unlabelled removable or CD drive is named "Local Disk".
  if (!v.label.empty()) {
    d.Name = v.label + " (" + designator + ")";
  } else if (v.kind == volumes::Kind::Remote) {
    d.Name = "Network Drive (" + designator + ")";
  } else {
    d.Name = "Local Disk (" + designator + ")";
  }
  // Any kind other than these three is listed as local.
  switch (v.kind) {
    case volumes::Kind::Removable:
      d.Type = "removable";
      d.Icon = kIconRemovable;
      break;
    case volumes::Kind::Remote:
      d.Type = "network";
      d.Icon = kIconNetwork;
      break;
    case volumes::Kind::CDRom:
      d.Type = "cdrom";
      d.Icon = kIconCdrom;
      break;
    default:
      d.Type = "local";
      d.Icon = kIconLocal;
      break;
  }
  d.TotalBytes = v.totalBytes;
  d.FreeBytes = v.freeBytes;
  // Unsigned arithmetic, as the figures come: free never exceeds total on a
  // sane volume.
  d.UsedBytes = v.totalBytes - v.freeBytes;
  // For example total 200 and free 50 give used 150 and 75 percent; a zero total gives 0 instead
  // of dividing by zero.
  d.UsedPercent = v.totalBytes == 0 ? 0 : static_cast<int>(d.UsedBytes * 100 / v.totalBytes);
  // A drive letter counts as root only for C, in either case; a mount point only when it is "/".
  d.IsRoot = drive ? (v.root[0] == 'C' || v.root[0] == 'c') : v.root == "/";
  return d;
}

DriveInfo cloudEntry(const std::string& name, const std::string& mountPoint, bool sharePoint) {
  DriveInfo d;
  d.Name = name;
  d.MountPoint = mountPoint;
  d.Type = "sharepoint";
  // Both kinds of cloud folder get type "sharepoint"; only the icon tells them apart.
  d.Icon = sharePoint ? kIconNetwork : kIconCloud;
  return d;
}

}  // namespace

std::vector<DriveInfo> DetectDrives(volumes::System& sys) {
  std::vector<volumes::Volume> vols = sys.Volumes();
  std::vector<DriveInfo> out;
  if (vols.empty()) return out;
  for (const volumes::Volume& v : vols) out.push_back(driveEntry(v));
  std::vector<DriveInfo> cloud = DiscoverSharePointAndOneDrive(sys);
  out.insert(out.end(), cloud.begin(), cloud.end());
  return out;
}

std::vector<DriveInfo> DetectDrives() { return DetectDrives(volumes::Native()); }

std::vector<DriveInfo> DiscoverSharePointAndOneDrive(volumes::System& sys) {
  std::vector<DriveInfo> out;
  std::string home = sys.HomeDir();
  // Without a home folder no cloud folder is listed, not even the one the OneDrive variable names.
  if (home.empty()) return out;
  std::string oneDrive = sys.Getenv("OneDrive");
  // The variable's folder is listed only if it exists as a folder, named by its last path element.
  if (!oneDrive.empty() && sys.IsDir(oneDrive))
    out.push_back(cloudEntry(path::Base(oneDrive), oneDrive, false));
  Result<std::vector<volumes::DirEntry>> entries = sys.ListDir(home);
  // A failed listing keeps what was found so far.
  if (!entries.ok()) return out;
  for (const volumes::DirEntry& e : *entries) {
    if (!e.isDir) continue;
    std::string lower = text::ToLower(e.name);
    const bool sharePoint = lower.find("sharepoint") != std::string::npos;
    // A name containing both words counts as SharePoint.
    if (!sharePoint && lower.find("onedrive") == std::string::npos) continue;
    std::string full = path::Join(home, e.name);
    // The same folder under another spelling (letter case, a trailing
    // separator) is listed once.
    std::string fullLower = text::ToLower(full);
    bool seen = false;
    // Checked against every entry so far, including the OneDrive-variable folder, so that folder
    // is not listed again from the home folder listing.
    for (const DriveInfo& d : out) seen |= text::ToLower(path::Clean(d.MountPoint)) == fullLower;
    if (seen) continue;
    out.push_back(cloudEntry(e.name, full, sharePoint));
  }
  return out;
}

std::vector<DriveInfo> DiscoverSharePointAndOneDrive() {
  return DiscoverSharePointAndOneDrive(volumes::Native());
}

}  // namespace velk
