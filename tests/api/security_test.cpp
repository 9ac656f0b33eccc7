// The service obeys only its own page: no API call without the page's
// cookie, nothing from another site or another host name, only its own
// files from the static handler, never a whole volume deleted, and nothing
// a path holds ever read by a shell. Every refusal is checked by its effect
// on disk (and on the fake desktop programs), not only by its status.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "harness.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every route, each with a body that would change something if obeyed.
struct Route {
  std::string path, body;
};

// A scene where every API route has something to do: files to delete,
// rename and paste, a folder to create in, a fake desktop that records
// what it is asked to start.
struct Scene {
  TempDir t;
  FakePrograms fakes;
  std::string victim, other;
  std::vector<Route> routes;

  Scene() {
    t.Write("victim.txt", "v");
    t.Write("other.txt", "o");
    t.Mkdir("target");
    victim = (t.path() / "victim.txt").string();
    other = (t.path() / "other.txt").string();
    for (const char* p : {"xdg-open", "gdbus", "dbus-send", "zenity", "kdialog"}) fakes.Add(p, 0, "/picked");
    const std::string target = (t.path() / "target").string();
    routes = {
        {"/api/search", ""},
        {"/api/status", ""},
        {"/api/scan", json{{"path", target}, {"clear", true}}.dump()},
        {"/api/refresh-content", ""},
        {"/api/settings", R"({"content_folders":["/evil"],"debug_logging":false})"},
        {"/api/open", json{{"path", victim}}.dump()},
        {"/api/reveal", json{{"path", victim}}.dump()},
        {"/api/open-url", R"({"url":"https://example.org/"})"},
        {"/api/clipboard/file", json{{"paths", {other}}, {"is_cut", true}}.dump()},
        {"/api/clipboard/paste", json{{"target_dir", target}}.dump()},
        {"/api/delete", json{{"paths", {victim}}}.dump()},
        {"/api/rename", json{{"old_path", other}, {"new_name", "renamed.txt"}}.dump()},
        {"/api/disks", ""},
        {"/api/browse?path=" + t.str(), ""},
        {"/api/mkdir", json{{"target_dir", target}, {"name", "made"}}.dump()},
        {"/api/dialog/pick-folder", ""},
        {"/api/debug-log", R"({"enabled":false})"},
        {"/api/platform", ""},
        {"/api/launch-token", ""},
    };
  }

  // Nothing any route could have done has happened.
  void ExpectUntouched(Instance& app) {
    EXPECT_EQ(ReadFile(victim), "v");
    EXPECT_EQ(ReadFile(other), "o");
    EXPECT_FALSE(fs::exists(t.path() / "renamed.txt"));
    EXPECT_FALSE(fs::exists(t.path() / "target" / "made"));
    EXPECT_FALSE(fs::exists(t.path() / "target" / "other.txt"));
    EXPECT_FALSE(fs::exists(fs::path(app.appData()) / "VelkSearch" / "settings.json"));
    for (const char* p : {"xdg-open", "gdbus", "dbus-send", "zenity", "kdialog"})
      EXPECT_TRUE(fakes.Runs(p).empty()) << p << " was started";
    // With the cookie: no scan was asked for, no run started, the switch and
    // the clipboard are as they were.
    auto status = json::parse(app.client().Get("/api/status")->body);
    EXPECT_EQ(status["root_path"], app.root());
    EXPECT_EQ(status["last_content_indexed"], 0);
    EXPECT_EQ(app.client().Get("/api/debug-log")->body, "{\"enabled\":true}\n");
    auto paste =
        app.client().Post("/api/clipboard/paste", json{{"target_dir", t.str()}}.dump(), "application/json");
    EXPECT_EQ(paste->body, "{\"failed\":null,\"pasted\":null,\"success\":true}\n");
  }
};

httplib::Result send(httplib::Client& c, const std::string& method, const std::string& path,
                     const std::string& body, const httplib::Headers& headers,
                     const char* type = "application/json") {
  if (method == "GET") return c.Get(path, headers);
  if (method == "HEAD") return c.Head(path, headers);
  if (method == "POST") return c.Post(path, headers, body, type);
  if (method == "PUT") return c.Put(path, headers, body, type);
  if (method == "PATCH") return c.Patch(path, headers, body, type);
  if (method == "DELETE") return c.Delete(path, headers, body, type);
  return c.Options(path, headers);
}

const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

TEST(Security, NoRouteAnswersWithoutThePageSession) {
  Scene s;
  Instance app({}, "", InstanceOptions{{s.fakes.pathEnv()}, ""});
  const std::string port = std::to_string(app.port());
  const std::string secret = app.secret();
  struct Credential {
    const char* name;
    httplib::Headers headers;
    std::string query;  // appended to the target
  } credentials[] = {
      {"nothing", {}, ""},
      {"a wrong secret", {{kSessionHeader, std::string(secret.size(), '0')}}, ""},
      {"the secret and more", {{kSessionHeader, secret + "0"}}, ""},
      {"a cut secret", {{kSessionHeader, secret.substr(0, secret.size() - 1)}}, ""},
      // A cookie goes to every port of a host: it opens nothing.
      {"the secret in a cookie", {{"Cookie", "velk_session_" + port + "=" + secret}}, ""},
      {"the secret in the query", {}, "token=" + secret},
      {"the secret in another header", {{"Authorization", "Bearer " + secret}, {"X-Velk-Token", secret}}, ""},
      {"an empty value", {{kSessionHeader, ""}}, ""},
  };
  auto bare = app.bareClient();
  int requests = 0;
  for (const Credential& cred : credentials) {
    for (const Route& r : s.routes) {
      for (const char* method : kMethods) {
        std::string target = r.path;
        if (!cred.query.empty()) target += (target.find('?') == std::string::npos ? "?" : "&") + cred.query;
        auto res = send(*bare, method, target, r.body, cred.headers);
        ASSERT_TRUE(res) << method << " " << target;
        EXPECT_EQ(res->status, 403) << cred.name << ": " << method << " " << target;
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
        requests++;
      }
    }
  }
  // Other spellings of an API path either meet the gate or reach no
  // handler at all.
  for (const std::string target :
       {"/%61pi/delete", "/api/%64elete", "/api%2Fdelete", "//api/delete", "/api/./delete",
        "/api/x/../delete", "/api/delete/", "/API/delete", "/api/delete%00", "/api/delete?paths=x"}) {
    auto res = send(*bare, "POST", target, json{{"paths", {s.victim}}}.dump(), {});
    ASSERT_TRUE(res) << target;
    EXPECT_TRUE(res->status == 403 || res->status == 404 || res->status == 400)
        << target << " " << res->status;
    requests++;
  }
  std::printf("[ security ] %d requests without the cookie\n", requests);
  s.ExpectUntouched(app);
}

TEST(Security, OtherSitesAndHostNamesAreRefused) {
  Scene s;
  Instance app({}, "", InstanceOptions{{s.fakes.pathEnv()}, ""});
  const std::string port = std::to_string(app.port());
  const std::string otherPort = std::to_string(app.port() == 65535 ? 1 : app.port() + 1);
  // The cookie goes along: a browser sends it with any request to our host,
  // whichever local page makes it.
  std::vector<httplib::Headers> refused;
  for (const std::string& origin : std::vector<std::string>{
           "http://evil.example", "null", "http://127.0.0.1:" + otherPort, "http://localhost:" + otherPort,
           "https://127.0.0.1:" + port, "http://127.0.0.1", "http://127.0.0.1:" + port + ".evil.example",
           "http://evil.example/http://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/"})
    refused.push_back({{"Origin", origin}});
  for (const std::string& host : std::vector<std::string>{
           "evil.example:" + port, "evil.example", "127.0.0.1", "localhost", "127.0.0.1:" + otherPort,
           "127.0.0.2:" + port, "127.0.0.1:" + port + ".evil.example", "localhost." + std::string(":") + port,
           "127.0.0.1:0" + port, "[::1]:" + port, ""})
    refused.push_back({{"Host", host}});

  int requests = 0;
  for (const httplib::Headers& h : refused) {
    const std::string what = h.begin()->first + ": " + h.begin()->second;
    for (const Route& r : s.routes) {
      for (const char* method : {"GET", "POST"}) {
        auto res = send(app.client(), method, r.path, r.body, h);
        ASSERT_TRUE(res) << what;
        EXPECT_EQ(res->status, 403) << what << ": " << method << " " << r.path;
        requests++;
      }
    }
    // The form a page elsewhere can send without asking first: a text/plain
    // POST that still holds JSON.
    auto res = send(app.client(), "POST", "/api/delete", json{{"paths", {s.victim}}}.dump(), h, "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << what;
    // A foreign host name does not get the page, nor the cookie.
    if (h.begin()->first == "Host") {
      std::string url = app.url();
      res = send(app.client(), "GET", url.substr(url.find('/', 7)), "", h);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403) << what;
      EXPECT_FALSE(res->has_header("Set-Cookie")) << what;
      res = send(app.client(), "GET", "/", "", h);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403) << what;
    }
    requests += 3;
  }
  std::printf("[ security ] %d cross-site or foreign-host requests\n", requests);
  s.ExpectUntouched(app);

  // The page's own origin, under either name, is obeyed.
  for (const std::string& origin :
       std::vector<std::string>{"http://127.0.0.1:" + port, "http://localhost:" + port}) {
    auto res = send(app.client(), "GET", "/api/status", "", {{"Origin", origin}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << origin;
  }
  auto res = send(app.client(), "POST", "/api/delete", json{{"paths", {s.victim}}}.dump(),
                  {{"Origin", "http://127.0.0.1:" + port}}, "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(fs::exists(s.victim));
}

TEST(Security, StaticHandlerServesOnlyItsOwnFiles) {
  // The service runs in a folder holding files named like its own and a
  // secret; none of them may come out.
  TempDir cwd;
  const std::string secret = "SECRET-7f3a9c";
  for (const char* name :
       {"secret.txt", "index.html", "app.js", "app.css", "assets/app.js", "server/assets/app.js"})
    cwd.Write(name, secret);
  cwd.Write("sub/placeholder", "x");
  Instance app({}, "", InstanceOptions{{}, (cwd.path() / "sub").string()});
  auto& c = app.client();
  std::vector<std::string> own;
  for (const char* p : {"/", "/app.js", "/app.css"}) {
    auto res = c.Get(p);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    ASSERT_EQ(res->body.find(secret), std::string::npos);
    own.push_back(res->body);
  }
  const std::string abs = (cwd.path() / "secret.txt").string();
  const std::vector<std::string> probes = {
      "/secret.txt",
      "/../secret.txt",
      "/..%2fsecret.txt",
      "/%2e%2e/secret.txt",
      "/%2e%2e%2fsecret.txt",
      "/.%2e/secret.txt",
      "/%252e%252e/secret.txt",
      "/..\\secret.txt",
      "/..%5csecret.txt",
      "/\\..\\secret.txt",
      "/app.js/../../secret.txt",
      "/app.js/..%2f..%2fsecret.txt",
      "/./../secret.txt",
      "/sub/../../secret.txt",
      abs,
      "/" + abs,
      "/%2f" + abs.substr(1),
      "/..%2f..%2f..%2f..%2f..%2f..%2f..%2f..%2f" + abs.substr(1),
      "/file:" + abs,
      "/C:/Windows/win.ini",
      "/C:%5cWindows%5cwin.ini",
      "/assets/app.js",
      "/server/assets/app.js",
      "/index.html/",
      "/app.js/",
      "/app.js%00.txt",
      "/app.js%20",
      "/APP.JS",
      "/app.js.map",
      "/.git/config",
      "/../../../../../../../../../etc/passwd",
      "/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd",
  };
  for (const std::string& p : probes) {
    for (const char* method : {"GET", "POST", "OPTIONS"}) {
      auto res = send(c, method, p, "", {});
      ASSERT_TRUE(res) << p;
      EXPECT_EQ(res->body.find(secret), std::string::npos) << method << " " << p;
      EXPECT_EQ(res->body.find("root:"), std::string::npos) << method << " " << p;
      if (res->status == 200) {
        EXPECT_NE(std::find(own.begin(), own.end(), res->body), own.end()) << method << " " << p;
      } else {
        EXPECT_TRUE(res->status == 404 || res->status == 400 || res->status == 301)
            << p << " " << res->status;
      }
    }
  }
}

TEST(Security, DeleteRefusesRelativeSpellingsOfAVolume) {
  // The service's working folder is a volume of its own (or a folder on
  // it): relative paths that lead to the volume's root are refused like
  // the absolute ones. Only a tmpfs of this test's own is at stake.
  ScopedTmpfs vol;
  if (!vol.ok()) GTEST_SKIP() << vol.reason();
  const std::string mnt = vol.str();
  const std::string base = fs::path(mnt).filename().string();
  std::ofstream(mnt + "/precious.txt") << "p";
  fs::create_directories(mnt + "/sub/deeper");
  struct Case {
    std::string cwd;
    std::vector<std::string> paths;
  } cases[] = {
      {mnt, {".", "./", "./.", "sub/..", "sub/deeper/../..", "../" + base, "../" + base + "/"}},
      {mnt + "/sub", {"..", "../", "../.", "deeper/../..", "../../" + base}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd);
    Instance app({}, "", InstanceOptions{{}, c.cwd});
    auto res = app.client().Post("/api/delete", json{{"paths", c.paths}}.dump(), "application/json");
    ASSERT_TRUE(res);
    json got = json::parse(res->body);
    EXPECT_TRUE(got["deleted"].is_null()) << res->body;
    EXPECT_EQ(got["failed"], json(c.paths));
    EXPECT_EQ(ReadFile(mnt + "/precious.txt"), "p");
    EXPECT_TRUE(fs::is_directory(mnt + "/sub/deeper"));
  }
}

TEST(Security, PathsNeverMeetAShell) {
  // Names a shell would act on, as real files: each is opened, revealed and
  // deleted as itself, and nothing else happens.
  TempDir t;
  FakePrograms fakes;
  fakes.Add("xdg-open");
  Instance app({}, "", InstanceOptions{{fakes.pathEnv()}, t.str()});
  const std::vector<std::string> names = {
      "$(touch pwned)", "a&b;c",       "`touch pwned`",  "x|touch pwned", "-rf",
      "q'uote\"s",      "%PATH%^&(x)", "; touch pwned #"};
  std::vector<std::string> paths;
  for (const std::string& n : names) {
    t.Write("files/" + n, n);
    paths.push_back((t.path() / "files" / n).string());
  }
  for (const std::string& p : paths) {
    EXPECT_EQ(app.client().Post("/api/open", json{{"path", p}}.dump(), "application/json")->status, 200);
    EXPECT_EQ(app.client()
                  .Post("/api/open-url",
                        json{{"url", "https://example.org/" + fs::path(p).filename().string()}}.dump(),
                        "application/json")
                  ->status,
              200);
  }
  auto runs = fakes.WaitRuns("xdg-open", 2 * paths.size());
  std::vector<std::vector<std::string>> want;
  for (const std::string& p : paths) {
    want.push_back({p});
    want.push_back({"https://example.org/" + fs::path(p).filename().string()});
  }
  std::sort(runs.begin(), runs.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(runs, want);

  auto res = app.client().Post("/api/delete", json{{"paths", paths}}.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["success"], true) << res->body;
  for (const std::string& p : paths) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_TRUE(fs::is_empty(t.path() / "files"));
  EXPECT_FALSE(fs::exists(t.path() / "pwned"));
  EXPECT_FALSE(fs::exists(t.path() / "files" / "pwned"));
}

TEST(Security, PathsWithAZeroByteNameNothing) {
  // A zero byte ends a path for the operating system: a path holding one
  // must fail, not act on the shorter path before it.
  TempDir t;
  FakePrograms fakes;
  fakes.Add("xdg-open");
  Instance app({}, "", InstanceOptions{{fakes.pathEnv()}, ""});
  t.Write("victim", "v");
  t.Mkdir("dir");
  const std::string victim = (t.path() / "victim").string();
  const std::string zero(1, '\0');
  auto post = [&](const std::string& route, const json& body) {
    return app.client().Post(route, body.dump(), "application/json");
  };
  auto res = post("/api/delete", {{"paths", {victim + zero + ".bak", victim + zero}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["success"], false) << res->body;
  res = post("/api/rename", {{"old_path", victim + zero + "x"}, {"new_name", "renamed"}});
  ASSERT_TRUE(res);
  EXPECT_NE(res->status, 200);
  res = post("/api/mkdir", {{"target_dir", t.str()}, {"name", "dir" + zero + "x"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["success"], false) << res->body;
  post("/api/clipboard/file", {{"paths", {victim + zero + "x"}}, {"is_cut", true}});
  res = post("/api/clipboard/paste", {{"target_dir", (t.path() / "dir").string()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["success"], false) << res->body;
  post("/api/open", {{"path", victim + zero + "x"}});
  post("/api/open-url", {{"url", "https://example.org/" + zero + "x"}});

  EXPECT_EQ(ReadFile(victim), "v");
  EXPECT_FALSE(fs::exists(t.path() / "renamed"));
  EXPECT_TRUE(fs::is_empty(t.path() / "dir"));
  // Marks the end: launches asked for above would have been started first.
  post("/api/open", {{"path", "/marker"}});
  fakes.WaitRuns("xdg-open", 1);
  EXPECT_TRUE(fakes.WaitIdle());
  EXPECT_EQ(fakes.Runs("xdg-open"), (std::vector<std::vector<std::string>>{{"/marker"}}));
}

TEST(Security, LaunchedProgramsGetNoSocketOfTheService) {
  // A program started for the user must not inherit the listening socket
  // (it could take the page's requests, cookie and all) nor a connection
  // (the page's kept-alive connection would never see its end while the
  // program runs). Each fake counts the sockets it holds.
  TempDir bin;
  for (const char* name : {"xdg-open", "zenity", "gdbus"}) {
    bin.Write(name, std::string("#!/bin/sh\n"
                                "n=0\n"
                                "for f in /proc/$$/fd/*; do if [ -S \"$f\" ]; then n=$((n+1)); fi; done\n"
                                "printf '%s\\n' \"$n\" > \"$0.sockets.$$\"\n"
                                "printf '/picked\\n'\n"
                                "exit 1\n"));
    fs::permissions(bin.path() / name, fs::perms::owner_all);
  }
  TempDir t;
  t.Write("a.txt", "a");
  Instance app({}, "", InstanceOptions{{"PATH=" + bin.str()}, ""});
  auto& c = app.client();
  ASSERT_TRUE(c.Post("/api/open", json{{"path", (t.path() / "a.txt").string()}}.dump(), "application/json"));
  ASSERT_TRUE(c.Post("/api/open-url", R"({"url":"https://example.org/"})", "application/json"));
  ASSERT_TRUE(
      c.Post("/api/reveal", json{{"path", (t.path() / "a.txt").string()}}.dump(), "application/json"));
  ASSERT_TRUE(c.Get("/api/dialog/pick-folder"));
  // open, open-url and reveal's fallback start xdg-open; reveal asks gdbus
  // first; the folder picker runs zenity.
  std::map<std::string, int> want = {{"xdg-open", 3}, {"gdbus", 1}, {"zenity", 1}};
  std::map<std::string, std::vector<std::string>> counts;
  for (int i = 0; i < 200; i++) {
    counts.clear();
    for (const auto& e : fs::directory_iterator(bin.path())) {
      std::string name = e.path().filename().string();
      size_t dot = name.find(".sockets.");
      if (dot == std::string::npos) continue;
      std::string n = ReadFile(e.path());
      if (!n.empty() && n.back() == '\n') counts[name.substr(0, dot)].push_back(n.substr(0, n.size() - 1));
    }
    bool all = true;
    for (const auto& [name, runs] : want) all &= counts[name].size() >= static_cast<size_t>(runs);
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const auto& [name, runs] : want) {
    EXPECT_EQ(counts[name], std::vector<std::string>(runs, "0")) << name;
  }
}

}  // namespace
}  // namespace velk::testing
