// Every spelling of a volume root is recognised (the delete endpoint's guard).
#include "platform/volume_roots.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <filesystem>

#include "support/temp_dir.h"

namespace velk::roots {
namespace {

// The Windows table needs no disk. A drive counts as a root whether it has a trailing separator or
// not, and with either slash. Doubled separators also count, as do "." and ".." that lead back to
// the drive or share, so "C:foo\\.." counts as "C:". A bare server, a bare "\\\\?\\" and the
// device forms "\\\\?\\" and "\\\\.\\" are roots too. Any path that names an entry below the drive
// or share is not a root, for example "C:x", "\\x" or "\\\\?\\C:\\x".
TEST(IsWinVolumeRoot, Table) {
  struct Case {
    const char* p;
    bool root;
  } cases[] = {
      {"C:\\", true},
      {"c:\\", true},
      {"C:", true},
      {"C:/", true},
      {"D:\\", true},
      {"C:\\\\", true},
      {"C:\\.", true},
      {"C:\\..", true},
      {"C:\\Windows\\..", true},
      {"C:.", true},
      {"C:foo\\..", true},
      {"\\", true},
      {"/", true},
      {"\\\\srv\\share", true},
      {"//srv/share/", true},
      {"\\\\srv\\share\\.", true},
      {"\\\\srv\\share\\x\\..", true},
      {"\\\\srv", true},
      {"\\\\srv\\", true},
      {"\\\\?\\C:\\", true},
      {"\\\\.\\D:", true},
      {"\\\\?\\UNC\\srv\\share", true},
      {"//?/c:/", true},
      {"\\\\?\\", true},
      {"C:\\Windows", false},
      {"C:\\a\\b", false},
      {"\\\\srv\\share\\x", false},
      {"\\\\?\\C:\\x", false},
      {"docs", false},
      {"C:x", false},
      {"\\x", false},
  };
  // Each row streams its path, so a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(IsWinVolumeRoot(c.p), c.root) << c.p;
}

TEST(IsPosixVolumeRoot, Table) {
  // A listed mount point is a root once its path is normalised. "/mnt/my share" checks that a
  // space inside a name is kept.
  const std::vector<std::string> mounts = {"/", "/home", "/media/bob/STICK", "/mnt/my share"};
  struct Case {
    const char* p;
    // The false rows show that matching goes by whole components. "/homes" is not "/home", and
    // "/mnt/my" is not "/mnt/my share". A folder on the way to a mount, such as "/media/bob", is
    // not a root either.
    bool root;
  } cases[] = {
      {"/", true},
      {"//", true},
      {"/.", true},
      {"/..", true},
      {"///", true},
      {"/home/..", true},
      {"/tmp/../", true},
      {"/home", true},
      {"/home/", true},
      {"//home//", true},
      {"/home/./", true},
      {"/home/bob/..", true},
      {"/media/bob/STICK", true},
      {"/media/bob/x/../STICK/", true},
      {"/mnt/my share", true},
      {"/home/bob", false},
      {"/media/bob", false},
      {"/media/bob/STICK/a", false},
      {"/homes", false},
      {"/mnt/my", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPosixVolumeRoot(c.p, mounts), c.root) << c.p;
}

// The answer is true only when a listed mount lies strictly beneath the path. A mount at the path
// itself, such as "/media/bob/STICK" or "/home", does not count. The trailing slash in "/mnt/my
// share/" is still matched from "/mnt". "/mnt/./my" normalises to "/mnt/my", which is only a
// prefix of a component, so it is false. "/media/bob/x/.." becomes "/media/bob", which holds
// "STICK".
TEST(HasPosixMountBelow, Table) {
  const std::vector<std::string> mounts = {"/", "/home", "/media/bob/STICK", "/mnt/my share/"};
  struct Case {
    const char* p;
    bool holds;
  } cases[] = {
      {"/", true},
      {"/media", true},
      {"/media/bob/", true},
      {"/mnt", true},
      {"/mnt/./my", false},
      {"/media/bob/STICK", false},
      {"/media/bob/STICK/x", false},
      {"/home", false},
      {"/media/bo", false},
      {"/tmp", false},
      {"/media/bob/x/..", true},
  };
  for (const Case& c : cases) EXPECT_EQ(HasPosixMountBelow(c.p, mounts), c.holds) << c.p;
}

#ifndef _WIN32  // POSIX roots, links and mounts
// The empty path and "/../.." both count as "/". The "/proc" rows expect /proc to be a mount on
// the host that runs the test.
TEST(IsVolumeRoot, NativeSpellingsOfTheRoot) {
  // Pure checks only: nothing is touched.
  for (const char* p : {"", "/", "//", "/.", "/proc/..", "/proc", "/proc/", "/../.."})
    EXPECT_TRUE(IsVolumeRoot(p)) << p;
  std::filesystem::path tmp = std::filesystem::temp_directory_path();
  // A path that does not exist is never reported as a root.
  EXPECT_FALSE(IsVolumeRoot((tmp / "velk-no-such-entry").string()));
}

// The links are made under a temporary folder, so the test leaves nothing behind.
TEST(IsVolumeRoot, LinksAndUnlistedMounts) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "real");
  fs::create_directory_symlink("/", dir / "to-root");
  fs::create_directory_symlink(dir / "real", dir / "to-real");
  // A link is not a root: removing it removes only the link.
  EXPECT_FALSE(IsVolumeRoot((dir / "to-root").string()));
  EXPECT_FALSE(IsVolumeRoot((dir / "to-real").string()));
  EXPECT_FALSE(IsVolumeRoot((dir / "real").string()));
  // What a folder resolves to counts: "to-root/proc" is /proc.
  EXPECT_TRUE(IsVolumeRoot((dir / "to-root" / "proc").string()));
  // Mounting needs privilege. When the call fails, the checks on mounts are skipped rather than
  // failed.
  if (::mount("tmpfs", (dir / "real").c_str(), "tmpfs", 0, "size=1m") == 0) {
    EXPECT_TRUE(IsVolumeRoot((dir / "real").string()));
    EXPECT_TRUE(IsVolumeRoot((dir / "real" / "x" / "..").string()));
    // Even while its target is a mount point, the link itself is still not a root.
    EXPECT_FALSE(IsVolumeRoot((dir / "to-real").string()));
    ::umount2((dir / "real").c_str(), MNT_DETACH);
  }
}
#endif

}  // namespace
}  // namespace velk::roots
