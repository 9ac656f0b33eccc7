// Root indexing through the real binary: the start-up scan, "/api/scan",
// "/api/status", and restoring the index from the cache file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/cache_file.h"
#include "engine/index.h"
#include "harness.h"
#include "platform/paths.h"

namespace velk::testing {
namespace {

// The status reply up to its change counter, whose value depends on how the
// scan batched its records.
std::string statusBody(int64_t count, const std::string& currentPath, const std::string& root) {
  nlohmann::json cur = currentPath, rt = root;
  return "{\"indexed_count\":" + std::to_string(count) +
         ",\"is_scanning\":false,\"is_content_indexing\":false,\"content_indexed\":0,\"content_total\":0,"
         "\"last_content_indexed\":0,\"current_path\":" +
         cur.dump() + ",\"root_path\":" + rt.dump() + ",\"index_generation\":";
}

// Waits until the status begins with `want` (the index generation and the
// live fields follow it); returns the prefix seen.
std::string statusPrefix(Instance& app, const std::string& want) {
  std::string got = app.WaitForJSON("/api/status", want);
  return got.substr(0, want.size());
}

// The scan task saves the cache file right after its scan; the file appears
// whole (written elsewhere and renamed).
void waitForFile(const std::filesystem::path& p) {
  for (int i = 0; i < 200 && !std::filesystem::exists(p); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

TEST(RootIndexing, StartupScanFillsTheIndex) {
  TempDir root;
  root.Write("a.txt", "abc");
  root.Write("sub/b.txt", "b");
  root.Write("sub/deeper/c.txt", "c");
  root.Write("temp/skipped.txt", "x");  // an excluded folder: entered into current_path, not indexed
  Instance app({}, root.str());
  // root, a.txt, sub, sub/b.txt, sub/deeper, sub/deeper/c.txt
  std::string want = statusBody(6, (root.path() / "temp").string(), root.str());
  EXPECT_EQ(statusPrefix(app, want), want);
  auto res = app.client().Get("/api/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  // The change counter stands still while nothing changes and grows with a
  // change made through the service.
  auto generation = [&] {
    return nlohmann::json::parse(app.client().Get("/api/status")->body)["index_generation"];
  };
  auto before = generation();
  EXPECT_EQ(generation(), before);
  nlohmann::json rename = {{"old_path", (root.path() / "a.txt").string()}, {"new_name", "renamed.txt"}};
  ASSERT_TRUE(app.client().Post("/api/rename", rename.dump(), "application/json"));
  EXPECT_GT(generation().get<int64_t>(), before.get<int64_t>());
}

TEST(RootIndexing, ScanRequests) {
  TempDir root;
  root.Write("one.txt", "1");
  Instance app({}, root.str());
  const std::string home = app.home().str();
  const std::string proj = (app.home().path() / "proj").string();
  app.home().Write("proj/x.txt", "x");
  app.home().Write("proj/y.txt", "y");
  const std::string missing = (root.path() / "does-not-exist").string();

  struct Case {
    const char* name;
    std::string body;
    std::string wantRoot;
    int64_t wantCount;
  } cases[] = {
      {"tilde and rest", R"({"path":"~/proj"})", proj, 3},
      {"empty body: the current root again", "", proj, 3},
      {"broken body is ignored", R"({"path": 5)", proj, 3},
      {"key matched ignoring case", "{\"PATH\":" + nlohmann::json(root.str()).dump() + ",\"Clear\":true}",
       root.str(), 2},
      {"tilde alone", R"({"path":"~"})", home, -1},
      {"missing root still becomes current", "{\"path\":" + nlohmann::json(missing).dump() + "}", missing, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = app.client().Post("/api/scan", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    nlohmann::json rootJson = c.wantRoot;
    EXPECT_EQ(res->body, "{\"root\":" + rootJson.dump() + ",\"success\":true}\n");
    std::string needle = "\"root_path\":" + rootJson.dump();
    std::string body = app.WaitForJSON("/api/status", needle);
    // Wait for the scan to end with the expected count.
    auto done = [&](const std::string& b) {
      auto j = nlohmann::json::parse(b);
      return !j["is_scanning"].get<bool>() && (c.wantCount < 0 || j["indexed_count"] == c.wantCount) &&
             j["root_path"] == c.wantRoot;
    };
    for (int i = 0; i < 200 && !done(body); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      body = app.client().Get("/api/status")->body;
    }
    EXPECT_TRUE(done(body)) << body;
  }
}

TEST(RootIndexing, OtherRootsAreScannedNotRestored) {
  TempDir home, first, second;
  first.Write("a.txt", "a");
  first.Write("b.txt", "b");
  second.Write("only.txt", "x");
  {
    Instance a({}, first.str(), home);
    std::string want = statusBody(3, first.str(), first.str());
    ASSERT_EQ(statusPrefix(a, want), want);
    waitForFile(home.path() / "appdata" / "VelkSearch" / "index.bin");
    a.Stop();
  }
  // Whatever the first run saved, a root other than the default one is
  // always scanned.
  Instance b({}, second.str(), home);
  std::string want = statusBody(2, second.str(), second.str());
  EXPECT_EQ(statusPrefix(b, want), want);
  RunResult r = b.Stop();
  EXPECT_EQ(r.out.find("Restored"), std::string::npos) << r.out;
}

TEST(RootIndexing, DefaultRootIsRestoredFromTheCacheFile) {
  TempDir home, first;
  first.Write("a.txt", "a");
  first.Write("sub/b.txt", "b");
  const std::string cache = (home.path() / "appdata" / "VelkSearch" / "index.bin").string();
  {
    // A cache file of the root "/" made here: a scan of "/" would read the
    // whole machine.
    Index idx(NewContentManager());
    idx.BatchAdd({NewFileRecord("/", 0, 1, 1, true), NewFileRecord(first.str(), 0, 1, 1, true),
                  NewFileRecord(path::Join(first.str(), "a.txt"), 1, 1, 1, false),
                  NewFileRecord(path::Join(first.str(), "sub"), 0, 1, 1, true)});
    std::filesystem::create_directories(std::filesystem::path(cache).parent_path());
    ASSERT_TRUE(SaveToFile(idx, cache).ok());
  }
  InstanceOptions options;
  options.home = &home;
  // Nor may the walk that compares a restored index with the disk run here.
  options.env = {"VELK_WATCH_BACKEND=off"};
  Instance app({}, "/", options);
  std::string want = statusBody(4, "", "/");
  EXPECT_EQ(statusPrefix(app, want), want);
  // A scan request without clearing restores again, inside the request.
  auto res = app.client().Post("/api/scan", R"({"clear":false})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"root\":\"/\",\"success\":true}\n");
  RunResult r = app.Stop();
  std::string line = "\xE2\x9C\x93 Restored 4 files from cache (" + cache + ")\n";
  size_t at = r.out.find(line);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(line, at + 1), std::string::npos) << "restored twice: " << r.out;
}

TEST(RootIndexing, ScanReadsTextWhenAsked) {
  TempDir root;
  root.Write("notes.txt", "the zanzibar quokka");
  root.Write("README", "a quokka too");
  root.Write("pic.png", "quokka");             // not a text file
  root.Write("node_modules/x.txt", "quokka");  // not walked
  Instance app({}, root.str());
  auto& c = app.client();
  auto contentHits = [&] {
    auto res = c.Get("/api/search?q=quokka&content=true&sort=name&asc=true&limit=100");
    std::vector<std::string> paths;
    if (!res) return paths;
    auto j = nlohmann::json::parse(res->body);
    if (j["results"].is_array())
      for (const auto& r : j["results"]) paths.push_back(r["path"]);
    return paths;
  };
  for (bool indexContent : {true, false}) {
    SCOPED_TRACE(indexContent);
    nlohmann::json body = {{"path", root.str()}, {"clear", true}, {"index_content", indexContent}};
    ASSERT_TRUE(c.Post("/api/scan", body.dump(), "application/json"));
    std::string want = statusBody(4, path::Join(root.str(), "node_modules"), root.str());
    ASSERT_EQ(statusPrefix(app, want), want);
    std::vector<std::string> hits = contentHits();
    // The readers finish just after the walk; give them a moment.
    for (int i = 0; i < 100 && indexContent && hits.size() < 2; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      hits = contentHits();
    }
    std::vector<std::string> wantHits;
    if (indexContent) wantHits = {path::Join(root.str(), "README"), path::Join(root.str(), "notes.txt")};
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, wantHits);
  }
}

}  // namespace
}  // namespace velk::testing

namespace velk::testing {
namespace {

nlohmann::json statusOf(Instance& app) {
  auto res = app.client().Get("/api/status");
  return res ? nlohmann::json::parse(res->body) : nlohmann::json::object();
}

std::vector<std::string> allPaths(Instance& app) {
  std::vector<std::string> out;
  auto res = app.client().Get("/api/search?limit=10000&q=");
  if (!res) return out;
  auto j = nlohmann::json::parse(res->body);
  if (j["results"].is_array())
    for (const auto& r : j["results"]) out.push_back(r["path"]);
  std::sort(out.begin(), out.end());
  return out;
}

// Two scan requests at once: whichever the service takes last decides both
// the current root and the index, never one each.
TEST(RootIndexing, ConcurrentScanRequestsAgreeOnTheRoot) {
  TempDir one, two;
  for (int i = 0; i < 300; i++) one.Write("d" + std::to_string(i % 7) + "/one" + std::to_string(i), "1");
  for (int i = 0; i < 50; i++) two.Write("two" + std::to_string(i), "2");
  InstanceOptions options;
  options.env = {"VELK_WATCH_BACKEND=off"};
  Instance app({}, one.str(), options);
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    std::thread a([&] {
      app.client().Post("/api/scan", nlohmann::json{{"path", one.str()}}.dump(), "application/json");
    });
    std::thread b([&] {
      app.client().Post("/api/scan", nlohmann::json{{"path", two.str()}}.dump(), "application/json");
    });
    a.join();
    b.join();
    nlohmann::json st;
    for (int i = 0; i < 400; i++) {
      st = statusOf(app);
      if (!st.value("is_scanning", true)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const std::string root = st["root_path"];
    ASSERT_TRUE(root == one.str() || root == two.str()) << st.dump();
    const int64_t want = root == one.str() ? 308 : 51;
    EXPECT_EQ(st["indexed_count"], want) << st.dump();
    for (const std::string& p : allPaths(app)) ASSERT_EQ(p.rfind(root, 0), 0u) << p << " under root " << root;
  }
}

// A root given relative to the service's working folder, at start or by
// request, is indexed as that folder's full path: every result is a path
// the file operations accept (they refuse relative ones).
TEST(RootIndexing, ARelativeRootBecomesAFullPath) {
  TempDir cwd;
  cwd.Write("keep/a.txt", "a");
  cwd.Write("keep/sub/b.txt", "b");
  const std::string keep = (cwd.path() / "keep").string(), sub = (cwd.path() / "keep" / "sub").string();
  InstanceOptions options;
  options.env = {"VELK_WATCH_BACKEND=off"};
  options.cwd = cwd.str();
  Instance app({}, "keep", options);
  app.WaitForJSON("/api/status", "\"indexed_count\":4,\"is_scanning\":false");
  EXPECT_EQ(statusOf(app)["root_path"], keep);
  const std::string b = (cwd.path() / "keep" / "sub" / "b.txt").string();
  EXPECT_EQ(allPaths(app),
            (std::vector<std::string>{keep, (cwd.path() / "keep" / "a.txt").string(), sub, b}));

  const std::string relativeSub = (std::filesystem::path("keep") / "sub").string();
  auto res = app.client().Post("/api/scan", nlohmann::json{{"path", relativeSub}}.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"root\":" + nlohmann::json(sub).dump() + ",\"success\":true}\n");
  app.WaitForJSON("/api/status", "\"indexed_count\":2,\"is_scanning\":false");
  EXPECT_EQ(statusOf(app)["root_path"], sub);
  EXPECT_EQ(allPaths(app), (std::vector<std::string>{sub, b}));
}

#ifndef _WIN32
// A root that is a link is indexed through it, under the name given; links
// beneath it stay single records. (Folder links need privileges on Windows,
// and paths here are joined with "/".)
TEST(RootIndexing, ARootThatIsALinkIsFollowed) {
  TempDir real, links;
  real.Write("a.txt", "a");
  real.Write("sub/b.txt", "b");
  std::filesystem::create_directory_symlink(real.path() / "sub", real.path() / "inner_link");
  const std::string link = (links.path() / "data-link").string();
  std::filesystem::create_directory_symlink(real.path(), link);
  const std::vector<std::string> want = {link, link + "/a.txt", link + "/inner_link", link + "/sub",
                                         link + "/sub/b.txt"};
  InstanceOptions options;
  options.env = {"VELK_WATCH_BACKEND=off"};
  {
    SCOPED_TRACE("start-up root");
    Instance app({}, link, options);
    std::string body = app.WaitForJSON("/api/status", "\"indexed_count\":5,\"is_scanning\":false");
    EXPECT_EQ(statusOf(app)["root_path"], link);
    EXPECT_EQ(allPaths(app), want);
  }
  {
    SCOPED_TRACE("scan request");
    Instance app({}, real.str(), options);
    app.WaitForJSON("/api/status", "\"is_scanning\":false");
    auto res = app.client().Post("/api/scan", nlohmann::json{{"path", link}}.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{\"root\":" + nlohmann::json(link).dump() + ",\"success\":true}\n");
    app.WaitForJSON("/api/status", "\"indexed_count\":5,\"is_scanning\":false");
    EXPECT_EQ(allPaths(app), want);
  }
}
#endif

}  // namespace
}  // namespace velk::testing
