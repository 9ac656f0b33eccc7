// "/api/settings", "/api/debug-log" and "/api/refresh-content" through the
// real binary, and the settings file they keep.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "harness.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

// Where the service keeps its settings, below the instance's app-data folder; every check of the
// file's exact bytes in these tests reads from here.
fs::path settingsPath(const Instance& app) {
  return fs::path(app.appData()) / "VelkSearch" / "settings.json";
}

TEST(Settings, ReadWriteAndTheFile) {
  Instance app;
  auto& c = app.client();
  // With no settings file the reply holds content_folders null and debug_logging true, keys in
  // byte order and the body ending in a newline.
  const std::string defaults =
      "{\"settings\":{\"content_folders\":null,\"debug_logging\":true},\"success\":true}\n";
  // Only POST writes: a GET, an OPTIONS and a PUT must each answer 200 with the same defaults, and
  // the check below the loop proves none of them created the file.
  for (const char* method : {"GET", "OPTIONS", "PUT"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/api/settings";
    auto res = c.send(req);
    ASSERT_TRUE(res) << method;
    EXPECT_EQ(res->status, 200) << method;
    EXPECT_EQ(res->body, defaults) << method << ": no file yet, the defaults";
  }
  EXPECT_FALSE(fs::exists(settingsPath(app))) << "reading never writes";

  struct Case {
    const char* name;
    std::string body;
    std::string reply;  // the "settings" value echoed
    std::string file;
  } cases[] = {
      {"empty object: no folders, logging off", "{}", R"({"content_folders":null,"debug_logging":false})",
       "{\n  \"content_folders\": null,\n  \"debug_logging\": false\n}"},
      {"empty list", R"({"content_folders":[],"debug_logging":true})",
       R"({"content_folders":[],"debug_logging":true})",
       "{\n  \"content_folders\": [],\n  \"debug_logging\": true\n}"},
      {"paths with escapes, keys in any case",
       R"({"Content_Folders":["C:\\Docs","/srv/a&b <x>"],"DEBUG_LOGGING":true,"other":1} trailing)",
       R"({"content_folders":["C:\\Docs","/srv/a\u0026b \u003cx\u003e"],"debug_logging":true})",
       "{\n  \"content_folders\": [\n    \"C:\\\\Docs\",\n    \"/srv/a\\u0026b \\u003cx\\u003e\"\n  ],\n"
       "  \"debug_logging\": true\n}"},
  };
  // The cases share one instance, so each POST replaces the file the previous case left; the echo
  // and a fresh GET must both match, so what is saved is what is read back.
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto res = c.Post("/api/settings", cs.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"settings\":" + cs.reply + ",\"success\":true}\n");
    // In the third case the stored keys are lower-case although posted as Content_Folders and
    // DEBUG_LOGGING, the unknown key "other" is dropped and the text after the object is ignored.
    EXPECT_EQ(ReadFile(settingsPath(app)), cs.file);
    res = c.Get("/api/settings");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{\"settings\":" + cs.reply + ",\"success\":true}\n") << "read back unchanged";
  }
  // Written whole through a temporary file: nothing else is left behind.
  std::vector<std::string> names;
  // (The index cache file of the start-up scan, and its temporary file while
  // that is being saved, share the folder.)
  for (const auto& e : fs::directory_iterator(settingsPath(app).parent_path()))
    if (e.path().filename().string().rfind("index.bin", 0) != 0)
      names.push_back(e.path().filename().string());
  // Besides the index cache files, only settings.json may remain, so the temporary file used while
  // saving was not left in the folder.
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
#ifndef _WIN32  // permission bits
  struct stat st {};
  ASSERT_EQ(::stat(settingsPath(app).c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits: the file must be 0644 and, checked next, its
  // folder 0755.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(settingsPath(app).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
}

// Each bad body must get 400 and leave the file byte for byte as the valid POST just below left
// it.
TEST(Settings, BadBodiesChangeNothing) {
  Instance app;
  auto& c = app.client();
  // A known file is saved first so that "changes nothing" has something to compare against.
  ASSERT_TRUE(
      c.Post("/api/settings", R"({"content_folders":["/keep"],"debug_logging":true})", "application/json"));
  const std::string before = ReadFile(settingsPath(app));
  struct Case {
    const char* name;
    std::string body;
    // An empty error means the exact message is not pinned for that case; any non-empty string is
    // then accepted.
    std::string error;
  } cases[] = {
      {"empty", "", "EOF"},
      {"not JSON", "{\"content_folders\":", ""},
      {"wrong type", R"({"debug_logging":"yes"})",
       "json: cannot unmarshal string into field debug_logging of type bool"},
      {"list of numbers", R"({"content_folders":[1]})", ""},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto res = c.Post("/api/settings", cs.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    auto j = nlohmann::json::parse(res->body);
    EXPECT_EQ(j["success"], false);
    ASSERT_TRUE(j["error"].is_string());
    EXPECT_FALSE(j["error"].get<std::string>().empty());
    if (!cs.error.empty()) {
      EXPECT_EQ(j["error"], cs.error);
    }
    // "error" sorts before "success", so with keys in byte order the body must begin with the
    // error key.
    EXPECT_EQ(res->body.rfind("{\"error\":", 0), 0u) << "keys in byte order";
    EXPECT_EQ(ReadFile(settingsPath(app)), before);
  }
}

// A settings file that cannot be written is reported, and nothing changes:
// content runs read their folders from the file.
TEST(Settings, AFailedSaveIsReportedAndChangesNothing) {
  Instance app;
  auto& c = app.client();
  // Both routes save the same file, so each must fail with 500 and a message beginning "cannot
  // save the settings: ".
  fs::create_directories(settingsPath(app));  // a folder where the file goes: no save replaces it
  // Reads the live flag through GET /api/debug-log, so the test sees the running state and not
  // only the file.
  auto debugLogging = [&] {
    return nlohmann::json::parse(c.Get("/api/debug-log")->body)["enabled"].get<bool>();
  };
  const bool before = debugLogging();
  // The opposite of the current flag, so a save that did take effect would show as a changed flag.
  const nlohmann::json flip = !before;
  struct Case {
    const char* route;
    std::string body;
  } cases[] = {
      {"/api/settings", nlohmann::json{{"content_folders", {"/elsewhere"}}, {"debug_logging", flip}}.dump()},
      {"/api/debug-log", nlohmann::json{{"enabled", flip}}.dump()},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.route);
    auto res = c.Post(cs.route, cs.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    auto j = nlohmann::json::parse(res->body);
    EXPECT_EQ(j["success"], false);
    EXPECT_EQ(j["error"].get<std::string>().rfind("cannot save the settings: ", 0), 0u) << res->body;
    // The flag in memory must stay as it was after a failed save, for both routes.
    EXPECT_EQ(debugLogging(), before);
  }
}

// A file that is not JSON yields the full defaults; a key of the wrong type drops only that key
// (content_folders 3 becomes null), while Debug_Logging in another case still applies.
TEST(Settings, UnreadableFileGivesDefaults) {
  TempDir home;
  fs::create_directories(home.path() / "appdata" / "VelkSearch");
  struct Case {
    const char* name;
    std::string file;
    std::string reply;
  } cases[] = {
      {"not JSON", "{\"debug_logging\": false", R"({"content_folders":null,"debug_logging":true})"},
      {"one key", "{\"debug_logging\": false}", R"({"content_folders":null,"debug_logging":false})"},
      {"wrong type keeps the other key", "{\"content_folders\": 3, \"Debug_Logging\": false}",
       R"({"content_folders":null,"debug_logging":false})"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Binary mode writes the case's bytes exactly, with no newline translation.
    std::ofstream(home.path() / "appdata" / "VelkSearch" / "settings.json", std::ios::binary) << cs.file;
    // A new instance for each case, over the same home, reads the file just written.
    Instance app({}, "", home);
    auto res = app.client().Get("/api/settings");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "{\"settings\":" + cs.reply + ",\"success\":true}\n");
  }
}

TEST(DebugLog, ReadAndToggle) {
  Instance app;
  auto& c = app.client();
  ASSERT_TRUE(
      c.Post("/api/settings", R"({"content_folders":["/a"],"debug_logging":true})", "application/json"));
  // The steps run in order on one instance, and each expected reply depends on the flag the step
  // before left.
  struct Step {
    const char* name;
    const char* method;
    std::string body;
    std::string reply;
  } steps[] = {
      {"read", "GET", "", "{\"enabled\":true}\n"},
      {"switch off", "POST", R"({"enabled":false})", "{\"enabled\":false,\"success\":true}\n"},
      {"empty POST reads", "POST", "", "{\"enabled\":false}\n"},
      {"broken POST reads", "POST", "{\"enabled\":", "{\"enabled\":false}\n"},
      {"switch on, key in any case", "POST", R"({"ENABLED":true})", "{\"enabled\":true,\"success\":true}\n"},
      {"a GET body is not a write", "GET", R"({"enabled":false})", "{\"enabled\":true}\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    httplib::Request req;
    req.method = s.method;
    req.path = "/api/debug-log";
    // The body is set for GET steps too; the last step shows a GET body is ignored and the flag
    // stays true.
    req.body = s.body;
    auto res = c.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, s.reply);
  }
  // Only the flag changed in the file.
  EXPECT_EQ(ReadFile(settingsPath(app)),
            "{\n  \"content_folders\": [\n    \"/a\"\n  ],\n  \"debug_logging\": true\n}");
  // Stop returns the service's standard error; each toggle must have been logged with its new
  // value.
  RunResult r = app.Stop();
  EXPECT_NE(r.err.find(" [Server] Debug logging toggled: false\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" [Server] Debug logging toggled: true\n"), std::string::npos) << r.err;
}

TEST(DebugLog, SettingsFileAppliesAtStart) {
  TempDir home;
  fs::create_directories(home.path() / "appdata" / "VelkSearch");
  // debug_logging false in the file must override the default of true from the first request on.
  std::ofstream(home.path() / "appdata" / "VelkSearch" / "settings.json") << "{\"debug_logging\": false}";
  Instance app({}, "", home);
  auto res = app.client().Get("/api/debug-log");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"enabled\":false}\n");
}

TEST(RefreshContent, StartsARunWithTheConfiguredFolders) {
  Instance app;
  auto& c = app.client();
  struct Case {
    const char* name;
    std::string settings;  // posted first; empty: none
    std::string folders;   // the reply's "folders"
    std::string logList;
  } cases[] = {
      {"no settings file", "", "null", "0 configured folder(s): []"},
      {"empty list", R"({"content_folders":[]})", "[]", "0 configured folder(s): []"},
      {"two folders", R"({"content_folders":["/x y","/z"]})", R"(["/x y","/z"])",
       "2 configured folder(s): [/x y /z]"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The first case posts nothing, so the reply's folders stay null and the log reports zero
    // folders.
    if (!cs.settings.empty()) {
      ASSERT_TRUE(c.Post("/api/settings", cs.settings, "application/json"));
    }
    auto res = c.Get("/api/refresh-content");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"folders\":" + cs.folders + ",\"running\":true,\"success\":true}\n");
    // The run ends (nothing to read here) and its count becomes the last one.
    std::string st = app.WaitForJSON("/api/status", "\"last_content_indexed\":0,");
    EXPECT_NE(st.find("\"is_content_indexing\":false,"), std::string::npos) << st;
  }
  RunResult r = app.Stop();
  // Each case's start must be logged with its folder count and the folders joined by spaces in
  // brackets.
  for (const Case& cs : cases)
    EXPECT_NE(r.err.find("[RefreshContent] Initiating refresh with " + cs.logList + "\n"), std::string::npos)
        << r.err;
  EXPECT_NE(r.err.find("[RefreshContent] Background indexing completed. Files indexed: 0, err: <nil>\n"),
            std::string::npos)
      << r.err;
}

// Only the 100 .txt files in docs are content targets: pic.png is not text and other/x.txt lies
// outside the configured folder.
TEST(RefreshContent, OneRunAtATime) {
  TempDir root;
  // Names run from f100 to f199, all the same length; f100.txt is the one whose log line is
  // checked at the end.
  for (int i = 0; i < 100; i++) root.Write(fmt::format("docs/f{}.txt", 100 + i), "hello");
  root.Write("docs/pic.png", "not text");
  root.Write("other/x.txt", "outside the folders");
  Instance app({}, root.str());
  auto& c = app.client();
  // root, docs, 101 files in docs, other, other/x.txt
  ASSERT_NE(app.WaitForJSON("/api/status", "\"indexed_count\":105,\"is_scanning\":false"), "");
  // The folder is posted with a trailing slash; the log must show it cleaned, lower-cased and
  // joined without that slash.
  nlohmann::json folders = {root.str() + "/docs/"};
  ASSERT_TRUE(c.Post("/api/settings",
                     nlohmann::json{{"content_folders", folders}, {"debug_logging", true}}.dump(),
                     "application/json"));

  // Two refreshes back to back: the second finds the first still running and answers with a
  // message instead of the folders.
  auto first = c.Get("/api/refresh-content");
  auto second = c.Get("/api/refresh-content");
  auto during = c.Get("/api/status");
  ASSERT_TRUE(first && second && during);
  EXPECT_EQ(first->body, "{\"folders\":" + folders.dump() + ",\"running\":true,\"success\":true}\n");
  EXPECT_EQ(second->body,
            "{\"message\":\"Content indexing already in progress\",\"running\":true,\"success\":true}\n");
  // 100 files, 25 ms after each on four readers: the run is still going.
  EXPECT_NE(during->body.find("\"is_content_indexing\":true,"), std::string::npos) << during->body;
  // last_content_indexed stays -1 while no run has finished since the service started.
  EXPECT_NE(during->body.find("\"last_content_indexed\":-1,"), std::string::npos) << during->body;

  // Once the run ends, both the indexed count and the total must reach 100.
  std::string done = app.WaitForJSON("/api/status", "\"last_content_indexed\":100,");
  EXPECT_NE(done.find("\"is_content_indexing\":false,\"content_indexed\":100,\"content_total\":100,"),
            std::string::npos)
      << done;
  RunResult r = app.Stop();
  // The log must show the skipped duplicate start, the 105 index records filtered by one folder
  // down to 100 targets for 4 workers, f100.txt as 5 bytes ("hello"), and the finished run with
  // 100 files.
  for (const std::string& line :
       {std::string("[RefreshContent] Content indexing already in progress, skipping duplicate start\n"),
        "[RefreshContentEx] Total index records: 105. Clean folders filter (1): [" +
            text::ToLower(path::Join(root.str(), "docs")) + "]\n",
        std::string("[RefreshContentEx] Found 100 matching text file targets for content indexing\n"),
        std::string(
            "[RefreshContentEx] Starting content indexing: 100 target file(s) with 4 parallel worker(s)\n"),
        "] " + path::Join(path::Join(root.str(), "docs"), "f100.txt") + " (5 B) -> Indexed (text cached)\n",
        std::string("[RefreshContent] Background indexing completed. Files indexed: 100, err: <nil>\n")})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
}

}  // namespace
}  // namespace velk::testing
