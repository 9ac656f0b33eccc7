// Browse and disks against the real binary.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

#ifdef _WIN32
// Root the service reports for an empty or absent path parameter, with an empty parent.
constexpr const char* kRoot = "C:\\";
#else
constexpr const char* kRoot = "/";
#endif

// The path is query-encoded so that characters such as '&', spaces or '~' reach the service as one
// value; an unencoded "a&b" would end the parameter at the '&'.
httplib::Result browse(Instance& app, const std::string& path) {
  return app.client().Get("/api/browse?path=" + httplib::detail::encode_query_param(path));
}

TEST(BrowseEndpoint, ListsSortedItemsWithTheirFields) {
  Instance app;
  TempDir t;
  t.Write("b", "bb");
  t.Mkdir("c");
  t.Mkdir("A");
  t.Mkdir("my.dir");
  t.Write("Report.PDF", "12345");
#ifdef _WIN32
  const std::string noExt = "notes";  // Windows drops a trailing dot from a name written the plain way
#else
  const std::string noExt = "notes.";
#endif
  t.Write(noExt, "");
  t.Write(".bashrc", "");
  t.Write("archive.tar.GZ", "");
  t.Write("a&b.txt", "");
#ifndef _WIN32
  // A link to a folder, expected among the files in the sorted list, so the listing does not
  // follow it when deciding folder or file.
  fs::create_directory_symlink(t.path() / "c", t.path() / "link-to-dir");
#else
  t.Write("link-to-dir", "");  // links are not made here; a file keeps the order
#endif
  // A fixed modification time of 1600000000 seconds, so the raw JSON below can be compared
  // exactly.
  fs::last_write_time(
      t.path() / "Report.PDF",
      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1600000000))));

  auto res = browse(app, t.str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("a\\u0026b.txt"), std::string::npos);
  json got = json::parse(res->body);
  EXPECT_EQ(got["path"], t.str());
  EXPECT_EQ(got["parent"], t.path().parent_path().string());
  EXPECT_EQ(got["success"], true);
  // Folders first, then files, each by lower-cased name; a link is judged by
  // its own type.
  std::vector<std::string> names;
  for (const json& it : got["items"]) names.push_back(it["name"]);
  // Folders A, c, my.dir, then files by lower-cased name: ".bashrc" precedes "a&b.txt" because '.'
  // sorts before 'a', and "link-to-dir" < "notes" < "report.pdf".
  EXPECT_EQ(names, (std::vector<std::string>{"A", "c", "my.dir", ".bashrc", "a&b.txt", "archive.tar.GZ", "b",
                                             "link-to-dir", noExt, "Report.PDF"}));
  std::map<std::string, std::string> ext;
  for (const json& it : got["items"]) ext[it["name"]] = it["ext"];
  // The extension is the lower-cased text after the last dot, and folders get none: "my.dir" gives
  // "", "archive.tar.GZ" gives "gz", ".bashrc" gives "bashrc", and a trailing dot gives "".
  EXPECT_EQ(ext["my.dir"], "");
  EXPECT_EQ(ext[".bashrc"], "bashrc");
  EXPECT_EQ(ext["archive.tar.GZ"], "gz");
  EXPECT_EQ(ext["b"], "");
  EXPECT_EQ(ext[noExt], "");
  EXPECT_EQ(ext["Report.PDF"], "pdf");

  // Report.PDF sorts last, so back() is its item.
  const json& report = got["items"].back();
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  // Key order as written (json::parse sorts, so check the raw text).
  std::string raw = res->body.substr(res->body.find("{\"name\":\"Report.PDF\""));
  // Cutting at the first '}' works because each item is a flat object.
  EXPECT_EQ(raw.substr(0, raw.find('}') + 1),
            "{\"name\":\"Report.PDF\",\"path\":" + json(Native(t.str() + "/Report.PDF")).dump() +
                ",\"ext\":\"pdf\",\"is_dir\":false,"
                "\"size\":5,\"modified_at\":1600000000,\"created_at\":1600000000}");
  // Item 0 is folder "A", its path joined with the platform separator.
  EXPECT_EQ(got["items"][0]["is_dir"], true);
  EXPECT_EQ(got["items"][0]["path"], Native(t.str() + "/A"));
}

TEST(BrowseEndpoint, PathsAreExpandedAndCleaned) {
  Instance app;
  TempDir t;
  t.Mkdir("x/y");
  app.home();
  fs::create_directories(app.home().path() / "in-home");
  // Each case: the query value, the cleaned path expected, and its parent; a trailing slash,
  // doubled separators, "." and ".." are removed and "~" becomes the instance's home.
  struct Case {
    std::string param;
    std::string path;
    std::string parent;
  } cases[] = {
      {t.str() + "/x/y/", Native(t.str() + "/x/y"), Native(t.str() + "/x")},
      {t.str() + "//x/./y/../", Native(t.str() + "/x"), t.str()},
      {"~", app.home().str(), app.home().path().parent_path().string()},
      {"~/in-home", Native(app.home().str() + "/in-home"), app.home().str()},
      {"", kRoot, ""},
#ifdef _WIN32
      {"C:\\", kRoot, ""},
      {"c:/", "c:\\", ""},
      {"C:\\Windows\\..\\", kRoot, ""},
#else
      {"/", "/", ""},
      {"//", "/", ""},
#endif
  };
  for (const Case& c : cases) {
    // Labels any failure in this round with the parameter being tried.
    SCOPED_TRACE(c.param);
    auto res = browse(app, c.param);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    json got = json::parse(res->body);
    EXPECT_EQ(got["path"], c.path);
    EXPECT_EQ(got["parent"], c.parent);
  }
  // No parameter at all: the file-system root.
  auto res = app.client().Get("/api/browse");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["path"], kRoot);

  // An empty folder: "items" is null.
  res = browse(app, t.str() + "/x/y");
  ASSERT_TRUE(res);
  // Exact text: an empty folder gives "items": null rather than [], keys come in alphabetical
  // order, and the body ends with a newline.
  EXPECT_EQ(res->body, "{\"items\":null,\"parent\":" + json(Native(t.str() + "/x")).dump() +
                           ",\"path\":" + json(Native(t.str() + "/x/y")).dump() + ",\"success\":true}\n");
}

TEST(BrowseEndpoint, UnreadableFoldersArePlainText400) {
  Instance app;
  TempDir t;
  t.Write("file.txt", "x");
  // A missing folder, a regular file, and a path with a leading space, which is not trimmed, all
  // fail to read.
  for (const std::string& p : {t.str() + "/missing", t.str() + "/file.txt", " " + t.str()}) {
    SCOPED_TRACE(p);
    auto res = browse(app, p);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    // rfind at position 0 tests for the prefix.
    EXPECT_EQ(res->body.rfind("Failed to read directory: ", 0), 0u) << res->body;
    EXPECT_EQ(res->body.back(), '\n');
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
}

#ifndef _WIN32
// Only on POSIX; HOME and the OneDrive variable point into a temporary folder so the cloud entries
// are predictable.
TEST(DisksEndpoint, RootVolumeFirstThenCloudFolders) {
  TempDir home;
  fs::create_directories(home.path() / "OneDrive");
  fs::create_directories(home.path() / "OneDrive - Work");
  fs::create_directories(home.path() / "SharePoint Sites");
  fs::create_directories(home.path() / "Documents");
  // "Documents" and this plain file are decoys; the expected last three entries must not include
  // them.
  std::ofstream(home.path() / "onedrive.txt") << "not a folder";
  // The OneDrive variable names a folder that also matches in the home folder, and the test
  // expects it listed once.
  Instance app({}, "", InstanceOptions{{"HOME=" + home.str(), "OneDrive=" + home.str() + "/OneDrive"}, ""});
  auto res = app.client().Get("/api/disks");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json got = json::parse(res->body);
  EXPECT_EQ(got["success"], true);
  const json& disks = got["disks"];
  // At least the root volume and the three cloud folders.
  ASSERT_GE(disks.size(), 4u) << res->body;
  const json& root = disks[0];
  EXPECT_EQ(root["mount_point"], "/");
  EXPECT_EQ(root["is_root"], true);
  std::string name = root["name"];
  EXPECT_EQ(name.substr(name.size() - 4), " (/)") << name;
  uint64_t total = root["total_bytes"], free = root["free_bytes"], used = root["used_bytes"];
  EXPECT_GT(total, 0u);
  EXPECT_EQ(used, total - free);
  // Integer percentage: total 1000 and free 250 give used 750 and 75.
  EXPECT_EQ(root["used_percent"], used * 100 / total);
  // Raw text checks key order: "disks" opens the body, "name" opens the first entry, and
  // mount_point, type, total_bytes, free_bytes run in sequence.
  EXPECT_EQ(res->body.rfind("{\"disks\":[{\"name\":", 0), 0u);
  EXPECT_NE(res->body.find("\"mount_point\":\"/\",\"type\":\"" + std::string(root["type"]) +
                           "\",\"total_bytes\":" + std::to_string(total) + ",\"free_bytes\":"),
            std::string::npos);
  // Entries between the root and the three cloud folders must all be non-root.
  for (size_t i = 1; i + 3 < disks.size(); i++) EXPECT_EQ(disks[i]["is_root"], false);

  // The cloud folders close the list: the variable's folder once, then the
  // home folder's matches in name order.
  size_t n = disks.size();
  // Icon byte strings expected for the OneDrive folders and for "SharePoint Sites".
  const std::string cloud = "\xE2\x98\x81\xEF\xB8\x8F", globe = "\xF0\x9F\x8C\x90";
  json tail = json::array({disks[n - 3], disks[n - 2], disks[n - 1]});
  EXPECT_EQ(
      tail,
      json::parse(
          R"([
    {"name":"OneDrive","mount_point":")" +
          home.str() +
          R"(/OneDrive","type":"sharepoint","total_bytes":0,"free_bytes":0,"used_bytes":0,"used_percent":0,"is_root":false,"icon":")" +
          cloud + R"("},
    {"name":"OneDrive - Work","mount_point":")" +
          home.str() +
          R"(/OneDrive - Work","type":"sharepoint","total_bytes":0,"free_bytes":0,"used_bytes":0,"used_percent":0,"is_root":false,"icon":")" +
          cloud + R"("},
    {"name":"SharePoint Sites","mount_point":")" +
          home.str() +
          R"(/SharePoint Sites","type":"sharepoint","total_bytes":0,"free_bytes":0,"used_bytes":0,"used_percent":0,"is_root":false,"icon":")" +
          globe + R"("}
  ])"));
}

#endif

}  // namespace
}  // namespace velk::testing
