// The root watcher's registrations and the mount facts a walk relies on.
#include "engine/watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/mount_map.h"

namespace velk {
namespace {

// Watcher tasks end asynchronously once their signal closes.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 400; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST(Watcher, StartAndStopTwice) {
  auto index = NewIndex();
  Watcher w(index);
  w.Stop();  // before any Start: nothing happens
  EXPECT_FALSE(w.IsWatching());
  EXPECT_EQ(w.RunningTasks(), 0);

  EXPECT_TRUE(w.Start("/first").ok());
  EXPECT_TRUE(w.Start("/second").ok());
  EXPECT_TRUE(w.IsWatching());
  EXPECT_EQ(w.WatchedPath(), "/second");
  EXPECT_TRUE(eventually([&] { return w.RunningTasks() == 1; })) << "the first task ended, one runs";

  w.Stop();
  w.Stop();
  EXPECT_FALSE(w.IsWatching());
  EXPECT_EQ(w.WatchedPath(), "/second");
  EXPECT_TRUE(eventually([&] { return w.RunningTasks() == 0; }));

  EXPECT_TRUE(w.Start("/third").ok()) << "watching again after a stop";
  EXPECT_TRUE(eventually([&] { return w.RunningTasks() == 1; }));
  w.Stop();
  EXPECT_TRUE(eventually([&] { return w.RunningTasks() == 0; }));
  EXPECT_EQ(index->Count(), 0u) << "a watcher never touches the index";
}

TEST(MountMap, PseudoAndNetworkMounts) {
  std::vector<mounts::Mount> table = {
      {"/", "ext4", "/dev/vda", 0},           {"/proc", "proc", "proc", 0},
      {"/sys", "sysfs", "sysfs", 0},          {"/mnt/share", "nfs4", "srv:/export", 0},
      {"/mnt/share/local", "ext4", "/dev/vdb", 0},
      {"/mnt/over", "nfs", "srv:/x", 0},      {"/mnt/over", "tmpfs", "tmpfs", 0},  // mounted over
  };
  mounts::MountMap m(table);
  using K = mounts::MountMap::Kind;
  struct Case {
    const char* path;
    K at;
    bool onNetwork;
  } cases[] = {
      {"/", K::kOther, false},
      {"/proc", K::kPseudo, false},
      {"/sys", K::kPseudo, false},
      {"/home", K::kNone, false},
      {"/mnt/share", K::kNetwork, true},
      {"/mnt/share/docs/a.txt", K::kNone, true},
      {"/mnt/sharex", K::kNone, false},
      {"/mnt/share/local/x", K::kNone, false},
      {"/mnt/over/y", K::kNone, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m.At(c.path), c.at) << c.path;
    EXPECT_EQ(m.OnNetwork(c.path), c.onNetwork) << c.path;
  }
}

}  // namespace
}  // namespace velk
