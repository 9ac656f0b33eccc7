// The `velk` command-line client against the real service: the paths it
// prints equal the search endpoint's, in order and past one page; its output
// forms and exit status; and how it finds (or refuses) a running service
// through the runtime files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "harness.h"
#include "platform/json_bytes.h"
#include "server/json_writer.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Files in the fixture: more than two pages of the endpoint's 500.
constexpr int kFiles = 1203;

#ifdef _WIN32
const std::string kSep = "\\";
// The environment entry that puts a program's runtime folder in `dir`, and
// that folder.
std::string runtimeEnvFor(const std::string& dir) { return "LOCALAPPDATA=" + dir; }
fs::path runtimeFolder(const std::string& dir) { return fs::path(dir) / "VelkSearch"; }
#else
const std::string kSep = "/";
std::string runtimeEnvFor(const std::string& dir) { return "XDG_RUNTIME_DIR=" + dir; }
fs::path runtimeFolder(const std::string& dir) { return fs::path(dir) / "velksearch"; }
#endif

std::vector<std::string> lines(const std::string& text, char sep = '\n') {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(sep, pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Runs velk to its end with `env` added to a home of its own.
RunResult runVelk(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& cwd = "") {
  TempDir home;
  std::vector<std::string> all = homeEnv(home.str(), home.str());
  all.insert(all.end(), env.begin(), env.end());
  auto c = ChildProcess::Start(ClientUnderTest(), args, all, cwd);
  RunResult r{};
  while (c->ReadSome(false, r.out, 5000)) {
  }
  while (c->ReadSome(true, r.err, 2000)) {
  }
  r.exitCode = c->Wait();
  return r;
}

// The paths (or records) the endpoint gives for `params`, page by page.
std::vector<Json> apiRecords(Instance& app, const std::string& params, long long max = -1) {
  std::vector<Json> all;
  for (;;) {
    long long limit = max < 0 ? 500 : std::min<long long>(500, max - static_cast<long long>(all.size()));
    if (limit <= 0) break;
    auto res = app.client().Get("/api/search?" + params + "&limit=" + std::to_string(limit) +
                                "&offset=" + std::to_string(all.size()));
    EXPECT_TRUE(res && res->status == 200);
    if (!res) break;
    Json page = Json::parse(res->body);
    if (!page["results"].is_array() || page["results"].empty()) break;
    for (auto& r : page["results"]) all.push_back(r);
  }
  return all;
}
std::vector<std::string> apiPaths(Instance& app, const std::string& params, long long max = -1) {
  std::vector<std::string> paths;
  for (const Json& r : apiRecords(app, params, max)) paths.push_back(r["path"].get<std::string>());
  return paths;
}

void waitIndexed(Instance& app, int count) {
  std::string want = "\"indexed_count\":" + std::to_string(count) + ",\"is_scanning\":false";
  ASSERT_NE(app.WaitForJSON("/api/status", want, 60).find(want), std::string::npos);
}

// One service over a fixture tree, with the runtime folder shared with velk.
class VelkClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempDir();
    run_ = new TempDir();
    // Sizes and folders vary so that other sort keys give other orders.
    for (int i = 0; i < kFiles; i++) {
      char name[64];
      std::snprintf(name, sizeof name, "%s/file%04d.%s", i % 3 == 0 ? "sub" : "top", i,
                    i % 5 == 0 ? "md" : "txt");
      tree_->Write(name, std::string(static_cast<size_t>((i * 37) % 101), 'x'));
    }
    tree_->Write("sub/other & more.bin", "z");
    app_ = new Instance({}, tree_->str(), InstanceOptions{{runtimeEnv()}, ""});
    // The root, two folders, the files and the extra one.
    waitIndexed(*app_, kFiles + 4);
  }
  static void TearDownTestSuite() {
    delete app_;
    delete run_;
    delete tree_;
  }
  static std::string runtimeEnv() { return runtimeEnvFor(run_->str()); }
  static std::string serviceFile() {
    for (const auto& e : fs::directory_iterator(runtimeFolder(run_->str())))
      if (e.path().filename().string().rfind("service-", 0) == 0) return e.path().string();
    return "";
  }
  RunResult velk(const std::vector<std::string>& args, const std::string& cwd = "") {
    return runVelk(args, {runtimeEnv()}, cwd);
  }

  static TempDir* tree_;
  static TempDir* run_;
  static Instance* app_;
};
TempDir* VelkClient::tree_ = nullptr;
TempDir* VelkClient::run_ = nullptr;
Instance* VelkClient::app_ = nullptr;

TEST_F(VelkClient, PathsAndOrderEqualTheEndpointsAcrossPages) {
  std::string sub = tree_->str() + kSep + "sub";
  struct Case {
    std::vector<std::string> args;
    std::string params;
    long long max;
    std::string cwd;
  };
  const Case cases[] = {
      {{"file"}, "q=file&sort=name&asc=true", -1, ""},
      {{"--sort", "size", "--desc", "file"}, "q=file&sort=size&asc=false", -1, ""},
      {{"-n", "700", "--sort=path", "file"}, "q=file&sort=path&asc=true", 700, ""},
      {{"-n3", "file"}, "q=file&sort=name&asc=true", 3, ""},
      {{"--exclude", "md, bin", "--folder", "sub", "file"},
       "q=file&sort=name&asc=true&exclude=md,bin&folder=" + sub,
       -1,
       tree_->str()},
      {{"other", "&"}, "q=other%20%26&sort=name&asc=true", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    RunResult r = velk(c.args, c.cwd);
    std::vector<std::string> want = apiPaths(*app_, c.params, c.max);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines(r.out), want);
  }
  // Everything past the first page arrived, each path once.
  RunResult all = velk({"file"});
  std::vector<std::string> got = lines(all.out);
  EXPECT_EQ(got.size(), static_cast<size_t>(kFiles));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
}

TEST_F(VelkClient, OutputForms) {
  RunResult nul = velk({"-0", "file00"});
  EXPECT_EQ(nul.exitCode, 0);
  ASSERT_FALSE(nul.out.empty());
  EXPECT_EQ(nul.out.back(), '\0');
  EXPECT_EQ(nul.out.find('\n'), std::string::npos);
  EXPECT_EQ(lines(nul.out, '\0'), apiPaths(*app_, "q=file00&sort=name&asc=true"));

  RunResult json = velk({"--json", "--sort", "size", "file"});
  EXPECT_EQ(json.exitCode, 0);
  std::vector<Json> want = apiRecords(*app_, "q=file&sort=size&asc=true");
  std::vector<std::string> got = lines(json.out);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    Json rec = Json::parse(got[i]);
    EXPECT_EQ(rec, want[i]) << got[i];  // the same fields, in the same order
  }

  RunResult count = velk({"-c", "file"});
  EXPECT_EQ(count.exitCode, 0);
  EXPECT_EQ(count.out, std::to_string(kFiles) + "\n");
  EXPECT_EQ(velk({"-c", "-n", "10", "file"}).out, "10\n");
}

TEST_F(VelkClient, ExitStatusLikeGrep) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string warning = "";  // on standard error, for a search that ran
  };
  const Case cases[] = {
      {{"file0001"}, 0, tree_->str() + kSep + "top" + kSep + "file0001.txt\n"},
      // A filter that did not parse was searched as text: said, not hidden.
      {{"-c", "dm:2024-02-30"}, 1, "0\n", "velk: warning: dm:2024-02-30 is not a filter; searched as text\n"},
      {{"no-such-name-anywhere"}, 1, ""},
      {{"-c", "no-such-name-anywhere"}, 1, "0\n"},
      {{"-n", "0", "file"}, 1, ""},
      {{"--bogus", "file"}, 2, ""},
      {{"-n", "many", "file"}, 2, ""},
      {{"--sort"}, 2, ""},
      {{"--sort", "sise", "file"}, 2, ""},
      {{}, 2, ""},
      {{"status", "extra"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    RunResult r = velk(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    if (c.exitCode == 2) {
      // One line, naming the program.
      EXPECT_EQ(r.err.rfind("velk: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.warning);
    }
  }
#ifndef _WIN32
  {
    // Output that cannot be written fails the run, as with grep.
    TempDir home;
    std::vector<std::string> env = homeEnv(home.str(), home.str());
    env.push_back(runtimeEnv());
    auto full =
        ChildProcess::Start("/bin/sh", {"-c", "exec \"$0\" file >/dev/full", ClientUnderTest()}, env, "");
    std::string err;
    while (full->ReadSome(true, err, 5000)) {
    }
    EXPECT_EQ(full->Wait(), 2);
    EXPECT_EQ(err, "velk: cannot write the output\n");
  }
#endif
  RunResult help = velk({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Usage: velk"), std::string::npos);
}

TEST_F(VelkClient, StatusAndScan) {
  // A folder that is not there, or a file, is refused before the service
  // is asked, which would empty the index for a root it cannot walk: the
  // status below still shows the whole tree.
  for (const std::string& bad : {std::string("no-such-folder"), "top" + kSep + "file0001.txt"}) {
    RunResult refused = velk({"scan", bad}, tree_->str());
    EXPECT_EQ(refused.exitCode, 2) << bad;
    EXPECT_EQ(refused.err.rfind("velk: cannot scan", 0), 0u) << refused.err;
  }
  RunResult st = velk({"status"});
  EXPECT_EQ(st.exitCode, 0) << st.err;
  EXPECT_NE(st.out.find("root      " + tree_->str() + "\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("indexed   " + std::to_string(kFiles + 4) + " entries"), std::string::npos) << st.out;

  // A relative folder is the one below where velk runs; the runtime file
  // follows the new root. Then back to the whole tree.
  RunResult scan = velk({"scan", "sub"}, tree_->str());
  EXPECT_EQ(scan.exitCode, 0) << scan.err;
  EXPECT_EQ(scan.out, "scanning " + tree_->str() + kSep + "sub\n");
  waitIndexed(*app_, 1 + (kFiles + 2) / 3 + 1);
  EXPECT_EQ(Json::parse(ReadFile(serviceFile()))["root"], tree_->str() + kSep + "sub");
  EXPECT_EQ(velk({"scan", tree_->str()}).exitCode, 0);
  waitIndexed(*app_, kFiles + 4);
}

#ifndef _WIN32
TEST_F(VelkClient, RuntimeFileIsPrivate) {
  std::string file = serviceFile();
  ASSERT_FALSE(file.empty());
  struct stat st {
  }, dirSt{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  ASSERT_EQ(stat((run_->path() / "velksearch").c_str(), &dirSt), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dirSt.st_mode & 0777, 0700u);
  Json j = Json::parse(ReadFile(file));
  EXPECT_EQ(j["port"], app_->port());
  EXPECT_EQ(j["secret"], app_->secret());
  EXPECT_EQ(j["root"], tree_->str());
}

#ifdef __linux__
// A scan keeps a folder open per level of a deep tree: the service takes
// every open file the system allows it.
TEST_F(VelkClient, ServiceTakesTheOpenFilesItIsAllowed) {
  Json j = Json::parse(ReadFile(serviceFile()));
  std::ifstream limits("/proc/" + std::to_string(j["pid"].get<int>()) + "/limits");
  const std::string label = "Max open files";
  std::string line;
  while (std::getline(limits, line) && line.rfind(label, 0) != 0) {
  }
  std::istringstream fields(line.substr(std::min(line.size(), label.size())));
  std::string soft, hard;
  fields >> soft >> hard;
  ASSERT_FALSE(hard.empty()) << line;
  EXPECT_EQ(soft, hard == "unlimited" ? std::to_string(1 << 20) : hard);
}
#endif

// A runtime file that others could have written or read is not trusted:
// velk refuses it and says why, whatever it holds.
TEST_F(VelkClient, UnsafeRuntimeFilesAreRefused) {
  std::string file = serviceFile();
  std::string dir = (run_->path() / "velksearch").string();
  std::string saved = ReadFile(file);
  struct Case {
    const char* what;
    std::function<bool()> spoil;  // false: cannot be set up here
    std::string why;
  };
  const Case cases[] = {
      {"file readable by others", [&] { return chmod(file.c_str(), 0644) == 0; },
       "is open to other users (mode 0644)"},
      {"file writable by the group", [&] { return chmod(file.c_str(), 0620) == 0; },
       "is open to other users (mode 0620)"},
      {"folder open to others", [&] { return chmod(dir.c_str(), 0755) == 0; },
       "is open to other users (mode 0755)"},
      {"file of another user", [&] { return geteuid() == 0 && chown(file.c_str(), 65534, 65534) == 0; },
       "belongs to another user (uid 65534)"},
      {"a link to a file",
       [&] {
         std::string target = run_->str() + "/elsewhere.json";
         std::ofstream(target) << saved;
         chmod(target.c_str(), 0600);
         return unlink(file.c_str()) == 0 && symlink(target.c_str(), file.c_str()) == 0;
       },
       "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.spoil()) {
      std::printf("skipped \"%s\": cannot be set up by this user\n", c.what);
      continue;
    }
    RunResult r = velk({"file0001"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Put back as the service wrote it.
    chmod(dir.c_str(), 0700);
    unlink(file.c_str());
    std::ofstream(file) << saved;
    chmod(file.c_str(), 0600);
    ASSERT_EQ(velk({"file0001"}).exitCode, 0);
  }
}
#endif

// Many records equal under the sort key (one name in many folders, one
// size): every page is cut from the same order, so paging neither repeats
// nor skips a record.
TEST(VelkPaging, EqualKeysArePagedWithoutRepeats) {
  TempDir run, tree;
  constexpr int kSame = 1100;
  for (int i = 0; i < kSame; i++) tree.Write("d" + std::to_string(i) + kSep + "same.txt", "x");
  Instance app({}, tree.str(), InstanceOptions{{runtimeEnvFor(run.str())}, ""});
  waitIndexed(app, 1 + 2 * kSame);
  for (std::vector<std::string> sort :
       {std::vector<std::string>{}, {"--sort", "size", "--desc"}, {"--sort", "ext"}}) {
    std::vector<std::string> args = sort;
    args.push_back("same.txt");
    RunResult r = runVelk(args, {runtimeEnvFor(run.str())});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> got = lines(r.out);
    EXPECT_EQ(got.size(), static_cast<size_t>(kSame));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::unique(got.begin(), got.end()) - got.begin(), kSame) << (sort.empty() ? "name" : sort[1]);
  }
}

#ifndef _WIN32  // POSIX names may hold any bytes
// Names that are not UTF-8 (an old Latin-1 archive) go out as escapes of
// their bytes and come back as those bytes: two names that look alike on
// screen stay apart, and an action reaches the entry the user picked.
TEST(NamesNotUtf8, FoundListedAndActedOnByTheirOwnBytes) {
  TempDir run, tree;
  const std::string latin = "caf\xE9.txt", lookalike = "caf\xEF\xBF\xBD.txt", dir = "d\xFF";
  tree.Write("enc/" + latin, "latin");
  tree.Write("enc/" + lookalike, "real U+FFFD");
  tree.Write(dir + "/inner.txt", "i");
  Instance app({}, tree.str(), InstanceOptions{{runtimeEnvFor(run.str()), "VELK_WATCH_BACKEND=off"}, ""});
  waitIndexed(app, 6);  // the root, enc, its two files, the folder and inner.txt
  const std::string enc = tree.str() + "/enc/";

  auto res = app.client().Get("/api/search?q=caf&sort=name&asc=true");
  ASSERT_TRUE(res && res->status == 200);
  EXPECT_NE(res->body.find("caf\\udce9.txt"), std::string::npos) << res->body;
  std::vector<std::string> found;
  const Json page = jsonbytes::ParseOrdered(res->body);  // outlives the loop
  for (const Json& rec : page["results"]) found.push_back(rec["path"]);
  std::sort(found.begin(), found.end());
  std::vector<std::string> want = {enc + latin, enc + lookalike};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);

  // velk prints the bytes themselves (ready for xargs -0), and --json the
  // service's escapes.
  RunResult printed = runVelk({"-0", "caf"}, {runtimeEnvFor(run.str())});
  ASSERT_EQ(printed.exitCode, 0) << printed.err;
  std::vector<std::string> got = lines(printed.out, '\0');
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_NE(runVelk({"--json", "caf"}, {runtimeEnvFor(run.str())}).out.find("caf\\udce9.txt"),
            std::string::npos);

  // A folder of such a name is listed, its query parameter percent-encoded
  // byte for byte as the page sends it.
  std::string query;
  for (unsigned char c : tree.str() + "/" + dir) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    query += std::isalnum(c) || c == '/' ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  res = app.client().Get("/api/browse?path=" + query);
  ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "");
  Json listing = jsonbytes::ParseOrdered(res->body);
  ASSERT_EQ(listing["items"].size(), 1u) << res->body;
  EXPECT_EQ(listing["items"][0]["path"], tree.str() + "/" + dir + "/inner.txt");

  // Deleting the Latin-1 name deletes that file, not its look-alike.
  JsonWriter body;
  const std::vector<std::string> paths = {enc + latin};
  body.BeginObject().Key("paths").StringList(&paths).EndObject();
  res = app.client().Post("/api/delete", body.Finish(), "application/json");
  ASSERT_TRUE(res && res->status == 200);
  Json reply = jsonbytes::ParseOrdered(res->body);
  EXPECT_EQ(reply["deleted"], Json(paths)) << res->body;
  EXPECT_FALSE(fs::exists(enc + latin));
  EXPECT_TRUE(fs::exists(enc + lookalike));
}
#endif

// Runtime folders of their own: services that come and go.
TEST(VelkDiscovery, NoServiceRunning) {
  TempDir run;
  for (bool folderExists : {false, true}) {
    if (folderExists) fs::create_directories(runtimeFolder(run.str()));
    RunResult r = runVelk({"anything"}, {runtimeEnvFor(run.str())});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no VelkSearch service is running"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("velk open"), std::string::npos) << r.err;  // how to start one
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

#ifndef _WIN32
// A process id no process can have: above the kernel's limit.
long long deadPid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  long long max = 4194304;
  in >> max;
  return max;
}

// Files left by crashed services: one whose process is gone, and one whose
// process id now belongs to another program (ours) and whose port is closed.
TEST(VelkDiscovery, StaleRuntimeFilesAreIgnored) {
  TempDir run, tree;
  tree.Write("stale-check.txt", "x");
  std::string dir = run.str() + "/velksearch";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  auto plant = [&](long long pid, int port, long long startedMs) {
    std::string file = dir + "/service-" + std::to_string(pid) + ".json";
    Json j = {{"port", port}, {"secret", "0123"}, {"root", "/"}, {"pid", pid}, {"started_ms", startedMs}};
    std::ofstream(file) << j.dump();
    chmod(file.c_str(), 0600);
    return file;
  };
  // Newer than any real service, so velk would try them first.
  const long long future = 4102444800000;
  std::string crashed = plant(deadPid(), 1, future);
  std::string reused = plant(getpid(), 1, future);
  std::string env = "XDG_RUNTIME_DIR=" + run.str();

  RunResult none = runVelk({"anything"}, {env});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_NE(none.err.find("does not answer"), std::string::npos)
      << none.err;  // only the reused one was tried

  Instance app({}, tree.str(), InstanceOptions{{env}, ""});
  EXPECT_FALSE(fs::exists(crashed));  // a starting service clears what is left of dead ones
  EXPECT_TRUE(fs::exists(reused));    // but not a file whose process still runs
  waitIndexed(app, 2);
  RunResult r = runVelk({"stale-check"}, {env});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, tree.str() + "/stale-check.txt\n");
}

TEST(VelkDiscovery, ServiceFileRemovedAtExit) {
  TempDir run;
  std::string env = "XDG_RUNTIME_DIR=" + run.str();
  // The service files in the folder (a rewrite may hold a temporary file).
  auto serviceFiles = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(run.path() / "velksearch"))
      n += e.path().filename().string().rfind("service-", 0) == 0;
    return n;
  };
  Instance app({}, "", InstanceOptions{{env}, ""});
  EXPECT_EQ(serviceFiles(), 1);
  EXPECT_EQ(app.Stop().exitCode, 0);
  EXPECT_EQ(serviceFiles(), 0);
  EXPECT_EQ(runVelk({"x"}, {env}).exitCode, 2);
#ifndef _WIN32
  // The terminal it runs in closing (SIGHUP) stops it the same way.
  Instance hup({}, "", InstanceOptions{{env}, ""});
  ASSERT_EQ(serviceFiles(), 1);
  for (const auto& e : fs::directory_iterator(run.path() / "velksearch"))
    kill(static_cast<pid_t>(Json::parse(ReadFile(e.path()))["pid"].get<long long>()), SIGHUP);
  for (int i = 0; i < 500 && serviceFiles() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(serviceFiles(), 0);
  EXPECT_EQ(hup.Stop().exitCode, 0);
  // Started under nohup (SIGHUP ignored, which the program inherits), it
  // keeps running.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &saved);
  Instance kept({}, "", InstanceOptions{{env}, ""});
  sigaction(SIGHUP, &saved, nullptr);
  ASSERT_EQ(serviceFiles(), 1);
  for (const auto& e : fs::directory_iterator(run.path() / "velksearch"))
    kill(static_cast<pid_t>(Json::parse(ReadFile(e.path()))["pid"].get<long long>()), SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(serviceFiles(), 1);
  EXPECT_EQ(kept.Stop().exitCode, 0);
#endif
}
#endif

// Two services: velk picks the one whose root holds the working folder,
// else the newest; --port picks by port.
TEST(VelkDiscovery, PicksTheServiceForTheWorkingFolder) {
  TempDir run, a, b, elsewhere;
  a.Write("deep/only-in-a.txt", "a");
  b.Write("only-in-b.txt", "b");
  std::string env = runtimeEnvFor(run.str());
  Instance first({}, a.str(), InstanceOptions{{env}, ""});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // distinct start times
  Instance second({}, b.str(), InstanceOptions{{env}, ""});
  waitIndexed(first, 3);
  waitIndexed(second, 2);
  std::string inA = a.str() + kSep + "deep" + kSep + "only-in-a.txt\n";
  std::string inB = b.str() + kSep + "only-in-b.txt\n";
  struct Case {
    std::vector<std::string> args;
    std::string cwd, out;
  };
  const Case cases[] = {
      {{"only-in"}, a.str() + kSep + "deep", inA},
      {{"only-in"}, a.str(), inA},
      {{"only-in"}, b.str(), inB},
      {{"only-in"}, elsewhere.str(), inB},  // the newest
      {{"--port", std::to_string(first.port()), "only-in"}, b.str(), inA},
      {{"--port=" + std::to_string(second.port()), "only-in"}, a.str(), inB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd + " " + c.args[0]);
    RunResult r = runVelk(c.args, {env}, c.cwd);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  RunResult none = runVelk({"--port", "1", "x"}, {env});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_NE(none.err.find("port 1"), std::string::npos) << none.err;
}

#ifndef _WIN32
// A root given through a link is found from the folders below it, reached
// through the link or not: the working folder is taken as the shell names
// it ($PWD), resolved, and by the link's name, and a relative --folder is
// joined in the root's spelling.
TEST(VelkDiscovery, ARootGivenThroughALinkHoldsTheFoldersBelowIt) {
  TempDir run, a, b, links;
  a.Write("deep/only-in-a.txt", "a");
  b.Write("only-in-b.txt", "b");
  const std::string link = links.str() + "/to-a";
  fs::create_directory_symlink(a.path(), link);
  std::string env = runtimeEnvFor(run.str());
  Instance first({}, link, InstanceOptions{{env}, ""});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // distinct start times
  Instance second({}, b.str(), InstanceOptions{{env}, ""});
  waitIndexed(first, 3);
  waitIndexed(second, 2);
  const std::string inA = link + "/deep/only-in-a.txt\n";
  // From below the link, and from the same folders by their own names.
  for (const std::string& cwd : {link, link + "/deep", a.str(), a.str() + "/deep"}) {
    SCOPED_TRACE(cwd);
    for (const auto& args :
         {std::vector<std::string>{"only-in"}, std::vector<std::string>{"--folder", ".", "only"}}) {
      RunResult r = runVelk(args, {env, "PWD=" + cwd}, cwd);
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, inA);
    }
  }
}

// "velk open" hands the desktop's opener the page's address with a launch
// token, never the secret (every local user can read a program's
// arguments); the token lets one browser in, once. With no service running
// it starts one first.
TEST(VelkDiscovery, OpenShowsThePageWithATokenForOneUse) {
  TempDir run;
  FakePrograms fakes;
  fakes.Add("xdg-open");
  std::string env = "XDG_RUNTIME_DIR=" + run.str();
  auto tokenOf = [](const std::string& url, int port) {
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/?token=";
    return url.rfind(prefix, 0) == 0 ? url.substr(prefix.size()) : std::string();
  };
  {
    Instance app({}, "", InstanceOptions{{env}, ""});
    const std::string secret = app.secret();
    RunResult r = runVelk({"open"}, {env, fakes.pathEnv()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto runs = fakes.WaitRuns("xdg-open", 1);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].size(), 1u);
    const std::string token = tokenOf(runs[0][0], app.port());
    EXPECT_FALSE(token.empty()) << runs[0][0];
    EXPECT_EQ(runs[0][0].find(secret), std::string::npos);
    EXPECT_EQ(r.out.find("token"), std::string::npos);
    // The first page to trade the token gets the secret; the address is
    // worth nothing after.
    auto bare = app.bareClient();
    auto first = bare->Post("/api/session", {{"X-Velk-Token", token}}, "", "text/plain");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(Json::parse(first->body)["session"], secret);
    auto again = bare->Post("/api/session", {{"X-Velk-Token", token}}, "", "text/plain");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 403);
    EXPECT_EQ(app.Stop().exitCode, 0);
  }
  // None runs now: velk starts the service that lies beside it.
  RunResult r = runVelk({"open"}, {env, fakes.pathEnv()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<Json> started;
  for (const auto& e : fs::directory_iterator(runtimeFolder(run.str()))) {
    std::string name = e.path().filename().string();
    if (name.rfind("service-", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
      started.push_back(Json::parse(ReadFile(e.path())));
  }
  auto runs = fakes.WaitRuns("xdg-open", 2);
  for (const Json& s : started) kill(static_cast<pid_t>(s["pid"].get<long long>()), SIGTERM);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(runs.size(), 2u);
  // The runs are not kept in order: one of them is for the new service.
  const int port = started[0]["port"].get<int>();
  const std::string opened = !tokenOf(runs[0].at(0), port).empty() ? runs[0].at(0) : runs[1].at(0);
  EXPECT_FALSE(tokenOf(opened, port).empty()) << opened;
  EXPECT_EQ(opened.find(started[0]["secret"].get<std::string>()), std::string::npos);
}
#endif

}  // namespace
}  // namespace velk::testing
