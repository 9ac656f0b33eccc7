// The live index through the real binary: what changes on disk after the
// start-up scan shows in "/api/search" without a rescan, with each Linux
// change feed, within a watch budget, and for the service's own file
// operations.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness.h"
#include "live_helpers.h"
#include "platform/paths.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

// One expectation: a path (relative to the root) is found with `query`, or
// not, and when found has `size` (below 0: any).
struct Expect {
  std::string query;
  std::string rel;
  bool present;
  int64_t size = -1;
};

struct Case {
  const char* name;
  std::function<void(const fs::path& root, const fs::path& outside)> act;
  std::vector<Expect> expect;
};

std::vector<Case> cases() {
  return {
      {"create a file",
       [](const fs::path& r, const fs::path&) { writeFile(r / "fresh_one.txt", "abc"); },
       {{"fresh_one", "fresh_one.txt", true, 3}}},
      {"mkdir -p and a file at once",
       [](const fs::path& r, const fs::path&) {
         fs::create_directories(r / "deepa" / "deepb" / "deepc");
         writeFile(r / "deepa" / "deepb" / "deepc" / "deepx.txt", "x");
       },
       {{"deepa", "deepa", true},
        {"deepb", "deepa/deepb", true},
        {"deepc", "deepa/deepb/deepc", true},
        {"deepx", "deepa/deepb/deepc/deepx.txt", true, 1}}},
      {"rename a file within",
       [](const fs::path& r, const fs::path&) { fs::rename(r / "ren_old.txt", r / "ren_new.txt"); },
       {{"ren_old", "ren_old.txt", false}, {"ren_new", "ren_new.txt", true}}},
      {"rename a folder within",
       [](const fs::path& r, const fs::path&) { fs::rename(r / "fold_old", r / "fold_new"); },
       {{"fold_old", "fold_old", false},
        {"inner_leaf", "fold_old/sub/inner_leaf.txt", false},
        {"inner_leaf", "fold_new/sub/inner_leaf.txt", true},
        {"fold_new", "fold_new", true}}},
      {"move in from outside",
       [](const fs::path& r, const fs::path& out) { fs::rename(out / "arriving", r / "arriving"); },
       {{"arriving", "arriving", true}, {"arrived_leaf", "arriving/in/arrived_leaf.txt", true}}},
      {"move out",
       [](const fs::path& r, const fs::path& out) { fs::rename(r / "leaving", out / "leaving"); },
       {{"leaving", "leaving", false}, {"left_leaf", "leaving/left_leaf.txt", false}}},
      {"delete a subtree",
       [](const fs::path& r, const fs::path&) { fs::remove_all(r / "doomed"); },
       {{"doomed", "doomed", false}, {"doomed_leaf", "doomed/x/doomed_leaf.txt", false}}},
      {"overwrite",
       [](const fs::path& r, const fs::path&) { writeFile(r / "grow.txt", std::string(100, 'g')); },
       {{"grow", "grow.txt", true, 100}}},
      {"truncate",
       [](const fs::path& r, const fs::path&) { fs::resize_file(r / "shrink.txt", 0); },
       {{"shrink", "shrink.txt", true, 0}}},
      {"names under excluded folders",
       [](const fs::path& r, const fs::path&) {
         writeFile(r / "node_modules" / "pkg" / "hidden_mod.txt", "x");
         writeFile(r / "sub" / ".git" / "hidden_git.txt", "x");
         writeFile(r / "excl_sentinel.txt", "x");  // applied in the same or a later batch
       },
       {{"excl_sentinel", "excl_sentinel.txt", true},
        {"hidden_mod", "node_modules/pkg/hidden_mod.txt", false},
        {"hidden_git", "sub/.git/hidden_git.txt", false},
        {"node_modules", "node_modules", false}}},
      {"a link, recorded and not followed",
       [](const fs::path& r, const fs::path& out) {
         fs::create_directory_symlink(out / "target", r / "linked");
       },
       {{"linked", "linked", true}, {"target_leaf", "linked/target_leaf.txt", false}}},
  };
}

// The tree before the start: what the cases rename, move and delete.
void prepare(const fs::path& r, const fs::path& out) {
  writeFile(r / "ren_old.txt", "r");
  writeFile(r / "fold_old" / "sub" / "inner_leaf.txt", "i");
  writeFile(out / "arriving" / "in" / "arrived_leaf.txt", "a");
  writeFile(r / "leaving" / "left_leaf.txt", "l");
  writeFile(r / "doomed" / "x" / "doomed_leaf.txt", "d");
  writeFile(r / "grow.txt", "g");
  writeFile(r / "shrink.txt", "12345");
  writeFile(out / "target" / "target_leaf.txt", "t");
  fs::create_directories(r / "sub");
}

bool holds(Instance& app, const fs::path& root, const Expect& e) {
  auto hits = found(app, e.query);
  auto it = hits.find((root / e.rel).string());
  if (!e.present) return it == hits.end();
  return it != hits.end() && (e.size < 0 || it->second == e.size);
}

InstanceOptions offOptions() {
  InstanceOptions o;
  o.env = {"VELK_WATCH_BACKEND=off"};
  return o;
}

class LiveIndex : public ::testing::TestWithParam<const char*> {};

TEST_P(LiveIndex, ChangesOnDiskShowInSearches) {
  const std::string backend = GetParam();
  TempDir root, outside;
  prepare(root.path(), outside.path());
  InstanceOptions options;
  options.env = {"VELK_WATCH_BACKEND=" + backend};
  Instance app({}, root.str(), options);
  ASSERT_TRUE(eventually([&] { return status(app).value("watch_ready", false); })) << status(app).dump();
  nlohmann::json st = status(app);
  if (st["watch_backend"] != backend) GTEST_SKIP() << backend << " is not available here: " << st.dump();

  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    c.act(root.path(), outside.path());
    for (const Expect& e : c.expect) {
      EXPECT_TRUE(eventually([&] { return holds(app, root.path(), e); }))
          << e.rel << (e.present ? " missing" : " still found");
    }
  }
  st = status(app);
  EXPECT_GT(st["events_applied"].get<int64_t>(), 0);
  EXPECT_GT(st["last_event_time"].get<int64_t>(), 0);
  EXPECT_GE(st["folders_watched"].get<int64_t>(), 1);

  // The index ends equal to what a fresh scan finds.
  auto all = [&](Instance& a) {
    auto res = a.client().Get("/api/search?limit=100000&q=");
    std::vector<std::string> paths;
    const nlohmann::json body = nlohmann::json::parse(res->body);  // outlives the loop below
    for (const auto& r : body["results"]) paths.push_back(r["path"]);
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  Instance fresh({}, root.str(), offOptions());
  // Not scanning alone could be read before its scan began; the tree is
  // never empty, so a count tells the scan has filled the index.
  ASSERT_TRUE(eventually([&] {
    const nlohmann::json st = status(fresh);
    return !st.value("is_scanning", true) && st.value("indexed_count", 0) > 0;
  }));
  EXPECT_EQ(all(app), all(fresh));
}

INSTANTIATE_TEST_SUITE_P(Backends, LiveIndex, ::testing::Values("inotify", "fanotify"));

// With a budget of one watch only the root is watched; deeper folders are
// covered by the periodic check of their modification times.
TEST(LiveIndexBudget, FoldersBeyondTheBudgetArePolled) {
  TempDir root;
  writeFile(root.path() / "a" / "b" / "old.txt", "o");
  InstanceOptions options;
  options.env = {"VELK_WATCH_BACKEND=inotify", "VELK_WATCH_BUDGET=1", "VELK_WATCH_POLL_MS=200"};
  Instance app({}, root.str(), options);
  ASSERT_TRUE(eventually([&] { return status(app).value("watch_ready", false); }));
  nlohmann::json st = status(app);
  EXPECT_EQ(st["watch_backend"], "inotify");
  EXPECT_EQ(st["folders_watched"], 1);
  EXPECT_EQ(st["folders_polled"], 2) << st.dump();

  writeFile(root.path() / "top_level.txt", "t");               // the watched root
  writeFile(root.path() / "a" / "b" / "polled_new.txt", "p");  // a polled folder
  fs::create_directories(root.path() / "a" / "b" / "c_new");
  writeFile(root.path() / "a" / "b" / "c_new" / "below_new.txt", "b");
  fs::remove(root.path() / "a" / "b" / "old.txt");
  for (const Expect& e : std::vector<Expect>{{"top_level", "top_level.txt", true},
                                             {"polled_new", "a/b/polled_new.txt", true},
                                             {"below_new", "a/b/c_new/below_new.txt", true},
                                             {"old", "a/b/old.txt", false}}) {
    EXPECT_TRUE(eventually([&] { return holds(app, root.path(), e); })) << e.rel;
  }
  EXPECT_EQ(status(app)["folders_watched"], 1) << "the budget holds";
}

// A root deleted and made again is a new folder: it is watched again, and
// what it holds then and later shows.
TEST(LiveIndexRoot, ARootDeletedAndMadeAgainIsWatchedAgain) {
  TempDir base;
  const fs::path root = base.path() / "r";
  writeFile(root / "old.txt", "o");
  InstanceOptions options;
  options.env = {"VELK_WATCH_BACKEND=inotify", "VELK_WATCH_POLL_MS=200"};
  Instance app({}, root.string(), options);
  ASSERT_TRUE(eventually([&] { return status(app).value("watch_ready", false); }));
  if (status(app)["watch_backend"] != "inotify") GTEST_SKIP() << "inotify is not available here";

  fs::remove_all(root);
  EXPECT_TRUE(eventually([&] { return holds(app, root, {"old", "old.txt", false}); }));
  writeFile(root / "sub" / "back.txt", "b");
  EXPECT_TRUE(eventually([&] { return holds(app, root, {"back", "sub/back.txt", true}); }));
  writeFile(root / "sub" / "later.txt", "l");
  EXPECT_TRUE(eventually([&] { return holds(app, root, {"later", "sub/later.txt", true}); }));
}

// A root that is a mount point shows, once unmounted, the folder it was
// mounted on: that is not the root made again, and the index is kept.
TEST(LiveIndexRoot, AnUnmountedRootKeepsItsIndex) {
  ScopedTmpfs vol;
  if (!vol.ok()) GTEST_SKIP() << vol.reason();
  writeFile(fs::path(vol.str()) / "on_drive.txt", "d");
  InstanceOptions options;
  options.env = {"VELK_WATCH_BACKEND=inotify", "VELK_WATCH_POLL_MS=200"};
  Instance app({}, vol.str(), options);
  ASSERT_TRUE(eventually([&] { return status(app).value("watch_ready", false); }));
  if (status(app)["watch_backend"] != "inotify") GTEST_SKIP() << "inotify is not available here";
  ASSERT_TRUE(holds(app, vol.str(), {"on_drive", "on_drive.txt", true}));

  ASSERT_EQ(::umount2(vol.str().c_str(), MNT_DETACH), 0) << std::strerror(errno);
  // Reads of the feed come every 200 ms: a few of them pass.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(holds(app, vol.str(), {"on_drive", "on_drive.txt", true}));
}

// The service's own operations show at once, with live updates off.
TEST(LiveIndexOwnOperations, PasteNewFolderRenameDeleteShowAtOnce) {
  TempDir root, outside;
  writeFile(root.path() / "src" / "copied_me.txt", "c");
  writeFile(root.path() / "cut" / "cut_me.txt", "m");
  writeFile(root.path() / "renamed_me.txt", "r");
  writeFile(root.path() / "deleted_me" / "deep_del.txt", "d");
  Instance app({}, root.str(), offOptions());
  ASSERT_TRUE(eventually(
      [&] { return !status(app).value("is_scanning", true) && status(app)["indexed_count"] == 8; }));
  auto& c = app.client();
  auto post = [&](const char* path, const nlohmann::json& body) {
    auto res = c.Post(path, body.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  };
  const fs::path r = root.path();
  post("/api/mkdir", {{"target_dir", r.string()}, {"name", "made_here"}});
  post("/api/clipboard/file", {{"paths", {(r / "src" / "copied_me.txt").string()}}, {"is_cut", false}});
  post("/api/clipboard/paste", {{"target_dir", (r / "made_here").string()}});
  post("/api/clipboard/file", {{"paths", {(r / "cut").string()}}, {"is_cut", true}});
  post("/api/clipboard/paste", {{"target_dir", (r / "made_here").string()}});
  post("/api/rename", {{"old_path", (r / "renamed_me.txt").string()}, {"new_name", "renamed_to.txt"}});
  post("/api/delete", {{"paths", {(r / "deleted_me").string()}}});
  // No waiting: each reply came after the index changed.
  for (const Expect& e : std::vector<Expect>{{"made_here", "made_here", true},
                                             {"copied_me", "made_here/copied_me.txt", true},
                                             {"copied_me", "src/copied_me.txt", true},
                                             {"cut_me", "made_here/cut/cut_me.txt", true},
                                             {"cut_me", "cut/cut_me.txt", false},
                                             {"renamed_", "renamed_to.txt", true},
                                             {"renamed_", "renamed_me.txt", false},
                                             {"deep_del", "deleted_me/deep_del.txt", false}}) {
    EXPECT_TRUE(holds(app, r, e)) << e.rel << (e.present ? " missing" : " still found");
  }
}

}  // namespace
}  // namespace velk::testing
#endif  // _WIN32
