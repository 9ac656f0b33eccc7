// "/api/search" through the real binary: parameter reading and bounds, the
// reply's shape, and name and content searches over a scanned folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "harness.h"
#include "platform/walk.h"

namespace velk::testing {
namespace {

constexpr int64_t kTime = 1700000000;

// A home folder with the indexed root inside it, so that "~" scopes reach it.
class SearchAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = home_.str() + "/idx";
    write("Report 2024.txt", "Annual report: revenue grew.\n");
    write("docs/notes.md", "meeting notes\n\n  annual plan  \n");
    write("docs/sub/trace.log", "a log line");
    write("data.bin", std::string("\0\1\2", 3));
    write("photos/IMG_0001.JPG", "jpeg");
    for (const char* d : {"docs/sub", "docs", "photos", ""}) setTime(root_ + (*d ? "/" : "") + d);
    app_ = std::make_unique<Instance>(std::vector<std::string>{}, root_, home_);
    app_->client().set_url_encode(false);  // queries are sent exactly as written
    // The root, three folders and five files.
    app_->WaitForJSON("/api/status", "\"indexed_count\":9,\"is_scanning\":false");
  }

  void write(const std::string& rel, const std::string& content) {
    home_.Write("idx/" + rel, content);
    setTime(root_ + "/" + rel);
  }
  static void setTime(const std::string& path) {
    using namespace std::chrono;
    std::filesystem::last_write_time(path, file_clock::from_sys(sys_seconds(seconds(kTime))));
  }

  // The reply with took_ms checked and replaced by 0.
  std::string search(const std::string& query) {
    auto res = app_->client().Get("/api/search?" + query);
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    static const std::regex took(R"(,"took_ms":(0|[1-9][0-9]*)(\.[0-9]{1,3})?\}\n$)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(res->body, m, took)) << res->body;
    return std::regex_replace(res->body, took, ",\"took_ms\":0}\n");
  }
  nlohmann::ordered_json searchJSON(const std::string& query) {
    return nlohmann::ordered_json::parse(search(query));
  }

  TempDir home_;
  std::string root_;
  std::unique_ptr<Instance> app_;
};

std::vector<std::string> names(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  if (j["results"].is_array()) {
    for (const auto& r : j["results"]) out.push_back(r["name"]);
  }
  return out;
}

TEST_F(SearchAPI, ReplyShape) {
  nlohmann::json path = root_ + "/photos/IMG_0001.JPG";
  // Created: the birth time where the file system keeps one, else the
  // modification time.
  fswalk::Info info;
  ASSERT_TRUE(fswalk::StatPath(path.get<std::string>(), false, info).ok());
  const std::string created = std::to_string(info.btime > 0 ? info.btime : 1700000000);
  EXPECT_EQ(search("q=img_0001"),
            "{\"results\":[{\"path\":" + path.dump() +
                ",\"name\":\"IMG_0001.JPG\",\"ext\":\"jpg\",\"size\":4,\"created_at\":" + created +
                ",\"modified_at\":1700000000,\"is_dir\":false}],\"total\":1,\"limit\":100,\"offset\":0,"
                "\"took_ms\":0}\n");
  EXPECT_EQ(search("q=nothing-matches"),
            "{\"results\":null,\"total\":0,\"limit\":100,\"offset\":0,\"took_ms\":0}\n");
  // A folder says so and has no extension.
  auto photos = searchJSON("q=photos");
  ASSERT_EQ(photos["total"], 1);
  EXPECT_EQ(photos["results"][0]["is_dir"], true);
  EXPECT_EQ(photos["results"][0]["ext"], "");
}

TEST_F(SearchAPI, ParametersDefaultsAndBounds) {
  struct Case {
    std::string query;
    int64_t total, limit, offset;
    std::vector<std::string> names;  // empty: not checked; {"null"}: results is null
  } cases[] = {
      {"", 9, 100, 0, {}},
      {"limit=0", 9, 100, 0, {}},
      {"limit=-5&offset=-1", 9, 100, 0, {}},
      {"limit=501&offset=abc", 9, 100, 0, {}},
      {"limit=letters", 9, 100, 0, {}},
      {"limit=500", 9, 500, 0, {}},
      {"limit=%2B2&offset=%2B1&sort=&asc=true", 9, 2, 1, {"docs", "idx"}},  // by name, ascending
      {"offset=9", 9, 100, 9, {"null"}},
      {"offset=100", 9, 100, 100, {"null"}},
      // asc only for exactly "true": TRUE and 1 sort descending.
      {"q=.&sort=size&asc=TRUE",
       5,
       100,
       0,
       {"notes.md", "Report 2024.txt", "trace.log", "IMG_0001.JPG", "data.bin"}},
      {"q=.&sort=size&asc=1&content=TRUE",
       5,
       100,
       0,
       {"notes.md", "Report 2024.txt", "trace.log", "IMG_0001.JPG", "data.bin"}},
      {"q=.&sort=SIZE&asc=true",
       5,
       100,
       0,
       {"data.bin", "IMG_0001.JPG", "trace.log", "Report 2024.txt", "notes.md"}},
      // Items trimmed, empty ones dropped.
      {"q=.&exclude=%20JPG%20,,.TXT,&sort=name&asc=true", 3, 100, 0, {"data.bin", "notes.md", "trace.log"}},
      {"folder=~/idx/docs&asc=true", 4, 100, 0, {"docs", "notes.md", "sub", "trace.log"}},
      {"folder=%20~/idx/docs/sub/%20&asc=true", 2, 100, 0, {"sub", "trace.log"}},
      {"folder=%20%20", 9, 100, 0, {}},
      {"folder=~&q=2024", 1, 100, 0, {"Report 2024.txt"}},
      {"q=%22report+2024%22", 1, 100, 0, {"Report 2024.txt"}},
      {"q=report&q=notes", 1, 100, 0, {"Report 2024.txt"}},  // the first value counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto j = searchJSON(c.query);
    EXPECT_EQ(j["total"], c.total);
    EXPECT_EQ(j["limit"], c.limit);
    EXPECT_EQ(j["offset"], c.offset);
    if (c.names == std::vector<std::string>{"null"}) {
      EXPECT_TRUE(j["results"].is_null());
    } else if (!c.names.empty()) {
      EXPECT_EQ(names(j), c.names);
    }
  }
}

// The query language through the endpoint; a filter value that does not
// parse is searched as text and named after took_ms.
TEST_F(SearchAPI, QuerySyntaxAndUnparsedFilters) {
  EXPECT_EQ(names(searchJSON("q=%3Cext:md%7Cext:jpg%3E&sort=name&asc=true")),
            (std::vector<std::string>{"IMG_0001.JPG", "notes.md"}));
  EXPECT_EQ(names(searchJSON("q=file:%20!report%20size:%3C=4&asc=true")),
            (std::vector<std::string>{"data.bin", "IMG_0001.JPG"}));
  auto res = app_->client().Get("/api/search?q=size:big%20ext:txt");
  ASSERT_TRUE(res);
  static const std::regex tail(
      R"(,"total":0,"limit":100,"offset":0,"took_ms":[0-9.]+,"unparsed_filters":\["size:big"\]\}\n$)");
  EXPECT_TRUE(std::regex_search(res->body, tail)) << res->body;
}

TEST_F(SearchAPI, ContentSearch) {
  auto scan = app_->client().Post(
      "/api/scan", "{\"path\":\"" + root_ + "\",\"clear\":true,\"index_content\":true}", "application/json");
  ASSERT_TRUE(scan);
  app_->WaitForJSON("/api/status", "\"indexed_count\":9,\"is_scanning\":false");
  // The texts are read by the scan's readers; wait until both are found.
  std::string body;
  for (int i = 0; i < 200; i++) {
    body = search("q=content:annual&asc=true");
    if (body.find("\"total\":2") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto j = nlohmann::ordered_json::parse(body);
  ASSERT_EQ(j["total"], 2) << body;
  EXPECT_EQ(names(j), (std::vector<std::string>{"notes.md", "Report 2024.txt"}));
  EXPECT_EQ(j["results"][0]["snippet"], "meeting notes annual plan");
  EXPECT_EQ(j["results"][0]["has_content"], true);
  EXPECT_EQ(j["results"][1]["snippet"], "Annual report: revenue grew.");
  // The same through the switch; "TRUE" is not the switch.
  EXPECT_EQ(searchJSON("q=annual&content=true")["total"], 2);
  EXPECT_EQ(names(searchJSON("q=annual&content=TRUE")), std::vector<std::string>{});
  // Name mode never carries snippets.
  auto byName = searchJSON("q=report");
  ASSERT_EQ(byName["total"], 1);
  EXPECT_FALSE(byName["results"][0].contains("snippet"));
}

}  // namespace
}  // namespace velk::testing
