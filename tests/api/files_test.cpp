// Delete, rename and mkdir against the real binary, on temporary folders only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "harness.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

httplib::Result post(Instance& app, const std::string& route, const std::string& body) {
  return app.client().Post(route, body, "application/json");
}

// The delete reply as the server writes it (paths here need no escapes).
std::string deleteReply(const std::vector<std::string>& deleted, const std::vector<std::string>& failed) {
  json r = {{"deleted", deleted.empty() ? json(nullptr) : json(deleted)},
            {"failed", failed.empty() ? json(nullptr) : json(failed)},
            {"success", failed.empty()}};
  return r.dump() + "\n";
}

void expectPlainError(const httplib::Result& res, int status, const std::string& body) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status);
  EXPECT_EQ(res->body, body);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST(DeleteEndpoint, RemovesFilesAndTreesAndReportsEach) {
  Instance app;
  TempDir t;
  t.Write("keep.txt", "k");
  t.Write("a.txt", "a");
  t.Write("tree/sub/deep.txt", "d");
  std::string a = (t.path() / "a.txt").string(), tree = (t.path() / "tree").string();
  std::string missing = (t.path() / "never-existed").string();
  auto res = post(app, "/api/delete", json{{"paths", json::array({a, tree, missing})}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, deleteReply({a, tree, missing}, {}));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(t.path() / "keep.txt"));

  // The second path is refused; the first still goes.
  t.Write("b.txt", "b");
  std::string b = (t.path() / "b.txt").string();
  res = post(app, "/api/delete", json{{"paths", json::array({b, ""})}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, deleteReply({b}, {""}));
  EXPECT_FALSE(fs::exists(b));

  // Nothing to delete: both lists null.
  for (const char* body : {"{}", "{\"paths\":[]}", "{\"paths\":null}"}) {
    res = post(app, "/api/delete", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{\"deleted\":null,\"failed\":null,\"success\":true}\n") << body;
  }
}

TEST(DeleteEndpoint, BadBodyIsPlainText400) {
  Instance app;
  TempDir t;
  t.Write("x", "x");
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"", "EOF\n"},
      {"{\"paths\": \"" /* unterminated */, nullptr},
      {"[\"x\"]", nullptr},
      {"{\"paths\": \"x\"}", nullptr},
  };
  for (const Case& c : cases) {
    auto res = post(app, "/api/delete", c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 400) << c.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(res->body.empty());
    EXPECT_EQ(res->body.back(), '\n');
    if (c.message) {
      EXPECT_EQ(res->body, c.message);
    }
  }
  EXPECT_TRUE(fs::exists(t.path() / "x"));
}

TEST(DeleteEndpoint, RefusesEveryRootSpellingOfAMountPoint) {
  // A whole volume must never go, however its path is written. Only a tmpfs
  // of this test's own is used: a fault here may wipe nothing else.
  TempDir t;
  ScopedTmpfs vol;
  if (!vol.ok()) GTEST_SKIP() << vol.reason();
  Instance app;
  std::ofstream(vol.str() + "/precious.txt") << "p";
  t.Mkdir("links");
  fs::create_directory_symlink(fs::path(vol.str()).parent_path(), t.path() / "links" / "via");
  fs::create_directory_symlink(vol.str(), t.path() / "links" / "tomount");
  std::string mnt = vol.str();
  std::string base = fs::path(mnt).filename().string();
  std::vector<std::string> refused = {
      "",
      mnt,
      mnt + "/",
      mnt + "//",
      mnt + "/.",
      mnt + "/sub/..",
      fs::path(mnt).parent_path().string() + "//" + base,
      (t.path() / "links" / "via" / base).string(),  // through a link to its parent
      fs::path(mnt).parent_path().string(),          // a folder holding the mount point
  };
  auto res = post(app, "/api/delete", json{{"paths", refused}}.dump());
  ASSERT_TRUE(res);
  json got = json::parse(res->body);
  EXPECT_EQ(got["success"], false);
  EXPECT_TRUE(got["deleted"].is_null()) << res->body;
  EXPECT_EQ(got["failed"], json(refused));
  EXPECT_EQ(ReadFile(vol.str() + "/precious.txt"), "p");

  // A link to the volume is not the volume: deleting it, even written with a
  // trailing separator, removes the link only.
  std::string link = (t.path() / "links" / "tomount").string();
  res = post(app, "/api/delete", json{{"paths", json::array({link + "/"})}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["success"], true) << res->body;
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(ReadFile(vol.str() + "/precious.txt"), "p");

  // Paths below a mount point are ordinary; the second entry is refused and
  // the first still goes.
  res = post(app, "/api/delete", json{{"paths", json::array({mnt + "/precious.txt", mnt + "/."})}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, deleteReply({mnt + "/precious.txt"}, {mnt + "/."}));
  EXPECT_FALSE(fs::exists(vol.str() + "/precious.txt"));
  EXPECT_TRUE(fs::is_directory(vol.str()));
}

TEST(RenameEndpoint, RenamesWithTrimmedInputs) {
  Instance app;
  TempDir t;
  t.Write("draft.txt", "body");
  t.Write("dir/inner/f.txt", "f");
  std::string old = (t.path() / "draft.txt").string();
  auto res =
      post(app, "/api/rename", json{{"old_path", "  " + old + "\t"}, {"new_name", "  report.txt  "}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::string now = (t.path() / "report.txt").string();
  EXPECT_EQ(res->body, (json{{"new_path", now}, {"old_path", old}, {"success", true}}).dump() + "\n");
  EXPECT_EQ(ReadFile(now), "body");
  EXPECT_FALSE(fs::exists(old));

  // A folder moves with everything beneath it.
  res =
      post(app, "/api/rename", json{{"old_path", (t.path() / "dir").string()}, {"new_name", "moved"}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(ReadFile(t.path() / "moved/inner/f.txt"), "f");

  // Renaming to its own name changes nothing and succeeds.
  res = post(app, "/api/rename", json{{"old_path", now}, {"new_name", "report.txt"}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(ReadFile(now), "body");
}

TEST(RenameEndpoint, Errors) {
  Instance app;
  TempDir t;
  t.Write("a.txt", "A");
  std::string a = (t.path() / "a.txt").string();
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {json{{"old_path", a}, {"new_name", ""}}.dump(), 400, "Invalid file name\n"},
      {json{{"old_path", a}, {"new_name", " \t "}}.dump(), 400, "Invalid file name\n"},
      {json{{"old_path", "  "}, {"new_name", "b.txt"}}.dump(), 400, "Invalid file name\n"},
      {json{{"new_name", "b.txt"}}.dump(), 400, "Invalid file name\n"},
      {json{{"old_path", (t.path() / "gone.txt").string()}, {"new_name", "b.txt"}}.dump(), 404,
       "Source not found\n"},
      {"", 400, "EOF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    expectPlainError(post(app, "/api/rename", c.body), c.status, c.message);
  }
  for (char bad : std::string("/\\:*?\"<>|")) {
    std::string name = std::string("x") + bad + "y";
    SCOPED_TRACE(name);
    expectPlainError(post(app, "/api/rename", json{{"old_path", a}, {"new_name", name}}.dump()), 400,
                     "Invalid file name\n");
  }
  auto res = post(app, "/api/rename", "{\"old_path\": 5}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(fs::exists(a));
}

TEST(RenameEndpoint, NeverReplacesAnExistingEntry) {
  Instance app;
  TempDir t;
  t.Write("src.txt", "source");
  t.Write("taken.txt", "keep me");
  t.Write("srcdir/x", "x");
  t.Mkdir("emptydir");  // a plain rename(2) would replace an empty folder
  t.Write("fulldir/y", "y");
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {"src.txt", "taken.txt"}, {"srcdir", "emptydir"},  {"srcdir", "fulldir"},
      {"src.txt", "emptydir"},  {"emptydir", "src.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    auto res =
        post(app, "/api/rename", json{{"old_path", (t.path() / c.from).string()}, {"new_name", c.to}}.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body.rfind("Rename failed: ", 0), 0u) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(ReadFile(t.path() / "src.txt"), "source");
  EXPECT_EQ(ReadFile(t.path() / "taken.txt"), "keep me");
  EXPECT_EQ(ReadFile(t.path() / "srcdir/x"), "x");
  EXPECT_EQ(ReadFile(t.path() / "fulldir/y"), "y");
  EXPECT_TRUE(fs::is_directory(t.path() / "emptydir"));
}

#ifndef _WIN32  // names ending in a space, and POSIX spellings of paths
// The index after a rename holds what a scan of the disk would, with the
// watcher off so that only the endpoint's own update counts.
TEST(RenameEndpoint, MovesTheEntryAsSentAndIndexesItAsAScanWould) {
  TempDir root;
  root.Write("ts/notes ", "spacey");
  root.Write("ts/notes", "plain");
  root.Write("dir/x.txt", "x");
  root.Write("sp/child.txt", "c");
  root.Write("temp/kept.txt", "k");  // a folder name scans skip
  InstanceOptions options;
  options.env = {"VELK_WATCH_BACKEND=off", "VELK_WATCH_POLL_MS=3600000"};
  // Not scanning alone could be read before the scan began: the counts
  // (the root included) tell the scans have ended.
  const std::string scanned8 = "\"indexed_count\":8,\"is_scanning\":false";
  Instance app({}, root.str(), options);
  app.WaitForJSON("/api/status", scanned8);
  auto indexed = [](Instance& a) {
    std::vector<std::string> paths;
    const json body = json::parse(a.client().Get("/api/search?limit=500&q=")->body);
    for (const auto& r : body["results"]) paths.push_back(r["path"]);
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::string r = root.str();
  struct Case {
    std::string oldPath, newName, replyOld;
  } cases[] = {
      // A name ending in a space is renamed, not its trimmed neighbour.
      {r + "/ts/notes ", "renamed", r + "/ts/notes "},
      // Untidy spellings move the record of the clean path.
      {r + "//dir/", "dir2", r + "/dir"},
      // Into and out of a skipped folder name.
      {r + "/sp", "node_modules", r + "/sp"},
      {r + "/temp", "work", r + "/temp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oldPath + " -> " + c.newName);
    auto res = post(app, "/api/rename", json{{"old_path", c.oldPath}, {"new_name", c.newName}}.dump());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(json::parse(res->body)["old_path"], c.replyOld);
  }
  EXPECT_EQ(ReadFile(root.path() / "ts/renamed"), "spacey");
  EXPECT_EQ(ReadFile(root.path() / "ts/notes"), "plain");

  Instance fresh({}, r, options);
  fresh.WaitForJSON("/api/status", scanned8);  // ts/notes, ts/renamed, dir2/x.txt, work/kept.txt
  const auto scanned = indexed(fresh);
  EXPECT_EQ(indexed(app), scanned);
}

// A ".." behind a link is the system's to resolve: the new name must land in
// the folder where the system found the entry, not where the text points.
TEST(RenameEndpoint, ADotDotBehindALinkStaysInTheFolderTheSystemFinds) {
  Instance app;
  TempDir t;
  t.Write("a/x.txt", "x");
  t.Mkdir("a/deep");
  fs::create_directory_symlink(t.path() / "a" / "deep", t.path() / "lnk");
  auto res = post(app, "/api/rename",
                  json{{"old_path", (t.path() / "lnk/../x.txt").string()}, {"new_name", "moved.txt"}}.dump());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(ReadFile(t.path() / "a/moved.txt"), "x");
  EXPECT_FALSE(fs::exists(t.path() / "moved.txt"));
  // A path ending in ".." names no entry of its own to rename.
  for (const char* odd : {"lnk/..", "lnk/../"}) {
    SCOPED_TRACE(odd);
    expectPlainError(
        post(app, "/api/rename", json{{"old_path", (t.path() / odd).string()}, {"new_name", "z"}}.dump()),
        400, "Invalid file name\n");
  }
  EXPECT_TRUE(fs::is_directory(t.path() / "a/deep"));
}
#endif

TEST(MkdirEndpoint, CreatesOnceAndReportsFailure) {
  TempDir cwd;
  Instance app({}, "", InstanceOptions{{}, cwd.str()});
  TempDir t;
  std::string target = t.str();
  struct Case {
    json body;
    std::string path;
    bool success;
  } cases[] = {
      {json{{"target_dir", target}, {"name", ""}}, Native(target + "/New Folder"), true},
      {json{{"target_dir", target}}, Native(target + "/New Folder"), false},  // exists now
#ifndef _WIN32
      {json{{"target_dir", target}, {"name", "Reports & <Plans>"}}, Native(target + "/Reports & <Plans>"),
       true},
#endif
      {json{{"target_dir", target}, {"name", "sub/../up"}}, Native(target + "/up"), true},
      {json{{"target_dir", target + "/missing"}, {"name", "x"}}, Native(target + "/missing/x"), false},
#ifndef _WIN32
      // The name is used as given, not trimmed. (Windows keeps the trailing
      // space too, but only its long path form can then reach the folder,
      // which the test's clean-up does not use.)
      {json{{"target_dir", target}, {"name", " padded "}}, Native(target + "/ padded "), true},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto res = post(app, "/api/mkdir", c.body.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body), (json{{"path", c.path}, {"success", c.success}}));
    if (c.success) {
      EXPECT_TRUE(fs::is_directory(c.path));
    }
  }
  EXPECT_NE(
      post(app, "/api/mkdir", json{{"target_dir", target}, {"name", "a&b"}}.dump())->body.find("a\\u0026b"),
      std::string::npos);
  // A body that does not decode leaves both keys empty: "New Folder" with no
  // folder to hold it, which is refused rather than made in the working folder.
  auto res = post(app, "/api/mkdir", "not json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"path\":\"New Folder\",\"success\":false}\n");
  EXPECT_FALSE(fs::exists(cwd.path() / "New Folder"));
}

TEST(FileOperationsAndIndex, DeletesAndRenamesKeepTheIndexInStep) {
  TempDir root;
  root.Write("a.txt", "a");
  root.Write("b.txt", "b");
  root.Write("dir/x.txt", "x");
  root.Write("dir/sub/y.txt", "y");
  Instance app({}, root.str());
  auto count = [&] { return json::parse(app.client().Get("/api/status")->body)["indexed_count"].get<int>(); };
  // The root, a.txt, b.txt, dir, dir/x.txt, dir/sub, dir/sub/y.txt.
  app.WaitForJSON("/api/status", "\"indexed_count\":7,\"is_scanning\":false");
  // The watch's catch-up lists the folders written since the scan began; a
  // listing taken before the rename would undo it until the events arrive.
  app.WaitForJSON("/api/status", "\"reconcile_running\":false,\"watch_ready\":true");
  ASSERT_EQ(count(), 7);

  auto res =
      post(app, "/api/rename", json{{"old_path", Native(root.str() + "/dir")}, {"new_name", "moved"}}.dump());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(count(), 7);
  // The index now knows the folder by its new name: deleting that takes
  // the folder and everything beneath it out.
  res = post(app, "/api/delete", json{{"paths", json::array({Native(root.str() + "/moved")})}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, deleteReply({Native(root.str() + "/moved")}, {}));
  EXPECT_EQ(count(), 3);
  // A failed rename leaves the index alone.
  res = post(app, "/api/rename",
             json{{"old_path", Native(root.str() + "/a.txt")}, {"new_name", "b.txt"}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(count(), 3);
}

}  // namespace
}  // namespace velk::testing
