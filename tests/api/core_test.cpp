// The service core: static files, routing, the access gate, options, exit codes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace velk::testing {
namespace {

void expectNoCache(const httplib::Result& res) {
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
  EXPECT_EQ(res->get_header_value("Expires"), "0");
}

TEST(ServiceCore, StaticFilesAndRouting) {
  Instance app;
  auto& c = app.client();
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  expectNoCache(page);

  auto js = c.Get("/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  auto css = c.Get("/app.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");

  // Unlisted paths, also under /api/ and with a trailing slash, are 404s
  // from the static handler with its no-cache headers.
  for (const char* p : {"/api/search/", "/api/nothing", "/missing.txt", "/../etc/passwd", "/assets/app.js"}) {
    auto res = c.Get(p);
    ASSERT_TRUE(res) << p;
    EXPECT_EQ(res->status, 404) << p;
    expectNoCache(res);
  }
  // No cross-origin permission is ever granted.
  EXPECT_FALSE(page->has_header("Access-Control-Allow-Origin"));
}

TEST(ServiceCore, AccessGate) {
  Instance app;
  auto bare = app.bareClient();
  // Without the session header no API request gets through.
  auto res = bare->Get("/api/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  res = bare->Post("/api/delete", "{\"path\":\"/\"}", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // The page itself loads without it.
  res = bare->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // The printed address's token is traded for the secret, as often as
  // asked, and only by a POST; a wrong token gets nothing. No cookie is set:
  // a browser would send it to every port of the host.
  struct Trade {
    const char* method;
    std::string token;
    int status;
  } trades[] = {{"POST", app.secret(), 200},
                {"POST", app.secret(), 200},
                {"GET", app.secret(), 403},
                {"POST", "guess", 403},
                {"POST", "", 403}};
  for (const Trade& t : trades) {
    SCOPED_TRACE(std::string(t.method) + " " + t.token);
    httplib::Headers token = {{"X-Velk-Token", t.token}};
    res = std::string(t.method) == "POST" ? bare->Post("/api/session", token, "", "text/plain")
                                          : bare->Get("/api/session", token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, t.status);
    EXPECT_FALSE(res->has_header("Set-Cookie"));
    if (t.status == 200) EXPECT_EQ(nlohmann::json::parse(res->body)["session"], app.secret());
  }
  res = bare->Get(app.url().substr(app.url().find('/', 7)));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << "the page itself";
  EXPECT_FALSE(res->has_header("Set-Cookie"));

  // With the secret: a foreign Host or Origin is still refused.
  auto& c = app.client();
  res = c.Get("/api/status", {{"Host", "evil.example:" + std::to_string(app.port())}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  res = c.Get("/api/status", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  res = c.Get("/api/status", {{"Origin", "http://127.0.0.1:" + std::to_string(app.port())}});
  ASSERT_TRUE(res);
  EXPECT_NE(res->status, 403);
  res = c.Get("/api/status", {{"Host", "localhost:" + std::to_string(app.port())}});
  ASSERT_TRUE(res);
  EXPECT_NE(res->status, 403);
}

TEST(ServiceCore, OversizedBodyRefused) {
  Instance app;
  std::string huge(5 * 1024 * 1024, 'x');
  auto res = app.client().Post("/api/rename", huge, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

TEST(ServiceCore, TwoInstancesTwoPorts) {
  Instance a, b;
  EXPECT_NE(a.port(), b.port());
  EXPECT_TRUE(a.client().Get("/"));
  EXPECT_TRUE(b.client().Get("/"));
  // One instance's secret does not open the other.
  auto res = b.bareClient()->Get("/api/status", {{kSessionHeader, a.secret()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

TEST(EntryPoint, BannerAndStop) {
  Instance app;
  RunResult r = app.Stop();
  EXPECT_EQ(r.exitCode, 0);
  std::string rule(50, '=');
  std::string banner =
      rule +
      "\n\xE2\x9A\xA1 VelkSearch - High-Speed Filesystem & Content Search\n\nIndexing Root: " + app.root() +
      "\n" + rule + "\n";
  EXPECT_EQ(r.out.rfind(banner, 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Web Engine URL: http://127.0.0.1:"), std::string::npos);
  EXPECT_EQ(r.out.find("Launching"), std::string::npos);  // -nogui
  EXPECT_NE(r.out.find("\nExiting VelkSearch.\n"), std::string::npos);
}

TEST(EntryPoint, OptionErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* errHas;
  } cases[] = {
      {{"-h"}, 0, "Usage of"},
      {{"--help"}, 0, "-nogui"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-path"}, 2, "flag needs an argument: -path"},
      {{"-nogui=maybe"}, 2, "invalid boolean value"},
  };
  for (const Case& c : cases) {
    RunResult r = RunToExit(c.args);
    EXPECT_EQ(r.exitCode, c.code) << c.args[0];
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Initial path to index"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST(EntryPoint, OptionForms) {
  // "--path=X", a boolean with "=true", and parsing stopping at a non-option.
  TempDir root;
  Instance app({"--path=" + root.str(), "-nogui=true", "stray", "-bogus"});
  RunResult r = app.Stop();
  EXPECT_NE(r.out.find("Indexing Root: " + root.str() + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
}  // namespace velk::testing
