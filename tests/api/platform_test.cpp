// "/api/platform": the page learns the platform's default root, its home
// folder and whether a folder dialog exists from it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace velk::testing {
namespace {

TEST(PlatformEndpoint, NamesTheDefaultRootSeparatorAndHome) {
  FakePrograms none;
  Instance app({}, "", InstanceOptions{{none.pathEnv()}, ""});
  auto res = app.client().Get("/api/platform");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
#ifdef _WIN32
  const std::string root = "C:\\\\", separator = "\\\\", picker = "true", name = "Windows x64";
#else
  const std::string root = "/", separator = "/", picker = "false", name = "Linux x64";
#endif
  EXPECT_EQ(res->body, "{\"default_root\":\"" + root + "\",\"folder_picker\":" + picker +
                           ",\"home\":" + nlohmann::json(app.home().str()).dump() + ",\"platform\":\"" +
                           name + "\",\"separator\":\"" + separator + "\",\"success\":true}\n");
  // Like every API route it answers only the page.
  auto bare = app.bareClient()->Get("/api/platform");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 403);
}

// The page offers the dialog only when one of the dialog programs is there,
// and asks for a typed path otherwise. (Windows always has its own.)
#ifndef _WIN32
TEST(PlatformEndpoint, TellsWhetherAFolderDialogExists) {
  const struct {
    const char* program;  // on PATH besides nothing else; "" for none
    bool expected;
  } cases[] = {{"", false}, {"zenity", true}, {"kdialog", true}, {"xdg-open", false}};
  for (const auto& c : cases) {
    FakePrograms bin;
    if (*c.program) bin.Add(c.program);
    Instance app({}, "", InstanceOptions{{bin.pathEnv()}, ""});
    auto body = nlohmann::json::parse(app.client().Get("/api/platform")->body);
    EXPECT_EQ(body["folder_picker"], c.expected) << "with " << c.program;
  }
}
#endif  // _WIN32

}  // namespace
}  // namespace velk::testing
