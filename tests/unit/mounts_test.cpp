/*
 * Checks that ParseMountInfo turns mountinfo-style text into Mount entries, and that IsPseudoFs
 * and IsNetworkFs classify filesystem types as expected. Outside Windows it also checks that the
 * live table from Current() holds the root mount.
 */
#include "platform/mounts.h"

#include <gtest/gtest.h>

namespace velk::mounts {
namespace {

TEST(Mounts, ParsesMountInfo) {
  // Lines carry zero, one or two optional fields before the lone dash, and one mount point holds
  // an octal escape. One line is not mountinfo at all.
  const char* text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
      "40 22 0:50 / /mnt/my\\040share rw - nfs4 srv:/export rw,vers=4.2\n"
      "garbage line\n"
      "41 22 0:51 / /media/stick rw shared:5 master:2 - vfat /dev/sdb1 rw\n";
  std::vector<Mount> m = ParseMountInfo(text);
  // Five lines give four mounts because the garbage line is dropped.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].mountPoint, "/");
  EXPECT_EQ(m[0].fsType, "ext4");
  EXPECT_EQ(m[0].source, "/dev/sda1");
  EXPECT_EQ(m[1].fsType, "proc");
  // The \040 escape in the text is decoded to a space.
  EXPECT_EQ(m[2].mountPoint, "/mnt/my share");
  EXPECT_EQ(m[2].source, "srv:/export");
  EXPECT_EQ(m[3].mountPoint, "/media/stick");
  EXPECT_EQ(m[3].fsType, "vfat");
  EXPECT_TRUE(IsPseudoFs("proc"));
  EXPECT_TRUE(IsPseudoFs("cgroup2"));
  EXPECT_FALSE(IsPseudoFs("ext4"));
  EXPECT_TRUE(IsNetworkFs("nfs4"));
  EXPECT_TRUE(IsNetworkFs("cifs"));
  EXPECT_FALSE(IsNetworkFs("tmpfs"));
}

#ifndef _WIN32  // Windows has no mount table
TEST(Mounts, CurrentHasRoot) {
  bool root = false;
  // The check passes if any entry in the live table is mounted at "/".
  for (const Mount& m : Current()) root |= m.mountPoint == "/";
  EXPECT_TRUE(root);
}
#endif

}  // namespace
}  // namespace velk::mounts
