// Faults the service must live through without losing or corrupting
// anything: a data folder it cannot write, a full disk, a settings file
// full of garbage, bodies that are huge or never end, clients that hang up
// in the middle of a reply, and a kill during a cache save.
// POSIX faults (raw sockets, file-size limits, signals).
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "engine/cache_file.h"
#include "engine/index.h"
#include "harness.h"
#include "raw_conn.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string dataDir(const TempDir& home) { return (home.path() / "appdata" / "VelkSearch").string(); }

// Waits until the index holds `count` records and no scan runs.
void waitForIndex(Instance& app, int64_t count) {
  std::string want = "\"indexed_count\":" + std::to_string(count) + ",\"is_scanning\":false";
  std::string got = app.WaitForJSON("/api/status", want, 30);
  ASSERT_NE(got.find(want), std::string::npos) << got;
}

// The service still answers: status, a search that finds `name`, the page.
void expectServing(Instance& app, const std::string& name) {
  auto status = app.client().Get("/api/status");
  ASSERT_TRUE(status) << "the service is gone";
  EXPECT_EQ(status->status, 200);
  auto search = app.client().Get("/api/search?q=" + name);
  ASSERT_TRUE(search);
  EXPECT_NE(search->body.find(name), std::string::npos) << search->body;
  auto page = app.client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// Records in the cache file, or -1 when it does not load.
int64_t cachedRecords(const std::string& file) {
  auto index = NewIndex();
  Result<int64_t> n = LoadFromFile(*index, file);
  return n.ok() ? *n : -1;
}

// A root of `files` files spread over ten folders: files + 11 records.
void fillRoot(const TempDir& root, int files) {
  for (int d = 0; d < 10; d++) root.Mkdir("d" + std::to_string(d));
  for (int i = 0; i < files; i++) {
    std::ofstream(root.path() / ("d" + std::to_string(i % 10)) / ("file" + std::to_string(i) + ".txt"))
        << "x";
  }
}

// A tmpfs of `size` bytes on a fresh folder, for faults of a whole file
// system; needs the right to mount.
class SmallVolume {
 public:
  explicit SmallVolume(const std::string& size) {
    dir_ = dir.path() / "vol";
    fs::create_directories(dir_);
    ok_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
    if (!ok_) reason_ = std::string("cannot mount a tmpfs (needs root): ") + std::strerror(errno);
  }
  ~SmallVolume() {
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  const std::string& reason() const { return reason_; }
  const fs::path& path() const { return dir_; }
  bool MakeReadOnly() {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  // Writes a file until the volume is full; returns its path.
  fs::path Fill() {
    fs::path filler = dir_ / "filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // Single bytes too, so not even a small file fits.
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
    return filler;
  }

  TempDir dir;

 private:
  fs::path dir_;
  bool ok_ = false;
  std::string reason_;
};

TEST(Faults, DataFolderNotWritable) {
  // The data folder's path is taken by a file: nothing can be created there,
  // whoever runs the test (permissions would not stop root).
  TempDir home, root;
  fillRoot(root, 30);
  fs::create_directories(home.path() / "appdata");
  const std::string blocker = dataDir(home);
  std::ofstream(blocker) << "not a folder";

  Instance app({}, root.str(), home);
  waitForIndex(app, 41);
  auto res = app.client().Post("/api/settings", R"({"content_folders":["/a"],"debug_logging":false})",
                               "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500) << "a settings file not written is reported";
  // A rescan ends with another save that fails too.
  ASSERT_TRUE(app.client().Post("/api/scan", "{}", "application/json"));
  waitForIndex(app, 41);
  expectServing(app, "file29.txt");
  // The write went nowhere: the file still reads as before, the settings
  // come back as the defaults.
  EXPECT_EQ(ReadFile(blocker), "not a folder");
  res = app.client().Get("/api/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"settings\":{\"content_folders\":null,\"debug_logging\":true},\"success\":true}\n");
  EXPECT_EQ(app.Stop().exitCode, 0);
}

TEST(Faults, ReadOnlyDataFolderKeepsTheOldFiles) {
  SmallVolume vol("4m");
  if (!vol.ok()) GTEST_SKIP() << vol.reason();
  TempDir root;
  fillRoot(root, 40);
  // APPDATA on the volume; the old cache holds other records than the scan.
  const std::string appData = vol.path().string();
  const std::string cache = appData + "/VelkSearch/index.bin",
                    settings = appData + "/VelkSearch/settings.json";
  {
    auto index = NewIndex();
    index->BatchAdd(
        {NewFileRecord("/old/one.txt", 1, 1, 1, false), NewFileRecord("/old/two.txt", 2, 2, 2, false)});
    ASSERT_TRUE(SaveToFile(*index, cache).ok());
  }
  std::ofstream(settings) << "{\n  \"content_folders\": null,\n  \"debug_logging\": false\n}";
  const std::string oldCache = ReadFile(cache), oldSettings = ReadFile(settings);
  ASSERT_TRUE(vol.MakeReadOnly()) << std::strerror(errno);

  TempDir home;
  Instance app({}, root.str(), InstanceOptions{{"APPDATA=" + appData}, ""});
  waitForIndex(app, 51);
  auto res = app.client().Post("/api/settings", R"({"content_folders":["/b"],"debug_logging":true})",
                               "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500) << "a settings file not written is reported";
  res = app.client().Post("/api/debug-log", R"({"enabled":true})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  expectServing(app, "file39.txt");
  EXPECT_EQ(app.Stop().exitCode, 0);
  EXPECT_EQ(ReadFile(cache), oldCache);
  EXPECT_EQ(ReadFile(settings), oldSettings);
  EXPECT_EQ(cachedRecords(cache), 2);
}

TEST(Faults, FullDiskKeepsTheOldFilesAndRecovers) {
  SmallVolume vol("1m");
  if (!vol.ok()) GTEST_SKIP() << vol.reason();
  TempDir small, big;
  fillRoot(small, 5);
  fillRoot(big, 3000);  // its cache file is larger than the volume
  const std::string appData = vol.path().string();
  const std::string cache = appData + "/VelkSearch/index.bin",
                    settings = appData + "/VelkSearch/settings.json";

  Instance app({}, small.str(), InstanceOptions{{"APPDATA=" + appData}, ""});
  waitForIndex(app, 16);
  auto res = app.client().Post("/api/settings", R"({"content_folders":["/keep"],"debug_logging":false})",
                               "application/json");
  ASSERT_TRUE(res);
  // The scan's save runs after the status shows the scan ended.
  for (int i = 0; i < 200 && cachedRecords(cache) != 16; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(cachedRecords(cache), 16);
  const std::string oldCache = ReadFile(cache), oldSettings = ReadFile(settings);

  fs::path filler = vol.Fill();
  res = app.client().Post("/api/scan", json{{"path", big.str()}}.dump(), "application/json");
  ASSERT_TRUE(res);
  waitForIndex(app, 3011);
  res = app.client().Post("/api/settings", R"({"content_folders":["/lost"],"debug_logging":true})",
                          "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500) << "a settings file not written is reported";
  expectServing(app, "file2999.txt");
  // Whenever it is looked at, each file is the old one, whole.
  EXPECT_EQ(ReadFile(cache), oldCache);
  EXPECT_EQ(ReadFile(settings), oldSettings);
  res = app.client().Get("/api/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body,
            "{\"settings\":{\"content_folders\":[\"/keep\"],\"debug_logging\":false},\"success\":true}\n");

  // Room again: the next save goes through.
  fs::remove(filler);
  ASSERT_TRUE(app.client().Post("/api/scan", json{{"path", big.str()}}.dump(), "application/json"));
  waitForIndex(app, 3011);
  for (int i = 0; i < 200 && cachedRecords(cache) != 3011; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cachedRecords(cache), 3011);
  // Failed saves left no temporary files behind.
  for (const auto& e : fs::directory_iterator(appData + "/VelkSearch")) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "index.bin" || name == "settings.json") << name;
  }
}

TEST(Faults, GarbageSettingsFile) {
  std::string deep(2000000, '[');
  std::string binary;
  std::mt19937 rng(7);
  for (int i = 0; i < 100000; i++) binary.push_back(static_cast<char>(rng()));
  struct Case {
    const char* name;
    std::string file;
    const char* settings;  // what the page is told
  } cases[] = {
      {"random bytes", binary, R"({"content_folders":null,"debug_logging":true})"},
      {"zero bytes", std::string(1000, '\0'), R"({"content_folders":null,"debug_logging":true})"},
      {"nested two million deep", deep, R"({"content_folders":null,"debug_logging":true})"},
      {"cut short", "{\"content_folders\": [\"/a\", ", R"({"content_folders":null,"debug_logging":true})"},
      {"a list, not an object", "[\"/a\"]", R"({"content_folders":null,"debug_logging":true})"},
      {"wrong types", R"({"content_folders": {"x": 1}, "debug_logging": "no"})",
       R"({"content_folders":null,"debug_logging":true})"},
      {"trailing garbage", "{\"debug_logging\": false} trailing",
       R"({"content_folders":null,"debug_logging":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    fs::create_directories(dataDir(home));
    const fs::path file = fs::path(dataDir(home)) / "settings.json";
    std::ofstream(file, std::ios::binary) << c.file;
    TempDir root;
    root.Write("only.txt", "x");
    Instance app({}, root.str(), home);
    auto res = app.client().Get("/api/settings");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, std::string("{\"settings\":") + c.settings + ",\"success\":true}\n");
    waitForIndex(app, 2);
    expectServing(app, "only.txt");
    EXPECT_EQ(app.Stop().exitCode, 0);
    // Reading never rewrites the user's file.
    EXPECT_TRUE(ReadFile(file) == c.file);
  }
}

std::string requestHead(Instance& app, const std::string& method, const std::string& target,
                        const std::string& extra) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) + "\r\n" +
         kSessionHeader + ": " + app.secret() + "\r\n" + extra + "\r\n";
}

TEST(Faults, HugeAndEndlessRequests) {
  TempDir root;
  root.Write("victim.txt", "x");
  const std::string victim = (root.path() / "victim.txt").string();
  Instance app({}, root.str());
  waitForIndex(app, 2);

  struct Case {
    const char* name;
    std::string head;    // sent first
    std::string repeat;  // then sent again and again (up to 64 MiB) until answered
    const char* status;  // the status line that must come back; null: none is due
  } cases[] = {
      {"a length far above the cap, body never sent",
       requestHead(app, "POST", "/api/delete", "Content-Length: 1099511627776\r\n"), "", "HTTP/1.1 413"},
      {"an endless chunked body", requestHead(app, "POST", "/api/delete", "Transfer-Encoding: chunked\r\n"),
       "10000\r\n" + std::string(0x10000, ' ') + "\r\n", "HTTP/1.1 411"},
      {"a bad chunk size", requestHead(app, "POST", "/api/delete", "Transfer-Encoding: chunked\r\n"),
       "zz\r\n", "HTTP/1.1 411"},
      // Read and dropped as it comes, never kept: the service goes on
      // serving meanwhile, and the sender gives up first.
      {"a body of a length far above the cap",
       requestHead(app, "POST", "/api/delete", "Content-Length: 1099511627776\r\n"),
       std::string(0x10000, ' '), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(app.port());
    ASSERT_TRUE(conn.connected());
    bool sent = conn.Send(c.head);
    size_t total = c.head.size();
    const size_t most = c.status ? 64u << 20 : 16u << 20;
    while (sent && !c.repeat.empty() && total < most && !conn.Answered()) {
      sent = conn.Send(c.repeat);
      total += c.repeat.size();
    }
    if (c.status) {
      EXPECT_LT(total, most) << "the service took 64 MiB without a word";
      std::string reply = conn.ReadHead();
      EXPECT_EQ(reply.substr(0, std::strlen(c.status)), c.status) << reply.substr(0, 200);
    }
    expectServing(app, "victim.txt");
    conn.Close();
    EXPECT_TRUE(fs::exists(victim));
  }

  // Bodies under the cap that are deeply nested do no harm either: each
  // endpoint treats them as the bad body they are.
  struct Route {
    const char* path;
    int status;
  } routes[] = {{"/api/delete", 400}, {"/api/rename", 400}, {"/api/settings", 400}, {"/api/scan", 200}};
  // (Far deeper than any call stack could follow.)
  for (const std::string& body : {std::string(200000, '['), std::string(4000000, '{'),
                                  "{\"paths\":" + std::string(200000, '[') + "\"" + victim + "\""}) {
    for (const Route& r : routes) {
      auto res = app.client().Post(r.path, body, "application/json");
      ASSERT_TRUE(res) << r.path << ": the service is gone";
      EXPECT_EQ(res->status, r.status) << r.path;
    }
  }
  EXPECT_TRUE(fs::exists(victim));
  waitForIndex(app, 2);  // a broken scan body rescans the current root
  expectServing(app, "victim.txt");
}

TEST(Faults, ClientsHangingUpMidReply) {
  TempDir root;
  fillRoot(root, 2000);
  // A folder whose listing is far larger than any socket buffer.
  for (int i = 0; i < 2500; i++) root.Write("wide/" + std::string(120, 'w') + std::to_string(i), "");
  Instance app({}, root.str());
  waitForIndex(app, 4512);
  const std::vector<std::string> targets = {"/api/search?q=file&limit=500",
                                            "/api/browse?path=" + root.str() + "/wide",
                                            "/api/search?q=w&sort=path&limit=500", "/app.js"};
  for (int round = 0; round < 4; round++) {
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      RawConn conn(app.port(), 1024);
      ASSERT_TRUE(conn.connected());
      ASSERT_TRUE(conn.Send(requestHead(app, "GET", target, "")));
      // Gone before the reply (its bytes then meet a closed socket), or
      // gone with part of it unread (a reset).
      if (round % 2 == 1) conn.ReadSome();
      conn.Close();
    }
    // The same with a second request waiting on a kept-alive connection.
    RawConn conn(app.port(), 1024);
    ASSERT_TRUE(
        conn.Send(requestHead(app, "GET", "/api/status", "") + requestHead(app, "GET", targets[1], "")));
    if (round % 2 == 1) conn.ReadSome();
    conn.Close();
  }
  expectServing(app, "file1999.txt");
  auto res = app.client().Get("/api/search?q=file&limit=500");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["total"], 2000);
  EXPECT_EQ(app.Stop().exitCode, 0);
}

// Watches a folder for one name being created or opened (a temporary file
// left by a killed save is opened again, not created).
class CreationWatch {
 public:
  CreationWatch(const std::string& dir, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_OPEN | IN_MOVED_TO);
  }
  ~CreationWatch() { ::close(fd_); }
  // Waits up to `seconds` for the name to show up.
  bool Wait(int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    alignas(inotify_event) char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + at);
        if (ev->len > 0 && name_ == ev->name) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

TEST(Faults, KilledDuringCacheSaveRestartsFromAWholeFile) {
  TempDir home, root;
  fillRoot(root, 8000);
  const int64_t scanned = 8011;
  const std::string cache = dataDir(home) + "/index.bin";
  // The cache as an earlier run left it: other records than this root's.
  const int64_t old = 20000;
  {
    auto index = NewIndex();
    RecordList records;
    for (int i = 0; i < old; i++)
      records.push_back(NewFileRecord("/earlier/run/r" + std::to_string(i), i, i, i, false));
    index->BatchAdd(records);
    ASSERT_TRUE(SaveToFile(*index, cache).ok());
  }
  // Killed the moment the save has created its temporary file, a little
  // later, and once the new file is in place.
  std::vector<int64_t> seen;
  for (int delayUs : {0, 0, 300, 1000, 3000, -1}) {
    SCOPED_TRACE("kill " + std::to_string(delayUs) + " us after the save began");
    CreationWatch watch(dataDir(home), delayUs < 0 ? "index.bin" : "index.bin.tmp");
    auto app = std::make_unique<Instance>(std::vector<std::string>{}, root.str(), home);
    ASSERT_TRUE(watch.Wait(60)) << "no save seen";
    if (delayUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    app.reset();  // SIGKILL
    const int64_t n = cachedRecords(cache);
    EXPECT_TRUE(n == old || n == scanned) << "the cache file holds " << n << " records";
    seen.push_back(n);
  }
  std::string outcomes;
  for (int64_t n : seen) outcomes += n == old ? " old" : n == scanned ? " new" : " broken";
  std::printf("[ faults   ] cache file after each kill:%s\n", outcomes.c_str());

  // A start on the default root restores whichever whole file is there.
  const int64_t n = cachedRecords(cache);
  ASSERT_GT(n, 0);
  InstanceOptions options;
  options.home = &home;
  options.env = {"VELK_WATCH_BACKEND=off"};  // no walk of the whole machine after the restore
  Instance app({}, "/", options);
  std::string status = app.WaitForJSON("/api/status", "\"indexed_count\":" + std::to_string(n) + ",", 20);
  RunResult r = app.Stop();
  EXPECT_NE(r.out.find("\u2713 Restored " + std::to_string(n) + " files from cache (" + cache + ")\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace velk::testing
#endif  // _WIN32
