// Many clients at once against the real service: searches, scans, status,
// file operations, the clipboard, settings, content runs and listings, for a
// bounded number of requests and a deadline (no timing assertion). Every
// reply must be whole and right for its request, and once the clients are
// done the index must match the disk. Named Concurrent: the thread
// sanitizer pass runs it against a sanitized service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A client of its own per worker: a client object is not shared between
// threads.
std::unique_ptr<httplib::Client> clientFor(Instance& app) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", app.port());
  c->set_default_headers({{kSessionHeader, app.secret()}});
  c->set_read_timeout(60, 0);
  return c;
}

// Set once a request gets no reply: the workers stop rather than pile up
// failures, and the service's own output tells why.
std::atomic<bool> serviceGone{false};

// The reply as JSON, or a failure naming the request.
json replyOf(const httplib::Result& res, const std::string& what) {
  if (!res) {
    if (!serviceGone.exchange(true)) ADD_FAILURE() << what << ": no reply";
    return json();
  }
  EXPECT_EQ(res->status, 200) << what << ": " << res->body;
  json j = json::parse(res->body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << what << ": " << res->body;
  return j;
}

TEST(ApiStress, ConcurrentRequestsAgainstTheService) {
  TempDir root;
  for (int d = 0; d < 20; d++)
    for (int f = 0; f < 30; f++)
      root.Write("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "word" + std::to_string(f));
  root.Mkdir("ops");
  root.Mkdir("pastes");
  const std::string r = root.str();
  Instance app({}, r);
  app.WaitForJSON("/api/status", "\"is_scanning\":false", 30);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  auto going = [&](int n, int cap) {
    return !serviceGone && (n < 3 || (n < cap && std::chrono::steady_clock::now() < deadline));
  };
  std::atomic<int> searches{0}, scans{0}, statuses{0}, fileOps{0}, pastes{0}, settings{0}, runs{0},
      listings{0};

  std::vector<std::function<void()>> workers;
  for (int k = 0; k < 2; k++) {
    workers.push_back([&, k] {
      auto c = clientFor(app);
      const char* tokens[] = {"f1", "f2", "d3", "txt"};
      for (int n = 0; going(n, 400); n++) {
        const std::string token = tokens[(n + k) % 4];
        json j = replyOf(c->Get("/api/search?q=" + token + "&limit=50&sort=" + (n % 2 ? "path" : "size")),
                         "search " + token);
        if (!j.is_object()) return;
        ASSERT_TRUE(j["results"].is_null() || j["results"].is_array()) << j.dump();
        if (j["results"].is_array()) {
          EXPECT_LE(j["results"].size(), std::min<size_t>(50, j["total"].get<size_t>()));
          for (const json& rec : j["results"]) {
            const std::string path = rec["path"], name = rec["name"];
            EXPECT_EQ(path.rfind(r + "/", 0), 0u) << path;
            EXPECT_EQ(fs::path(path).filename().string(), name);
            EXPECT_NE(name.find(token), std::string::npos) << token << " " << name;
          }
        }
        searches++;
      }
    });
  }
  workers.push_back([&] {
    auto c = clientFor(app);
    for (int n = 0; going(n, 40); n++) {
      json j = replyOf(c->Post("/api/scan", json{{"path", r}}.dump(), "application/json"), "scan");
      EXPECT_EQ(j, (json{{"root", r}, {"success", true}}));
      scans++;
      for (int i = 0; i < 5; i++) {
        json s = replyOf(c->Get("/api/status"), "status");
        if (!s.is_object()) return;
        EXPECT_EQ(s["root_path"], r);
        EXPECT_TRUE(s["indexed_count"].is_number_unsigned()) << s.dump();
        statuses++;
      }
    }
  });
  workers.push_back([&] {
    auto c = clientFor(app);
    for (int n = 0; going(n, 100); n++) {
      const std::string made = r + "/ops/m" + std::to_string(n), renamed = r + "/ops/r" + std::to_string(n);
      json j = replyOf(
          c->Post("/api/mkdir", json{{"target_dir", r + "/ops"}, {"name", "m" + std::to_string(n)}}.dump(),
                  "application/json"),
          "mkdir");
      EXPECT_EQ(j, (json{{"path", made}, {"success", true}}));
      j = replyOf(
          c->Post("/api/rename", json{{"old_path", made}, {"new_name", "r" + std::to_string(n)}}.dump(),
                  "application/json"),
          "rename");
      EXPECT_EQ(j, (json{{"new_path", renamed}, {"old_path", made}, {"success", true}}));
      if (n % 2 == 0) {
        j = replyOf(c->Post("/api/delete", json{{"paths", {renamed}}}.dump(), "application/json"), "delete");
        EXPECT_EQ(j, (json{{"deleted", {renamed}}, {"failed", nullptr}, {"success", true}}));
      }
      fileOps++;
    }
  });
  workers.push_back([&] {
    auto c = clientFor(app);
    for (int n = 0; going(n, 60); n++) {
      const std::string target = r + "/pastes/p" + std::to_string(n);
      fs::create_directory(target);
      const std::string src = r + "/d" + std::to_string(n % 20) + "/f0.txt";
      replyOf(c->Post("/api/clipboard/file", json{{"paths", {src}}, {"is_cut", false}}.dump(),
                      "application/json"),
              "clipboard");
      json j = replyOf(
          c->Post("/api/clipboard/paste", json{{"target_dir", target}}.dump(), "application/json"), "paste");
      EXPECT_EQ(j, (json{{"failed", nullptr}, {"pasted", {target + "/f0.txt"}}, {"success", true}}));
      pastes++;
    }
  });
  workers.push_back([&] {
    auto c = clientFor(app);
    for (int n = 0; going(n, 100); n++) {
      // Debug logging stays off: nothing reads the service's log while it
      // runs, and a full pipe would stall it.
      const std::string folder = r + (n % 2 ? "/d1" : "/d2");
      json posted = {{"content_folders", {folder}}, {"debug_logging", false}};
      json j = replyOf(c->Post("/api/settings", posted.dump(), "application/json"), "settings");
      EXPECT_EQ(j, (json{{"settings", posted}, {"success", true}}));
      j = replyOf(c->Get("/api/settings"), "settings read");
      if (!j.is_object()) return;
      EXPECT_EQ(j["settings"]["content_folders"].size(), 1u) << j.dump();
      settings++;
      if (n % 10 == 0) {
        j = replyOf(c->Post("/api/refresh-content", "", "application/json"), "refresh");
        if (!j.is_object()) return;
        EXPECT_EQ(j["success"], true);
        runs++;
      }
      j = replyOf(c->Get("/api/browse?path=" + r + "/d" + std::to_string(n % 20)), "browse");
      if (!j.is_object()) return;
      EXPECT_EQ(j["items"].size(), 30u) << j.dump();
      listings++;
    }
  });

  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back(w);
  for (auto& t : threads) t.join();
  std::printf(
      "[ api stress ] searches %d, scans %d, status %d, mkdir+rename(+delete) %d, copy pastes %d, "
      "settings %d, content runs %d, listings %d\n",
      searches.load(), scans.load(), statuses.load(), fileOps.load(), pastes.load(), settings.load(),
      runs.load(), listings.load());

  // Quiet now: one more scan, and the index is what the disk holds.
  size_t onDisk = 1;  // the root
  for (auto it = fs::recursive_directory_iterator(r); it != fs::recursive_directory_iterator(); ++it)
    onDisk++;
  auto& c = app.client();
  app.WaitForJSON("/api/status", "\"is_content_indexing\":false", 60);
  EXPECT_TRUE(c.Post("/api/scan", json{{"path", r}}.dump(), "application/json"));
  const std::string want = "\"indexed_count\":" + std::to_string(onDisk) + ",\"is_scanning\":false";
  std::string status = app.WaitForJSON("/api/status", want, 60);
  EXPECT_NE(status.find(want), std::string::npos) << status;
  json s = json::parse(status, nullptr, false);
  if (s.is_object()) {
    EXPECT_LE(s["content_indexed"].get<int64_t>(), s["content_total"].get<int64_t>());
  }
  // Why a service died shows in its own output: a sanitizer's report from
  // its start, else the last of the log.
  RunResult stopped = app.Stop();
  size_t report = stopped.err.find("==================");
  if (report == std::string::npos) report = stopped.err.size() > 20000 ? stopped.err.size() - 20000 : 0;
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err.substr(report);
}

}  // namespace
}  // namespace velk::testing
