// Inputs that must never reach past what the user can see: relative paths in
// file operations, bodies nested far deeper than any request needs, and
// browse queries with bad escapes or zero bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

httplib::Result post(Instance& app, const std::string& route, const std::string& body) {
  return app.client().Post(route, body, "application/json");
}

// Every entry below `dir` with its content ("/" for a folder), by relative path.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).generic_string();
    out[rel] = e.is_directory() ? "/" : ReadFile(e.path());
  }
  return out;
}

std::string native(const fs::path& p) { return p.string(); }

#ifdef _WIN32
constexpr const char* kDefaultRoot = "C:\\";
#else
constexpr const char* kDefaultRoot = "/";
#endif

// The service runs in a folder full of files; no relative path given to a
// file operation may touch them, whatever it spells.
TEST(RelativePaths, FileOperationsRefuseThemAndTouchNothing) {
  TempDir cwd;
  cwd.Write("top.txt", "t");
  cwd.Write("keep/a.txt", "a");
  cwd.Write("keep/sub/b.txt", "b");
#ifndef _WIN32
  cwd.Write("C:\\", "a file with a drive's name");
#endif
  TempDir t;
  t.Write("src.txt", "s");
  t.Mkdir("target");
  Instance app({}, "", InstanceOptions{{}, cwd.str()});
  const auto before = tree(cwd.path());
  const auto outsideBefore = tree(t.path());

  // Delete: each is listed as failed and nothing goes.
  std::vector<std::string> relative = {".",          "./",        "..",        "keep/..",           "keep",
                                       "keep/a.txt", "./top.txt", "top.txt",   "keep/sub/../a.txt", "~",
                                       "C:\\",       "C:",        "C:top.txt", "a/../../.."};
#ifdef _WIN32
  relative.push_back("\\top.txt");  // the root of the current drive is no full path either
#endif
  auto res = post(app, "/api/delete", json{{"paths", relative}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), (json{{"deleted", nullptr}, {"failed", relative}, {"success", false}}));
  EXPECT_EQ(tree(cwd.path()), before);

  // Rename: the source is not found.
  std::vector<std::string> relativeSources = {"top.txt", "keep", "keep/a.txt", "./keep/sub/b.txt"};
#ifndef _WIN32
  relativeSources.push_back("C:\\");  // a drive's root on Windows only
#endif
  for (const std::string& old : relativeSources) {
    res = post(app, "/api/rename", json{{"old_path", old}, {"new_name", "renamed"}}.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << old;
    EXPECT_EQ(res->body, "Source not found\n") << old;
  }
  EXPECT_EQ(tree(cwd.path()), before);

  // New folder: refused without a full target path (an empty one included).
  for (const json& body :
       {json{{"name", "n1"}}, json{{"target_dir", ""}}, json{{"target_dir", "keep"}, {"name", "n2"}},
        json{{"target_dir", "."}, {"name", "n3"}}, json{{"target_dir", "C:"}, {"name", "n4"}}}) {
    res = post(app, "/api/mkdir", body.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["success"], false) << body.dump();
  }
  res = post(app, "/api/mkdir", "not json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"path\":\"New Folder\",\"success\":false}\n");
  EXPECT_EQ(tree(cwd.path()), before);

  // Paste: relative sources fail, and so does every source for a relative
  // target, copied or cut; full paths on the same clipboard still go.
  const std::string src = native(t.path() / "src.txt"), target = native(t.path() / "target");
  struct Paste {
    std::vector<std::string> clip;
    bool cut;
    std::string target;
    std::vector<std::string> failed;
  } pastes[] = {
      {{"top.txt", "keep/a.txt", "keep"}, false, target, {"top.txt", "keep/a.txt", "keep"}},
      {{"top.txt", "keep/sub"}, true, target, {"top.txt", "keep/sub"}},
      {{src}, true, "keep", {src}},
      {{src}, false, ".", {src}},
      {{src}, false, "keep/sub", {src}},
  };
  for (const Paste& p : pastes) {
    SCOPED_TRACE(json(p.clip).dump() + " -> " + p.target);
    ASSERT_TRUE(post(app, "/api/clipboard/file", json{{"paths", p.clip}, {"is_cut", p.cut}}.dump()));
    res = post(app, "/api/clipboard/paste", json{{"target_dir", p.target}}.dump());
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body), (json{{"failed", p.failed}, {"pasted", nullptr}, {"success", false}}));
  }
  EXPECT_EQ(tree(cwd.path()), before);
  EXPECT_EQ(tree(t.path()), outsideBefore);

  // A full path on a clipboard that also holds relative ones is pasted.
  ASSERT_TRUE(post(app, "/api/clipboard/file", json{{"paths", {"top.txt", src}}}.dump()));
  res = post(app, "/api/clipboard/paste", json{{"target_dir", target}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), (json{{"failed", {"top.txt"}},
                                          {"pasted", {native(t.path() / "target" / "src.txt")}},
                                          {"success", false}}));
  EXPECT_EQ(ReadFile(t.path() / "target" / "src.txt"), "s");
  EXPECT_EQ(tree(cwd.path()), before);
}

std::string nested(const std::string& open, const std::string& inner, const std::string& close, int depth) {
  std::string out;
  for (int i = 0; i < depth; i++) out += open;
  out += inner;
  for (int i = 0; i < depth; i++) out += close;
  return out;
}

// Bodies nested deeper than the decoder takes are refused unread, each
// endpoint answering as for any body it cannot decode; up to the limit they
// are read as before.
TEST(NestedBodies, DeeperThanTheLimitAreRefusedAsBadBodies) {
  TempDir t;
  // Brackets inside strings are no nesting.
  const std::string bracketName = std::string(40, '[') + "{";
  t.Write("at-limit.txt", "x");
  t.Write(bracketName, "x");
  t.Write("victim.txt", "x");
  Instance app;
  const std::string victim = native(t.path() / "victim.txt");
  const json paths = {victim};

  // 32 levels: the list of paths plus 31 levels of an unexpected key.
  auto res = post(app, "/api/delete",
                  "{\"paths\":[" + json(native(t.path() / "at-limit.txt")).dump() +
                      "],\"x\":" + nested("[", "", "]", 31) + "}");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["success"], true) << res->body;
  EXPECT_FALSE(fs::exists(t.path() / "at-limit.txt"));
  res = post(app, "/api/delete", json{{"paths", {native(t.path() / bracketName)}}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["success"], true) << res->body;
  EXPECT_FALSE(fs::exists(t.path() / bracketName));

  // One level more, in any mix of arrays and objects, and far more.
  const std::string withPaths = "{\"paths\":" + paths.dump() + ",";
  const std::vector<std::string> tooDeep = {
      withPaths + "\"x\":" + nested("[", "", "]", 32) + "}",
      withPaths + "\"x\":" + nested("{\"a\":", "1", "}", 32) + "}",
      withPaths + "\"x\":" + nested("[{\"a\":", "1", "}]", 16) + "}",
      nested("{\"paths\":", paths.dump(), "}", 33),
      withPaths + "\"x\":" + nested("[{\"a\":", "", "", 100000),  // never closed
      nested("[", "", "", 200000),
      withPaths + "\"x\":" + nested("[\"\\\"]\",", "", "]", 40) + "}",  // an escaped quote in a string
      "\xEF\xBB\xBF" + nested("[", "\"\\u0000\"", "]", 100000),         // led by a byte order mark
  };
  const std::string message = "json: nesting deeper than 32 levels\n";
  for (const std::string& body : tooDeep) {
    SCOPED_TRACE(body.substr(0, 60));
    for (const char* route : {"/api/delete", "/api/rename"}) {
      res = post(app, route, body);
      ASSERT_TRUE(res) << route << ": the service is gone";
      EXPECT_EQ(res->status, 400) << route;
      EXPECT_EQ(res->body, message) << route;
    }
    res = post(app, "/api/settings", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json::parse(res->body),
              (json{{"error", "json: nesting deeper than 32 levels"}, {"success", false}}));
    res = post(app, "/api/debug-log", "{\"enabled\":false," + body.substr(1));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{\"enabled\":true}\n");  // answered as a read; not switched off
    // Ignored bodies: nothing is decoded from them, so nothing is created.
    res = post(app, "/api/mkdir", "{\"target_dir\":" + json(t.str()).dump() + "," + body.substr(1));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{\"path\":\"New Folder\",\"success\":false}\n");
    res = post(app, "/api/open", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{\"success\":true}\n");
  }
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_FALSE(fs::exists(t.path() / "New Folder"));
}

// The query exactly as written (the client would escape "+" and "%").
httplib::Result browseRaw(Instance& app, const std::string& query) {
  app.client().set_url_encode(false);
  return app.client().Get("/api/browse?" + query);
}

// Browse reads its query exactly as search does.
TEST(BrowseQuery, DecodedLikeSearchAndZeroBytesRefused) {
  TempDir t;
  t.Write("p%ZZ/inside-literal", "");
  t.Write("a b/inside-space", "");
  t.Write("sub/inside-sub", "");
  t.Write("\xE2\x82\xAC/inside-euro", "");
  t.Write("p", "a file named like the part before a zero byte");
  Instance app;
  std::string dir = t.str();
#ifdef _WIN32
  for (char& c : dir)
    if (c == '\\') c = '/';
#endif
  const std::string enc = httplib::detail::encode_query_param(dir);
  struct Case {
    std::string query;
    std::string listed;  // the folder listed; "" for the default root
  } cases[] = {
      {"path=" + enc + "/a+b", "a b"},
      {"path=" + enc + "%2Fa%20b", "a b"},
      {"path=" + enc + "/%E2%82%AC", "\xE2\x82\xAC"},
      {"path=" + enc + "/sub&path=" + enc + "/a+b", "sub"},  // the first value counts
      {"path=" + enc + "/p%ZZ", ""},                         // a bad escape: as if absent
      {"path=" + enc + "/p%2", ""},
      {"path=" + enc + "/p%ZZ&path=" + enc + "/sub", "sub"},
      {"x=%ZZ&path=" + enc + "/sub", "sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = browseRaw(app, c.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json got = json::parse(res->body);
    if (c.listed.empty()) {
      EXPECT_EQ(got["path"], kDefaultRoot);
    } else {
      EXPECT_EQ(got["path"], native(t.path() / U8(c.listed)));
      ASSERT_EQ(got["items"].size(), 1u);
      EXPECT_EQ(got["items"][0]["name"].get<std::string>().rfind("inside-", 0), 0u);
    }
  }
  // A zero byte names no folder: refused, nothing listed.
  for (const std::string& q :
       std::vector<std::string>{"path=" + enc + "/p%00", "path=" + enc + "%00/sub", "path=%00"}) {
    auto res = browseRaw(app, q);
    ASSERT_TRUE(res) << q;
    EXPECT_EQ(res->status, 400) << q;
    EXPECT_EQ(res->body, "Failed to read directory: the path holds a zero byte\n");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Names outside ASCII (accents, CJK, characters beyond the 16-bit range)
// come back from listings and go into file operations unchanged, as UTF-8,
// on every system.
TEST(WideNames, BrowseFileOperationsAndClipboardKeepThem) {
  const std::string resume = "R\xC3\xA9sum\xC3\xA9 \xE2\x80\x93 2024.txt";  // Résumé – 2024.txt
  const std::string cjk = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";           // 日本語
  const std::string inner = "\xE4\xB8\xAD.txt";                             // 中.txt
  const std::string smile = "smile \xF0\x9F\x98\x80.md";                    // U+1F600
  const std::string omega = "\xCE\xA9mega";                                 // Ωmega
  const std::string renamed = "Lebenslauf \xC3\xBC.txt";                    // ü
  const std::string fresh = "\xE6\x96\xB0";                                 // 新
  TempDir t;
  t.Write(resume, "cv");
  t.Write(cjk + "/" + inner, "zh");
  t.Write(smile, "grin");
  t.Mkdir(omega);
  Instance app;
  auto at = [&](const std::string& rel) { return Native(t.str() + "/" + rel); };
  auto onDisk = [&](const std::string& rel) { return t.path() / U8(rel); };

  auto res = app.client().Get("/api/browse?path=" + httplib::detail::encode_query_param(t.str()));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json got = json::parse(res->body);
  // Folders, then files, each by lower-cased name: "ωmega" (U+03C9) sorts
  // before "日本語".
  std::vector<std::pair<std::string, std::string>> items;
  for (const json& it : got["items"]) items.emplace_back(it["name"], it["path"]);
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                       {omega, at(omega)}, {cjk, at(cjk)}, {resume, at(resume)}, {smile, at(smile)}}));
  EXPECT_EQ(got["items"][3]["ext"], "md");
  EXPECT_EQ(got["items"][3]["size"], 4);

  res = post(app, "/api/rename", json{{"old_path", at(resume)}, {"new_name", renamed}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["new_path"], at(renamed));
  EXPECT_EQ(ReadFile(onDisk(renamed)), "cv");
  EXPECT_FALSE(fs::exists(onDisk(resume)));

  res = post(app, "/api/mkdir", json{{"target_dir", at(cjk)}, {"name", fresh}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), (json{{"path", at(cjk + "/" + fresh)}, {"success", true}}));
  EXPECT_TRUE(fs::is_directory(onDisk(cjk + "/" + fresh)));
  res = app.client().Get("/api/browse?path=" + httplib::detail::encode_query_param(at(cjk)));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["items"][0]["name"], fresh);

  ASSERT_TRUE(post(app, "/api/clipboard/file", json{{"paths", {at(smile)}}, {"is_cut", false}}.dump()));
  res = post(app, "/api/clipboard/paste", json{{"target_dir", at(omega)}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body),
            (json{{"failed", nullptr}, {"pasted", {at(omega + "/" + smile)}}, {"success", true}}));
  EXPECT_EQ(ReadFile(onDisk(omega + "/" + smile)), "grin");
  ASSERT_TRUE(
      post(app, "/api/clipboard/file", json{{"paths", {at(cjk + "/" + inner)}}, {"is_cut", true}}.dump()));
  res = post(app, "/api/clipboard/paste", json{{"target_dir", at(omega)}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body),
            (json{{"failed", nullptr}, {"pasted", {at(omega + "/" + inner)}}, {"success", true}}));
  EXPECT_EQ(ReadFile(onDisk(omega + "/" + inner)), "zh");
  EXPECT_FALSE(fs::exists(onDisk(cjk + "/" + inner)));

  res = post(app, "/api/delete", json{{"paths", {at(omega), at(smile)}}}.dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body),
            (json{{"deleted", {at(omega), at(smile)}}, {"failed", nullptr}, {"success", true}}));
  EXPECT_FALSE(fs::exists(onDisk(omega)));
  EXPECT_FALSE(fs::exists(onDisk(smile)));
  EXPECT_TRUE(fs::exists(onDisk(renamed)));
}

}  // namespace
}  // namespace velk::testing
