// Which mounts show as volumes on Linux, and of which kind.
#include "platform/volumes.h"

#include <gtest/gtest.h>

namespace velk::volumes {
namespace {

// Each line follows the mountinfo layout: id, parent, major:minor, the mount's own root, mount
// point, options, "-", type, source, options. Pseudo and temporary file systems are dropped, as
// are /boot/efi, the squashfs snap and the bind of /home's device (its root is "/bob"). For
// /mnt/backup only the later mount, sde1, survives.
TEST(VisibleMounts, KeepsUserVolumesOnly) {
  const char* text =
      "20 1 0:20 / /proc rw - proc proc rw\n"
      "27 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
      "28 27 8:3 / /home rw - ext4 /dev/sda3 rw\n"
      "29 27 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
      "30 27 0:25 / /run/user/1000 rw - tmpfs tmpfs rw\n"
      "31 27 8:17 / /run/media/bob/STICK rw - vfat /dev/sdb1 rw\n"
      "32 27 8:33 / /media/bob/Photos rw - exfat /dev/sdc1 rw\n"
      "33 27 0:40 / /mnt/nas rw - nfs4 nas:/export rw\n"
      "34 27 0:26 / /dev/shm rw - tmpfs tmpfs rw\n"
      "35 27 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
      "36 27 8:3 /bob /srv/bob-bind rw - ext4 /dev/sda3 rw\n"  // second mount of /home's device
      "37 27 0:50 / /tmp rw - tmpfs tmpfs rw\n"
      "38 27 11:0 / /media/bob/DVD ro - iso9660 /dev/sr0 ro\n"
      "39 27 0:60 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "40 27 0:61 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n"
      "41 27 0:62 / /mnt/backup rw - ext4 /dev/sdd1 rw\n"
      "42 27 0:63 / /mnt/backup rw - ext4 /dev/sde1 rw\n";  // mounted over the previous one
  std::vector<std::string> got;
  for (const mounts::Mount& m : VisibleMounts(mounts::ParseMountInfo(text)))
    got.push_back(m.mountPoint + " " + m.source);
  // The expected list has "/" first and then mount points in ascending order.
  EXPECT_EQ(got, (std::vector<std::string>{"/ /dev/sda2", "/home /dev/sda3", "/media/bob/DVD /dev/sr0",
                                           "/media/bob/Photos /dev/sdc1", "/mnt/backup /dev/sde1",
                                           "/mnt/nas nas:/export", "/run/media/bob/STICK /dev/sdb1"}));
}

// An overlay at "/" is kept although overlays elsewhere are dropped. An empty table still yields
// "/".
TEST(VisibleMounts, RootIsAlwaysFirst) {
  // A container: "/" is an overlay; an empty table still has "/".
  std::vector<mounts::Mount> got =
      VisibleMounts(mounts::ParseMountInfo("500 400 0:90 / / rw - overlay overlay rw\n"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mountPoint, "/");
  got = VisibleMounts({});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mountPoint, "/");
}

// Network types give Remote even when the removable flag is set. iso9660 and udf give CDRom even
// on a loop device, and a /dev/sr source gives CDRom even when formatted vfat. Otherwise the
// removable flag chooses between Fixed and Removable.
TEST(KindOf, FromTypeDeviceAndRemovableFlag) {
  struct Case {
    const char* fsType;
    const char* source;
    bool removable;
    Kind want;
  } cases[] = {
      {"ext4", "/dev/sda1", false, Kind::Fixed},     {"vfat", "/dev/sdb1", true, Kind::Removable},
      {"nfs4", "nas:/x", false, Kind::Remote},       {"cifs", "//srv/share", true, Kind::Remote},
      {"fuse.sshfs", "bob@h:", false, Kind::Remote}, {"iso9660", "/dev/sr0", true, Kind::CDRom},
      {"udf", "/dev/loop3", false, Kind::CDRom},     {"vfat", "/dev/sr1", true, Kind::CDRom},
  };
  for (const Case& c : cases) {
    mounts::Mount m;
    m.fsType = c.fsType;
    m.source = c.source;
    EXPECT_EQ(KindOf(m, c.removable), c.want) << c.fsType << " " << c.source;
  }
}

// Each "\\x" followed by two hex digits in either case becomes one raw byte. An escape cut short,
// like "\\x2" at the end, is copied unchanged. Escaped multi-byte UTF-8 comes back whole.
TEST(DecodeUdevLabel, HexEscapes) {
  EXPECT_EQ(DecodeUdevLabel("My\\x20Stick"), "My Stick");
  EXPECT_EQ(DecodeUdevLabel("a\\x2fb\\x5c"), "a/b\\");
  EXPECT_EQ(DecodeUdevLabel("plain"), "plain");
  EXPECT_EQ(DecodeUdevLabel("bad\\x2"), "bad\\x2");
  EXPECT_EQ(DecodeUdevLabel("\\xC3\\xA9t\\xC3\\xA9"), "\xC3\xA9t\xC3\xA9");
}

}  // namespace
}  // namespace velk::volumes
