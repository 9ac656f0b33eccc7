// The clipboard endpoints: copy and cut pasting on temporary folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "harness.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Clipboard {
 public:
  explicit Clipboard(Instance& app) : app_(app) {}
  std::string Put(const std::vector<std::string>& paths, bool cut) {
    return post("/api/clipboard/file", json{{"paths", paths}, {"is_cut", cut}}.dump());
  }
  json Paste(const std::string& target) {
    std::string body = post("/api/clipboard/paste", json{{"target_dir", target}}.dump());
    return json::parse(body, nullptr, false);
  }
  std::string post(const std::string& route, const std::string& body) {
    auto res = app_.client().Post(route, body, "application/json");
    return res ? res->body : "no reply";
  }

 private:
  Instance& app_;
};

// The separator the service writes in the paths it joins.
const std::string kSep = Native("/");

json pasteReply(const std::vector<std::string>& pasted, const std::vector<std::string>& failed) {
  return json{{"failed", failed.empty() ? json(nullptr) : json(failed)},
              {"pasted", pasted.empty() ? json(nullptr) : json(pasted)},
              {"success", failed.empty()}};
}

TEST(ClipboardEndpoints, PutAnswersCountAndFlag) {
  Instance app;
  Clipboard clip(app);
  EXPECT_EQ(clip.Put({"/nowhere/a.txt", "/nowhere/a.txt"}, false),
            "{\"count\":2,\"is_cut\":false,\"success\":true}\n");
  EXPECT_EQ(clip.Put({"x"}, true), "{\"count\":1,\"is_cut\":true,\"success\":true}\n");
  // A body that does not decode stores an empty clipboard.
  EXPECT_EQ(clip.post("/api/clipboard/file", "oops"), "{\"count\":0,\"is_cut\":false,\"success\":true}\n");
  EXPECT_EQ(clip.Paste("/nowhere"), pasteReply({}, {}));
}

TEST(ClipboardEndpoints, CopyPastesNewFilesAndKeepsTheClipboard) {
  Instance app;
  Clipboard clip(app);
  TempDir t;
  std::string big(700 * 1024, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 1000);
  t.Write("src/big.bin", big);
  t.Write("src/empty.txt", "");
  t.Mkdir("src/folder");
  t.Mkdir("one");
  t.Mkdir("two");
  std::string src = t.str() + kSep + "src";
  clip.Put(
      {src + kSep + "big.bin", src + kSep + "empty.txt", src + kSep + "folder", src + kSep + "missing.txt"},
      false);

  for (const char* target : {"one", "two"}) {
    std::string dir = t.str() + kSep + target;
    EXPECT_EQ(clip.Paste(dir), pasteReply({dir + kSep + "big.bin", dir + kSep + "empty.txt"},
                                          {src + kSep + "folder", src + kSep + "missing.txt"}));
    EXPECT_EQ(ReadFile(dir + kSep + "big.bin"), big);
    EXPECT_TRUE(fs::is_regular_file(dir + kSep + "empty.txt"));
    EXPECT_EQ(fs::file_size(dir + kSep + "empty.txt"), 0u);
    // A folder is not copied, and nothing is left in its place.
    EXPECT_FALSE(fs::exists(dir + kSep + "folder"));
  }
  EXPECT_EQ(ReadFile(src + kSep + "big.bin"), big);
}

TEST(ClipboardEndpoints, CopyNeverReplacesAndPicksAFreeName) {
  Instance app;
  Clipboard clip(app);
  TempDir t;
  struct Case {
    const char* name;
    const char* second;
    const char* third;
  } cases[] = {
      {"report.pdf", "report (2).pdf", "report (3).pdf"},
      {".bashrc", ".bashrc (2)", ".bashrc (3)"},
      {"archive.tar.gz", "archive.tar (2).gz", "archive.tar (3).gz"},
      {"Makefile", "Makefile (2)", "Makefile (3)"},
#ifndef _WIN32
      // (Windows drops a trailing dot from a name written the plain way.)
      {"notes.", "notes. (2)", "notes. (3)"},
#endif
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    t.Write(std::string("dir/") + c.name, c.name);
    paths.push_back(t.str() + kSep + "dir" + kSep + c.name);
  }
  clip.Put(paths, false);
  // Pasted into its own folder: the originals stay, the copies get free names.
  for (int round = 0; round < 2; round++) {
    std::vector<std::string> want;
    for (const Case& c : cases)
      want.push_back(t.str() + kSep + "dir" + kSep + (round == 0 ? c.second : c.third));
    EXPECT_EQ(clip.Paste(t.str() + kSep + "dir"), pasteReply(want, {}));
  }
  for (const Case& c : cases) {
    for (const char* n : {c.name, c.second, c.third})
      EXPECT_EQ(ReadFile(t.str() + kSep + "dir" + kSep + n), c.name) << n;
  }

  // A taken name in another folder is never opened for writing.
  t.Write("other/report.pdf", "KEEP");
  clip.Put({t.str() + "/dir/report.pdf"}, false);
  EXPECT_EQ(clip.Paste(t.str() + kSep + "other"),
            pasteReply({t.str() + kSep + "other" + kSep + "report (2).pdf"}, {}));
  EXPECT_EQ(ReadFile(t.str() + kSep + "other" + kSep + "report.pdf"), "KEEP");
}

TEST(ClipboardEndpoints, CutMovesAndEmptiesTheClipboardOnlyWhenAllSucceed) {
  Instance app;
  Clipboard clip(app);
  TempDir t;
  t.Write("a.txt", "A");
  t.Write("tree/x/y.txt", "Y");
  t.Mkdir("dest");
  t.Write("dest/a.txt", "already here");
  std::string a = t.str() + kSep + "a.txt", tree = t.str() + kSep + "tree", dest = t.str() + kSep + "dest";
  clip.Put({a, tree}, true);
  EXPECT_EQ(clip.Paste(dest), pasteReply({dest + kSep + "a (2).txt", dest + kSep + "tree"}, {}));
  EXPECT_EQ(ReadFile(dest + kSep + "a.txt"), "already here");
  EXPECT_EQ(ReadFile(dest + kSep + "a (2).txt"), "A");
  EXPECT_EQ(ReadFile(dest + kSep + "tree/x/y.txt"), "Y");
  EXPECT_FALSE(fs::exists(a));
  // The clipboard was emptied.
  EXPECT_EQ(clip.Paste(dest), pasteReply({}, {}));

  // One missing source: the others move, the clipboard keeps every path.
  t.Write("b.txt", "B");
  t.Write("c.txt", "C");
  std::string b = t.str() + kSep + "b.txt", c = t.str() + kSep + "c.txt", gone = t.str() + kSep + "gone.txt";
  clip.Put({b, gone, c}, true);
  EXPECT_EQ(clip.Paste(dest), pasteReply({dest + kSep + "b.txt", dest + kSep + "c.txt"}, {gone}));
  EXPECT_EQ(clip.Paste(dest), pasteReply({}, {b, gone, c}));

  // A cut pasted into its own folder stays where it is.
  std::string inDest = dest + kSep + "b.txt";
  clip.Put({inDest}, true);
  EXPECT_EQ(clip.Paste(dest), pasteReply({inDest}, {}));
  EXPECT_EQ(ReadFile(inDest), "B");
  EXPECT_FALSE(fs::exists(dest + kSep + "b (2).txt"));

  // A folder cannot move into itself.
  clip.Put({dest}, true);
  EXPECT_EQ(clip.Paste(dest + kSep + "tree"), pasteReply({}, {dest}));
  EXPECT_TRUE(fs::is_directory(dest + kSep + "tree" + kSep + "x"));
}

TEST(ClipboardEndpoints, CutToAnotherFileSystemFailsWithoutCopying) {
  TempDir t;
  ScopedTmpfs other;
  if (!other.ok()) GTEST_SKIP() << other.reason();
  Instance app;
  Clipboard clip(app);
  t.Write("a.txt", "A");
  t.Write("tree/f", "F");
  std::string a = t.str() + kSep + "a.txt", tree = t.str() + kSep + "tree";
  clip.Put({a, tree}, true);
  EXPECT_EQ(clip.Paste(other.str()), pasteReply({}, {a, tree}));
  EXPECT_EQ(ReadFile(a), "A");
  EXPECT_EQ(ReadFile(tree + kSep + "f"), "F");
  EXPECT_TRUE(fs::is_empty(other.str()));
  // The clipboard is kept: the same cut can go to a folder on the same volume.
  t.Mkdir("here");
  EXPECT_EQ(
      clip.Paste(t.str() + kSep + "here"),
      pasteReply({t.str() + kSep + "here" + kSep + "a.txt", t.str() + kSep + "here" + kSep + "tree"}, {}));
}

// A cut is a move: cached texts follow their files, as with a rename, and
// the index ends as a scan would leave it, also for moves into a skipped
// folder name or out of the root.
TEST(ClipboardEndpoints, CutKeepsCachedTextsAndIndexesAsAScanWould) {
  TempDir root, outside;
  root.Write("docs/note.txt", "the zanzibar quokka");
  root.Write("docs/sub/deep.txt", "a quokka below");
  root.Write("docs/leaving.txt", "a quokka that leaves");
  root.Mkdir("dest");
  root.Mkdir("node_modules");
  InstanceOptions options;
  options.env = {"VELK_WATCH_BACKEND=off", "VELK_WATCH_POLL_MS=3600000"};
  Instance app({}, root.str(), options);
  auto get = [](Instance& a, const std::string& query) {
    std::vector<std::string> paths;
    auto res = a.client().Get("/api/search?limit=500&sort=path&asc=true&" + query);
    if (!res) return paths;
    const json body = json::parse(res->body);
    for (const auto& r : body["results"]) paths.push_back(r["path"]);
    return paths;
  };
  app.WaitForJSON("/api/status", "\"indexed_count\":7,\"is_scanning\":false");
  const json scan = {{"path", root.str()}, {"clear", true}, {"index_content", true}};
  ASSERT_TRUE(app.client().Post("/api/scan", scan.dump(), "application/json"));
  const std::string r = root.str(), o = outside.str();
  auto at = [](const std::string& base, const std::string& rel) { return base + kSep + Native(rel); };
  const std::vector<std::string> before = {at(r, "docs/leaving.txt"), at(r, "docs/note.txt"),
                                           at(r, "docs/sub/deep.txt")};
  for (int i = 0; i < 250 && get(app, "q=quokka&content=true") != before; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(get(app, "q=quokka&content=true"), before);

  Clipboard clip(app);
  clip.Put({at(r, "docs/note.txt"), at(r, "docs/sub")}, true);
  ASSERT_EQ(clip.Paste(at(r, "dest")), pasteReply({at(r, "dest/note.txt"), at(r, "dest/sub")}, {}));
  EXPECT_EQ(get(app, "q=quokka&content=true"),
            (std::vector<std::string>{at(r, "dest/note.txt"), at(r, "dest/sub/deep.txt"),
                                      at(r, "docs/leaving.txt")}));
  clip.Put({at(r, "docs/leaving.txt")}, true);
  ASSERT_EQ(clip.Paste(o), pasteReply({at(o, "leaving.txt")}, {}));
  clip.Put({at(r, "dest/sub")}, true);
  ASSERT_EQ(clip.Paste(at(r, "node_modules")), pasteReply({at(r, "node_modules/sub")}, {}));
  clip.Put({at(o, "leaving.txt")}, true);
  ASSERT_EQ(clip.Paste(at(r, "dest")), pasteReply({at(r, "dest/leaving.txt")}, {}));
  // A file the index does not know yet (made since the scan, no watcher)
  // is found where it went.
  root.Write("docs/fresh.txt", "new");
  clip.Put({at(r, "docs/fresh.txt")}, true);
  ASSERT_EQ(clip.Paste(at(r, "dest")), pasteReply({at(r, "dest/fresh.txt")}, {}));
  EXPECT_EQ(get(app, "q=fresh"), std::vector<std::string>{at(r, "dest/fresh.txt")});

  // The moved texts are found at once; the one that left and came back is
  // a new file to the index, read at the next content run.
  EXPECT_EQ(get(app, "q=quokka&content=true"), std::vector<std::string>{at(r, "dest/note.txt")});
  Instance fresh({}, r, options);
  fresh.WaitForJSON("/api/status", "\"indexed_count\":6,\"is_scanning\":false");
  EXPECT_EQ(get(app, "q="), get(fresh, "q="));
}

}  // namespace
}  // namespace velk::testing
