// HTTP requests at the edges, sent byte by byte over raw connections: heads
// that never end, requests without a declared body, bodies of any content
// type; and the start-up and signal faults of a POSIX service.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "raw_conn.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string hostAndSession(Instance& app) {
  return "Host: 127.0.0.1:" + std::to_string(app.port()) + "\r\n" + kSessionHeader + ": " + app.secret() +
         "\r\n";
}

// Sends `head` and then `endless` over and over (up to 64 MiB) until the
// service answers or stops taking bytes. Returns all it sent back and
// whether it closed the connection.
std::string sendUntilAnswered(Instance& app, const std::string& head, const std::string& endless,
                              bool* closed) {
  RawConn conn(app.port());
  EXPECT_TRUE(conn.connected());
  conn.Send(head);
  if (!endless.empty()) {
    for (size_t sent = 0; sent < (64u << 20) && !conn.Answered(); sent += endless.size()) {
      if (!conn.Send(endless)) break;
    }
  }
  return conn.ReadToEnd(closed);
}

void expectServing(Instance& app) {
  auto res = app.client().Get("/api/status");
  ASSERT_TRUE(res) << "the service is gone";
  EXPECT_EQ(res->status, 200);
}

TEST(HttpLimits, OverlongOrMalformedHeadsAreRefusedAndTheConnectionClosed) {
  Instance app;
  const std::string auth = hostAndSession(app);
  // A line of exactly n bytes with its CRLF.
  auto target = [](size_t n) { return "GET /api/status?q=" + std::string(n - 29, 'a') + " HTTP/1.1\r\n"; };
  auto header = [](size_t n) { return "X-Pad: " + std::string(n - 9, 'h') + "\r\n"; };
  std::string manyHeaders;
  for (int i = 0; i < 101; i++) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  std::string hundredHeaders;
  for (int i = 0; i < 98; i++)
    hundredHeaders += "X-H" + std::to_string(i) + ": v\r\n";  // + Host, the session
  struct Case {
    const char* what;
    std::string head, endless;
    const char* status;  // the status line's start
    const char* body;
  } cases[] = {
      {"an endless request line", "GET /api/status?q=", std::string(65536, 'a'), "HTTP/1.1 414 ",
       "request line too long\n"},
      {"a request line one byte too long", target(8193) + auth + "\r\n", "", "HTTP/1.1 414 ",
       "request line too long\n"},
      {"an endless header line", "GET /api/status HTTP/1.1\r\n" + auth + "X-Pad: ", std::string(65536, 'h'),
       "HTTP/1.1 431 ", "request header too long\n"},
      {"a header line one byte too long", "GET /api/status HTTP/1.1\r\n" + auth + header(8193) + "\r\n", "",
       "HTTP/1.1 431 ", "request header too long\n"},
      {"endless header lines", "GET /api/status HTTP/1.1\r\n" + auth, std::string("X-More: v\r\n"),
       "HTTP/1.1 431 ", "too many request headers\n"},
      {"101 header lines", "GET /api/status HTTP/1.1\r\n" + auth + manyHeaders + "\r\n", "", "HTTP/1.1 431 ",
       "too many request headers\n"},
      // The library drops an empty length and reads the body to its end.
      {"an empty length and an endless body",
       "POST /api/delete HTTP/1.1\r\n" + auth + "Content-Length: \r\n\r\n", std::string(65536, ' '),
       "HTTP/1.1 400 ", "bad Content-Length\n"},
      {"a length that is no number", "POST /api/delete HTTP/1.1\r\n" + auth + "Content-Length: 2x\r\n\r\n{}",
       "", "HTTP/1.1 400 ", "bad Content-Length\n"},
      // The library would answer each header line as a request of its own.
      {"an unknown method", "FOO /api/status HTTP/1.1\r\n" + auth + "\r\n", "", "HTTP/1.1 400 ",
       "unknown method\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool closed = false;
    const std::string reply = sendUntilAnswered(app, c.head, c.endless, &closed);
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.body);
    EXPECT_TRUE(closed);
    expectServing(app);
  }

  // At the limits the requests are served, on a connection kept open.
  for (const std::string& head : std::vector<std::string>{
           target(8192) + auth + "\r\n", "GET /api/status HTTP/1.1\r\n" + auth + header(8192) + "\r\n",
           "GET /api/status HTTP/1.1\r\n" + auth + hundredHeaders + "\r\n"}) {
    RawConn conn(app.port());
    ASSERT_TRUE(conn.Send(head + head));
    const std::string first = conn.ReadHead();
    EXPECT_EQ(first.rfind("HTTP/1.1 200 ", 0), 0u) << first.substr(0, 200);
    EXPECT_EQ(first.find("Connection: close"), std::string::npos);
  }
}

// Sends `requests` on one connection and reads `count` replies (status and
// body each), or fewer when the service closes or goes quiet first.
std::vector<std::pair<int, std::string>> exchange(Instance& app, const std::string& requests, size_t count) {
  RawConn conn(app.port());
  EXPECT_TRUE(conn.Send(requests));
  std::vector<std::pair<int, std::string>> out;
  std::string all;
  size_t pos = 0;
  while (out.size() < count) {
    const size_t end = all.find("\r\n\r\n", pos);
    if (end != std::string::npos) {
      const std::string head = all.substr(pos, end - pos);
      const size_t lenAt = head.find("Content-Length: ");
      const size_t len = lenAt == std::string::npos ? 0 : std::stoul(head.substr(lenAt + 16));
      if (all.size() >= end + 4 + len) {
        out.emplace_back(std::stoi(head.substr(9, 3)), all.substr(end + 4, len));
        pos = end + 4 + len;
        continue;
      }
    }
    const std::string more = conn.ReadSomeBytes();
    if (more.empty()) break;
    all += more;
  }
  return out;
}

TEST(HttpLimits, BodiesAreReadAlikeWithoutLengthOrWithAnyContentType) {
  TempDir t;
  Instance app;
  const std::string auth = hostAndSession(app);

  // No Content-Length and no transfer coding: no body, so each endpoint
  // gives its own answer for an empty body, and the connection goes on.
  struct NoLength {
    const char* request;
    int status;
    const char* body;
  } noLength[] = {
      {"POST /api/delete", 400, "EOF\n"},
      {"PUT /api/delete", 400, "EOF\n"},
      {"DELETE /api/rename", 400, "EOF\n"},
      {"PATCH /api/rename", 400, "EOF\n"},
      {"POST /api/settings", 400, "{\"error\":\"EOF\",\"success\":false}\n"},
      {"POST /api/open", 200, "{\"success\":true}\n"},
      {"POST /api/mkdir", 200, "{\"path\":\"New Folder\",\"success\":false}\n"},
  };
  for (const NoLength& c : noLength) {
    SCOPED_TRACE(c.request);
    auto replies = exchange(app,
                            std::string(c.request) + " HTTP/1.1\r\n" + auth + "\r\n" +
                                "GET /api/disks HTTP/1.1\r\n" + auth + "\r\n",
                            2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].first, c.status);
    EXPECT_EQ(replies[0].second, c.body);
    EXPECT_EQ(replies[1].first, 200);
  }

  // The content type plays no part: form, multipart and any other types,
  // small and over 8 KB, delete what the JSON body names.
  int n = 0;
  for (const char* type :
       std::vector<const char*>{"application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                                "text/plain", "application/json", nullptr}) {
    for (size_t pad : {size_t{0}, size_t{20000}}) {
      SCOPED_TRACE(std::string(type ? type : "(none)") + " " + std::to_string(pad));
      const std::string name = "victim" + std::to_string(n++);
      t.Write(name, "x");
      const std::string body =
          json{{"paths", {(t.path() / name).string()}}, {"pad", std::string(pad, 'p')}}.dump();
      std::string head = "POST /api/delete HTTP/1.1\r\n" + auth;
      if (type) head += std::string("Content-Type: ") + type + "\r\n";
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      auto replies = exchange(app, head + body, 1);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].first, 200);
      EXPECT_EQ(json::parse(replies[0].second)["success"], true) << replies[0].second;
      EXPECT_FALSE(fs::exists(t.path() / name));
    }
  }
}

// Replies written before any endpoint runs (the access gate, the static
// handler, the guard on bodies, the bounds on request heads) keep their exact
// status line, header set and body.
TEST(HttpLimits, RefusalsKeepTheirReplyShape) {
  Instance app;
  const std::string port = std::to_string(app.port());
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string session = std::string(kSessionHeader) + ": " + app.secret() + "\r\n";
  const std::string close = "Connection: close\r\n";
  const std::string noCache[] = {"Cache-Control: no-store, no-cache, must-revalidate, max-age=0",
                                 "Expires: 0", "Pragma: no-cache"};
  struct Case {
    const char* what;
    std::string request;
    const char* statusLine;
    std::vector<std::string> headers;  // besides Content-Length
    std::string body;
  } cases[] = {
      {"an unknown host",
       "GET /api/status HTTP/1.1\r\nHost: evil.example:" + port + "\r\n" + session + close + "\r\n",
       "HTTP/1.1 403 Forbidden",
       {"Connection: close", "Content-Type: application/json"},
       "{\"error\":\"forbidden: unknown host\",\"success\":false}\n"},
      {"another site",
       "GET /api/status HTTP/1.1\r\n" + host + session + "Origin: http://evil.example\r\n" + close + "\r\n",
       "HTTP/1.1 403 Forbidden",
       {"Connection: close", "Content-Type: application/json"},
       "{\"error\":\"forbidden: cross-site request\",\"success\":false}\n"},
      {"no session",
       "POST /api/delete HTTP/1.1\r\n" + host + close + "Content-Length: 2\r\n\r\n{}",
       "HTTP/1.1 403 Forbidden",
       {"Connection: close", "Content-Type: application/json"},
       "{\"error\":\"forbidden: open the page from the address the program printed\",\"success\":false}\n"},
      {"an unlisted API path",
       "POST /api/nothing HTTP/1.1\r\n" + host + session + close + "Content-Length: 2\r\n\r\n{}",
       "HTTP/1.1 404 Not Found",
       {"Connection: close", "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
        noCache[0], noCache[1], noCache[2]},
       "404 page not found\n"},
      {"a chunked body",
       "POST /api/delete HTTP/1.1\r\n" + host + session +
           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 411 Length Required",
       {"Connection: close", "Content-Type: text/plain; charset=utf-8"},
       "a request body needs a Content-Length\n"},
      {"a request line too long",
       "GET /api/status?q=" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 414 URI Too Long",
       {"Connection: close", "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff"},
       "request line too long\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConn conn(app.port());
    ASSERT_TRUE(conn.Send(c.request));
    bool closed = false;
    const std::string reply = conn.ReadToEnd(&closed);
    const size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << reply;
    std::vector<std::string> lines;
    for (size_t at = 0; at < end;) {
      size_t next = reply.find("\r\n", at);
      if (next > end) next = end;
      lines.push_back(reply.substr(at, next - at));
      at = next + 2;
    }
    EXPECT_EQ(lines[0], c.statusLine);
    std::vector<std::string> headers(lines.begin() + 1, lines.end());
    c.headers.push_back("Content-Length: " + std::to_string(c.body.size()));
    std::sort(headers.begin(), headers.end());
    std::sort(c.headers.begin(), c.headers.end());
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(reply.substr(end + 4), c.body);
  }
}

// The process-wide id of the service started on `root` (found by its
// command line).
int servicePid(const std::string& root) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadFile(e.path() / "cmdline");
    if (cmd.find(root) != std::string::npos && cmd.find("-nogui") != std::string::npos)
      return std::stoi(name);
  }
  return -1;
}

TEST(StartUp, FifosAtTheDataPathsDoNotBlockAndSigpipeIsIgnored) {
  TempDir home;
  const fs::path data = home.path() / "appdata" / "VelkSearch";
  fs::create_directories(data);
  ASSERT_EQ(::mkfifo((data / "settings.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((data / "index.bin").c_str(), 0600), 0);
  TempDir root;
  root.Write("only.txt", "x");
  // Starting reads the settings file: a FIFO there must read as no file.
  Instance app({}, root.str(), home);
  auto res = app.client().Get("/api/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["settings"]["debug_logging"], true);
  app.WaitForJSON("/api/status", "\"indexed_count\":2,\"is_scanning\":false");

  // A client hanging up mid-reply must not end the process: SIGPIPE (13)
  // is ignored.
  const int pid = servicePid(root.str());
  ASSERT_GT(pid, 0);
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos);
  const unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  EXPECT_TRUE(ignored & (1ull << (13 - 1))) << status.substr(at, 25);

  // Saving settings replaces the FIFO with a file.
  res = app.client().Post("/api/settings", "{\"debug_logging\":false}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(fs::is_regular_file(data / "settings.json"));
  EXPECT_EQ(app.Stop().exitCode, 0);
}

}  // namespace
}  // namespace velk::testing
#endif
