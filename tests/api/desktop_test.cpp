// Open, reveal, open-url and the folder picker, with fake desktop programs
// on PATH that record how they were started: no real program ever runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;

// The reply every open, reveal and open-url call must give, with the trailing newline the service
// adds after its JSON.
const std::string kOK = "{\"success\":true}\n";

// A lost connection yields "no reply", so a comparison against kOK fails instead of dereferencing
// an empty result.
std::string post(Instance& app, const std::string& route, const std::string& body) {
  auto res = app.client().Post(route, body, "application/json");
  return res ? res->body : "no reply";
}

// Sends `marker` to open, waits for its launch, and returns every launch of
// xdg-open seen once every started program has ended. Launches that must
// not happen would have been started before the marker's.
std::vector<Args> launchesUpTo(Instance& app, const FakePrograms& fakes, const std::string& marker,
                               size_t before) {
  EXPECT_EQ(post(app, "/api/open", json{{"path", marker}}.dump()), kOK);
  // With `before` at 0 this waits for one launch, the marker's; WaitIdle then lets any program
  // started earlier finish recording before Runs is read.
  fakes.WaitRuns("xdg-open", before + 1);
  EXPECT_TRUE(fakes.WaitIdle());
  return fakes.Runs("xdg-open");
}

TEST(DesktopEndpoints, OpenPassesThePathAsOneLiteralArgument) {
  TempDir t;
  FakePrograms fakes;
  fakes.Add("xdg-open");
  // The fake programs are found through the PATH entry passed here.
  Instance app({}, "", InstanceOptions{{fakes.pathEnv()}, t.str()});
  const std::string dir = t.str();
  // Each name holds shell metacharacters; if any reached a shell, the $(touch …) would create
  // "pwned", which the last check looks for.
  std::vector<std::string> paths = {
      dir + "/$(touch " + dir + "/pwned)",
      dir + "/a&b;c|d>e",
      dir + "/^%PATH%(x) `id` 'q' \"w\" *",
      dir + "/with space.txt",
  };
  for (const std::string& p : paths) EXPECT_EQ(post(app, "/api/open", json{{"path", p}}.dump()), kOK);
  // A relative name starting with "-" must not pass for an option.
  EXPECT_EQ(post(app, "/api/open", json{{"path", "-rf"}}.dump()), kOK);
  // Five launches are awaited, and they may land in any order, so both lists are sorted before
  // comparing.
  auto runs = fakes.WaitRuns("xdg-open", paths.size() + 1);
  std::vector<Args> want;
  for (const std::string& p : paths) want.push_back({p});
  // The relative "-rf" arrives prefixed with "./", so xdg-open cannot read it as an option.
  want.push_back({"./-rf"});
  std::sort(runs.begin(), runs.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(runs, want);
  EXPECT_FALSE(fs::exists(t.path() / "pwned"));
}

TEST(DesktopEndpoints, NothingStartsWithoutAPathOrAWebAddress) {
  FakePrograms fakes;
  fakes.Add("xdg-open");
  Instance app({}, "", InstanceOptions{{fakes.pathEnv()}, ""});
  // Every reply is success, whether or not anything was started.
  for (const char* body : {"", "{}", "{\"path\":\"\"}", "not json", "{\"path\":5}"}) {
    EXPECT_EQ(post(app, "/api/open", body), kOK) << body;
    EXPECT_EQ(post(app, "/api/reveal", body), kOK) << body;
  }
  // Refused forms include an uppercase scheme, a leading space and "http:/x" with a single slash.
  for (const char* url : {"HTTP://example.org", "ftp://example.org/x", "mailto:a@example.org", "",
                          "javascript:alert(1)", "file:///etc/passwd", " https://example.org", "http:/x"}) {
    EXPECT_EQ(post(app, "/api/open-url", json{{"url", url}}.dump()), kOK) << url;
  }
  EXPECT_EQ(post(app, "/api/open-url", "{"), kOK);
  // The only recorded launch is the marker's, so nothing in the loops above started xdg-open.
  EXPECT_EQ(launchesUpTo(app, fakes, "/marker", 0), (std::vector<Args>{{"/marker"}}));
}

TEST(DesktopEndpoints, OpenURLStartsWebAddressesUnchanged) {
  FakePrograms fakes;
  fakes.Add("xdg-open");
  Instance app({}, "", InstanceOptions{{fakes.pathEnv()}, ""});
  // Shell and percent characters must reach xdg-open untouched, with no decoding or quoting.
  std::vector<std::string> urls = {"https://example.org/a?b=1&c=2#x", "http://example.org/%41^(y)$(id)"};
  for (const std::string& u : urls) EXPECT_EQ(post(app, "/api/open-url", json{{"url", u}}.dump()), kOK);
  auto runs = fakes.WaitRuns("xdg-open", urls.size());
  std::sort(runs.begin(), runs.end());
  // "http:" sorts before "https" because ':' is below 's', so urls[1] comes first.
  EXPECT_EQ(runs, (std::vector<Args>{{urls[1]}, {urls[0]}}));  // sorted
}

TEST(DesktopEndpoints, RevealAsksTheFileManagerOverDBus) {
  TempDir t;
  // The name holds a space, comma, single and double quote; the URI below percent-encodes them as
  // %20, %2C, %27 and %22.
  t.Write("a b,'c\".txt", "x");
  std::string file = t.str() + "/a b,'c\".txt";
  std::string uri = "file://" + t.str() + "/a%20b%2C%27c%22.txt";
  // t.str() holds only characters that stay as they are in an address.
  ASSERT_EQ(t.str().find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~/"),
            std::string::npos);

  {
    // gdbus is present and succeeds, so neither dbus-send nor the xdg-open fallback may run.
    FakePrograms fakes;
    fakes.Add("gdbus");
    fakes.Add("dbus-send");
    fakes.Add("xdg-open");
    Instance app({}, "", InstanceOptions{{fakes.pathEnv()}, ""});
    EXPECT_EQ(post(app, "/api/reveal", json{{"path", file}}.dump()), kOK);
    auto runs = fakes.WaitRuns("gdbus", 1);
    EXPECT_EQ(runs,
              (std::vector<Args>{{"call", "--session", "--dest", "org.freedesktop.FileManager1",
                                  "--object-path", "/org/freedesktop/FileManager1", "--method",
                                  "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", "\"\""}}));
    EXPECT_TRUE(fakes.WaitIdle());
    EXPECT_TRUE(fakes.Runs("xdg-open").empty());
    EXPECT_TRUE(fakes.Runs("dbus-send").empty());
  }
  {
    // No file manager answers: its folder opens instead.
    FakePrograms fakes;
    // gdbus exits with 1, so reveal falls back to opening the file's folder.
    fakes.Add("gdbus", 1);
    fakes.Add("xdg-open");
    Instance app({}, "", InstanceOptions{{fakes.pathEnv()}, ""});
    EXPECT_EQ(post(app, "/api/reveal", json{{"path", file}}.dump()), kOK);
    EXPECT_EQ(fakes.WaitRuns("xdg-open", 1), (std::vector<Args>{{t.str()}}));
  }
  {
    // Without gdbus, dbus-send is called with its own typed argument syntax.
    FakePrograms fakes;
    fakes.Add("dbus-send");
    Instance app({}, "", InstanceOptions{{fakes.pathEnv()}, ""});
    EXPECT_EQ(post(app, "/api/reveal", json{{"path", file}}.dump()), kOK);
    EXPECT_EQ(fakes.WaitRuns("dbus-send", 1),
              (std::vector<Args>{{"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                  "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                                  "array:string:" + uri, "string:"}}));
  }
  {
    FakePrograms fakes;
    fakes.Add("xdg-open");
    Instance app({}, "", InstanceOptions{{fakes.pathEnv()}, ""});
    // "sub" does not exist; the path is still resolved to the folder holding the file, which opens
    // since no D-Bus tool is among the fakes.
    EXPECT_EQ(post(app, "/api/reveal", json{{"path", t.str() + "/sub/../a b,'c\".txt"}}.dump()), kOK);
    EXPECT_EQ(fakes.WaitRuns("xdg-open", 1), (std::vector<Args>{{t.str()}}));
  }
}

TEST(PickFolderEndpoint, DialogChoiceCancelAndMissingDialog) {
  struct Case {
    std::string program;  // "" : no dialog program at all
    int exitCode;
    std::string output;
    std::string reply;
  } cases[] = {
      {"zenity", 0, "/home/u/My Docs\n", "{\"path\":\"/home/u/My Docs\",\"success\":true}\n"},
      {"zenity", 0, "  //home/u/./a/b/ \n", "{\"path\":\"/home/u/a/b\",\"success\":true}\n"},
      {"zenity", 1, "", "{\"path\":\"\",\"success\":false}\n"},
      {"zenity", 1, "/partial\n", "{\"path\":\"\",\"success\":false}\n"},
      {"zenity", 0, " \n", "{\"path\":\"\",\"success\":false}\n"},
      {"kdialog", 0, "/srv/data\n", "{\"path\":\"/srv/data\",\"success\":true}\n"},
      {"kdialog", 1, "", "{\"path\":\"\",\"success\":false}\n"},
      {"", 0, "", "{\"path\":\"\",\"success\":false}\n"},
  };
  // Each case gets fresh fakes and a fresh instance, so runs from one case never show in another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + std::to_string(c.exitCode) + " " + c.output);
    FakePrograms fakes;
    // An empty program adds no fake, so no dialog program is among the fakes.
    if (!c.program.empty()) fakes.Add(c.program, c.exitCode, c.output);
    Instance app({}, "", InstanceOptions{{fakes.pathEnv()}, ""});
    auto res = app.client().Get("/api/dialog/pick-folder");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.reply);
    // Case two shows the chosen path trimmed of spaces and newline, with "//", "./" and the
    // trailing slash removed; a nonzero exit or a blank choice gives an empty path and success
    // false.
    if (c.program == "zenity") {
      EXPECT_EQ(fakes.Runs("zenity"),
                (std::vector<Args>{{"--file-selection", "--directory",
                                    "--title=Select folder to add for content indexing"}}));
    } else if (c.program == "kdialog") {
      EXPECT_EQ(fakes.Runs("kdialog"),
                (std::vector<Args>{{"--title", "Select folder to add for content indexing",
                                    "--getexistingdirectory", app.home().str()}}));
    }
  }
}

// With both dialogs available, zenity's answer is used and kdialog is never started.
TEST(PickFolderEndpoint, ZenityIsPreferredOverKdialog) {
  FakePrograms fakes;
  fakes.Add("zenity", 0, "/from/zenity\n");
  fakes.Add("kdialog", 0, "/from/kdialog\n");
  Instance app({}, "", InstanceOptions{{fakes.pathEnv()}, ""});
  auto res = app.client().Get("/api/dialog/pick-folder");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"path\":\"/from/zenity\",\"success\":true}\n");
  EXPECT_TRUE(fakes.Runs("kdialog").empty());
}

}  // namespace
}  // namespace velk::testing
