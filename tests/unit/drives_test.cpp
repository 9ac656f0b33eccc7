// Drive and cloud-folder rules against a fake volume system.
#include "engine/drives.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace velk {
namespace {

using volumes::Kind;
using volumes::Volume;

// Expected icon strings, compared byte for byte with DriveInfo::Icon.
const std::string kLocal = "\xF0\x9F\x92\xBE", kRemovable = "\xF0\x9F\x92\xBD", kNetwork = "\xF0\x9F\x8C\x90",
                  kCdrom = "\xF0\x9F\x92\xBF", kCloud = "\xE2\x98\x81\xEF\xB8\x8F";

// Serves fixed answers to DetectDrives and DiscoverSharePointAndOneDrive: the volumes, the home
// folder, the environment, which paths are folders and what each folder lists.
class FakeSystem : public volumes::System {
 public:
  std::vector<Volume> vols;
  // Defaults to /home/bob, the folder that the listings in these tests are keyed by.
  std::string home = "/home/bob";
  std::map<std::string, std::string> env;
  std::set<std::string> dirs;  // existing folders
  std::map<std::string, std::vector<volumes::DirEntry>> listings;
  // Set by HomeDir, so a test can tell whether cloud discovery asked for the home folder at all.
  bool homeAsked = false;

  std::vector<Volume> Volumes() override { return vols; }
  std::string HomeDir() override {
    homeAsked = true;
    return home;
  }
  // An unset variable reads as an empty string.
  std::string Getenv(const std::string& name) override { return env.count(name) ? env[name] : ""; }
  bool IsDir(const std::string& p) override { return dirs.count(p) > 0; }
  // Only paths put in listings can be listed; any other path fails with an error, as a missing
  // folder would.
  Result<std::vector<volumes::DirEntry>> ListDir(const std::string& p) override {
    if (!listings.count(p)) return Status::Error("open " + p + ": no such file or directory");
    return listings[p];
  }
};

// Name, mount point, type, total, free, used, percent, root, icon.
struct Want {
  std::string name, mountPoint, type;
  uint64_t total, free, used;
  int percent;
  bool root;
  std::string icon;
};

// Checks that the counts match before comparing field by field in order, so an extra or missing
// drive fails before any field is compared; the trace names the drive whose field check failed.
void expectDrives(const std::vector<DriveInfo>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].Name, want[i].name);
    EXPECT_EQ(got[i].MountPoint, want[i].mountPoint);
    EXPECT_EQ(got[i].Type, want[i].type);
    EXPECT_EQ(got[i].TotalBytes, want[i].total);
    EXPECT_EQ(got[i].FreeBytes, want[i].free);
    EXPECT_EQ(got[i].UsedBytes, want[i].used);
    EXPECT_EQ(got[i].UsedPercent, want[i].percent);
    EXPECT_EQ(got[i].IsRoot, want[i].root);
    EXPECT_EQ(got[i].Icon, want[i].icon);
  }
}

// Used bytes are total minus free, and the percentage is truncated: E: has 1 of 3 used, giving 33,
// and Z: has 999 of 1000, giving 99. A volume label replaces the default name, which is Local Disk
// for local and CD drives and Network Drive for remote ones. A drive with zero total shows 0
// percent.
TEST(DetectDrives, WindowsDriveLetters) {
  FakeSystem sys;
  sys.vols = {
      {"C:\\", Kind::Fixed, 100, 33, ""},
      {"D:\\", Kind::CDRom, 0, 0, ""},      // a DVD drive without a disc: space query failed
      {"E:\\", Kind::Removable, 3, 2, ""},  // 1 of 3 used: 33 %, truncated
      {"F:\\", Kind::Removable, 64, 32, "STICK"},
      {"Y:\\", Kind::Remote, 10, 10, ""},
      {"Z:\\", Kind::Remote, 1000, 1, "Share"},
  };
  expectDrives(DetectDrives(sys),
               {
                   {"Local Disk (C:)", "C:\\", "local", 100, 33, 67, 67, true, kLocal},
                   {"Local Disk (D:)", "D:\\", "cdrom", 0, 0, 0, 0, false, kCdrom},
                   {"Local Disk (E:)", "E:\\", "removable", 3, 2, 1, 33, false, kRemovable},
                   {"STICK (F:)", "F:\\", "removable", 64, 32, 32, 50, false, kRemovable},
                   {"Network Drive (Y:)", "Y:\\", "network", 10, 10, 0, 0, false, kNetwork},
                   {"Share (Z:)", "Z:\\", "network", 1000, 1, 999, 99, false, kNetwork},
               });
}

// The same naming holds for mount points, with the full path in the brackets; here only / is the
// root, as C: was in the Windows case.
TEST(DetectDrives, LinuxMountPoints) {
  FakeSystem sys;
  sys.vols = {
      {"/", Kind::Fixed, 200, 50, ""},
      {"/home", Kind::Fixed, 0, 0, "home"},
      {"/media/bob/C:", Kind::Removable, 10, 5, ""},  // a drive-like name is still a mount point
      {"/mnt/nas", Kind::Remote, 0, 0, ""},
  };
  expectDrives(
      DetectDrives(sys),
      {
          {"Local Disk (/)", "/", "local", 200, 50, 150, 75, true, kLocal},
          {"home (/home)", "/home", "local", 0, 0, 0, 0, false, kLocal},
          {"Local Disk (/media/bob/C:)", "/media/bob/C:", "removable", 10, 5, 5, 50, false, kRemovable},
          {"Network Drive (/mnt/nas)", "/mnt/nas", "network", 0, 0, 0, 0, false, kNetwork},
      });
}

// With no volumes the result is empty, and the home folder is never asked for, even though a cloud
// folder exists.
TEST(DetectDrives, NoVolumesMeansNothingAtAll) {
  FakeSystem sys;
  sys.dirs = {"/home/bob/OneDrive"};
  sys.listings["/home/bob"] = {{"OneDrive", true}};
  EXPECT_TRUE(DetectDrives(sys).empty());
  EXPECT_FALSE(sys.homeAsked);
}

#ifndef _WIN32  // POSIX home folders; the platform joins with its own separator
// Cloud folders come after the volumes, in listing order. Only folders in the home listing count,
// so the file ONEDRIVE and the file onedrive.txt are skipped. OneDrive names get one icon and
// SharePoint names, matched in any case, get another. The variable's folder appears once, although
// the listing names it too.
TEST(DetectDrives, CloudFoldersFollowTheVolumes) {
  FakeSystem sys;
  sys.vols = {{"/", Kind::Fixed, 0, 0, ""}};
  sys.env["OneDrive"] = "/home/bob/OneDrive";
  sys.dirs = {"/home/bob/OneDrive"};
  sys.listings["/home/bob"] = {
      {"Documents", true},        {"ONEDRIVE", false},  // a file whose name matches
      {"OneDrive", true},         {"OneDrive - Work", true},
      {"SharePoint Sites", true}, {"my-sharepoint-archive", true},
      {"onedrive.txt", false},
  };
  std::vector<DriveInfo> got = DetectDrives(sys);
  expectDrives(
      got, {
               {"Local Disk (/)", "/", "local", 0, 0, 0, 0, true, kLocal},
               {"OneDrive", "/home/bob/OneDrive", "sharepoint", 0, 0, 0, 0, false, kCloud},
               {"OneDrive - Work", "/home/bob/OneDrive - Work", "sharepoint", 0, 0, 0, 0, false, kCloud},
               {"SharePoint Sites", "/home/bob/SharePoint Sites", "sharepoint", 0, 0, 0, 0, false, kNetwork},
               {"my-sharepoint-archive", "/home/bob/my-sharepoint-archive", "sharepoint", 0, 0, 0, 0, false,
                kNetwork},
           });
}

// Each case sets the home folder, the OneDrive variable, whether that variable names a folder and
// whether home can be listed, then checks the mount points found, in order.
TEST(DiscoverSharePointAndOneDrive, VariableAndListingCases) {
  struct Case {
    const char* what;
    std::string home;
    std::string variable;
    bool variableIsDir;
    bool listable;
    std::vector<std::string> mountPoints;
  } cases[] = {
      {"no home", "", "/data/OneDrive", true, true, {}},
      {"variable kept as set, listing match passed over",
       "/home/bob",
       "/home/bob/onedrive/",
       true,
       true,
       {"/home/bob/onedrive/", "/home/bob/SharePoint"}},
      {"variable naming no folder",
       "/home/bob",
       "/nowhere/OneDrive",
       false,
       true,
       {"/home/bob/OneDrive", "/home/bob/SharePoint"}},
      {"listing fails: the variable's folder only",
       "/home/bob",
       "/data/OneDrive",
       true,
       false,
       {"/data/OneDrive"}},
      {"no variable, no listing", "/home/bob", "", false, false, {}},
  };
  // An empty home yields nothing, even with a valid variable. A variable that names a folder is
  // kept exactly as written, with its lower case and trailing slash, and the listing's own
  // OneDrive entry is not added beside it. A variable naming no folder is ignored, and a failed
  // listing leaves only the variable's folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSystem sys;
    sys.home = c.home;
    if (!c.variable.empty()) sys.env["OneDrive"] = c.variable;
    if (c.variableIsDir) sys.dirs.insert(c.variable);
    // The listing holds one OneDrive folder and one SharePoint folder, and the expected order puts
    // the variable's folder first, then the listing entries.
    if (c.listable) sys.listings["/home/bob"] = {{"OneDrive", true}, {"SharePoint", true}};
    std::vector<std::string> got;
    for (const DriveInfo& d : DiscoverSharePointAndOneDrive(sys)) {
      got.push_back(d.MountPoint);
      EXPECT_EQ(d.Type, "sharepoint");
      EXPECT_FALSE(d.IsRoot);
    }
    EXPECT_EQ(got, c.mountPoints);
  }
  // The drive name is the variable's last path component with the trailing slash dropped, and the
  // drive gets the cloud icon.
  FakeSystem sys;
  sys.env["OneDrive"] = "/data/Company OneDrive/";
  sys.dirs = {"/data/Company OneDrive/"};
  std::vector<DriveInfo> got = DiscoverSharePointAndOneDrive(sys);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "Company OneDrive");
  EXPECT_EQ(got[0].Icon, kCloud);
}
#endif

}  // namespace
}  // namespace velk
