// The live index through the real Windows binary: what changes on disk after
// the start-up scan shows in "/api/search" without a rescan, reported by the
// one subtree watch on the root.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness.h"
#include "live_helpers.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

// One expectation: searching for `query` finds the path `rel` joined to the root, or does not, and
// a found record must have `size` unless `size` is below 0.
struct Expect {
  std::string query;
  std::string rel;  // beneath the root, with backslashes
  bool present;
  int64_t size = -1;
};

// Looks the joined path up among every search hit. An absent expectation holds once the key is
// gone; a present one needs the key and, when `size` is 0 or more, an equal size. For example,
// {"grow", "grow.txt", true, 100} holds only after grow.txt is reported at 100 bytes.
bool holds(Instance& app, const fs::path& root, const Expect& e) {
  auto hits = found(app, e.query);
  auto it = hits.find((root / e.rel).string());
  if (!e.present) return it == hits.end();
  return it != hits.end() && (e.size < 0 || it->second == e.size);
}

// The tree is made before the service starts, so the start-up scan indexes it; each case then
// changes disk and waits for searches to show it.
TEST(LiveIndexWindows, ChangesOnDiskShowInSearches) {
  TempDir root, outside;
  const fs::path r = root.path(), out = outside.path();
  writeFile(r / "ren_old.txt", "r");
  writeFile(r / "fold_old" / "sub" / "inner_leaf.txt", "i");
  writeFile(out / "arriving" / "in" / "arrived_leaf.txt", "a");
  writeFile(r / "leaving" / "left_leaf.txt", "l");
  writeFile(r / "doomed" / "x" / "doomed_leaf.txt", "d");
  writeFile(r / "grow.txt", "g");

  // Default options leave the watch backend to the service; it is only read after `watch_ready`
  // turns true.
  Instance app({}, root.str());
  ASSERT_TRUE(eventually([&] { return status(app).value("watch_ready", false); })) << status(app).dump();
  nlohmann::json st = status(app);
  EXPECT_EQ(st["watch_backend"], "ReadDirectoryChangesW");
  // A single watch on the root is expected to report changes in every folder beneath it.
  EXPECT_EQ(st["folders_watched"], 1);

  // Each `act` captures `r` and `out` by reference, so it works on the folders made above.
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<Expect> expect;
  } cases[] = {
      {"create a file",
       [&] { writeFile(r / "fresh_one.txt", "abc"); },
       {{"fresh_one", "fresh_one.txt", true, 3}}},
      {"folders and a file made at once",
       [&] {
         fs::create_directories(r / "deepa" / "deepb" / "deepc");
         writeFile(r / "deepa" / "deepb" / "deepc" / "deepx.txt", "x");
       },
       {{"deepb", "deepa\\deepb", true}, {"deepx", "deepa\\deepb\\deepc\\deepx.txt", true, 1}}},
      {"rename a file within",
       [&] { fs::rename(r / "ren_old.txt", r / "ren_new.txt"); },
       {{"ren_old", "ren_old.txt", false}, {"ren_new", "ren_new.txt", true}}},
      {"rename a folder within",
       [&] { fs::rename(r / "fold_old", r / "fold_new"); },
       {{"inner_leaf", "fold_old\\sub\\inner_leaf.txt", false},
        {"inner_leaf", "fold_new\\sub\\inner_leaf.txt", true}}},
      {"move in from outside",
       [&] { fs::rename(out / "arriving", r / "arriving"); },
       {{"arrived_leaf", "arriving\\in\\arrived_leaf.txt", true}}},
      {"move out",
       [&] { fs::rename(r / "leaving", out / "leaving"); },
       {{"leaving", "leaving", false}, {"left_leaf", "leaving\\left_leaf.txt", false}}},
      {"delete a subtree",
       [&] { fs::remove_all(r / "doomed"); },
       {{"doomed", "doomed", false}, {"doomed_leaf", "doomed\\x\\doomed_leaf.txt", false}}},
      {"overwrite",
       [&] { writeFile(r / "grow.txt", std::string(100, 'g')); },
       {{"grow", "grow.txt", true, 100}}},
      {"names under excluded folders",
       [&] {
         writeFile(r / "node_modules" / "pkg" / "hidden_mod.txt", "x");
         writeFile(r / "excl_sentinel.txt", "x");
       },
       {{"excl_sentinel", "excl_sentinel.txt", true},
        {"hidden_mod", "node_modules\\pkg\\hidden_mod.txt", false}}},
  };
  // Cases run in order on one live tree: later checks and the final comparison see what every
  // earlier case left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    // Each expectation gets its own bounded wait, so a slow change fails alone instead of hiding
    // the rest.
    for (const Expect& e : c.expect)
      EXPECT_TRUE(eventually([&] { return holds(app, r, e); }))
          << e.rel << (e.present ? " missing" : " still found");
  }
  st = status(app);
  EXPECT_GT(st["events_applied"].get<int64_t>(), 0);
  EXPECT_GT(st["last_event_time"].get<int64_t>(), 0);

  // The index ends equal to what a fresh scan finds.
  auto all = [](Instance& a) {
    auto res = a.client().Get("/api/search?limit=100000&q=");
    std::vector<std::string> paths;
    const nlohmann::json body = nlohmann::json::parse(res->body);  // outlives the loop below
    for (const auto& x : body["results"]) paths.push_back(x["path"]);
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  // A second instance on the same root, with watching off, gives the index a fresh scan alone
  // produces.
  InstanceOptions off;
  off.env = {"VELK_WATCH_BACKEND=off"};
  Instance fresh({}, root.str(), off);
  // Not scanning alone could be read before its scan began; the tree is
  // never empty, so a count tells the scan has filled the index.
  ASSERT_TRUE(eventually([&] {
    const nlohmann::json st = status(fresh);
    return !st.value("is_scanning", true) && st.value("indexed_count", 0) > 0;
  }));
  // Both lists are sorted paths, so they match only if live updates left no stale and no missing
  // record.
  EXPECT_EQ(all(app), all(fresh));
}

}  // namespace
}  // namespace velk::testing
