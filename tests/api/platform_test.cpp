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
  EXPECT_EQ(res->body, "{\"default_root\":\"/\",\"folder_picker\":false,\"home\":" +
                           nlohmann::json(app.home().str()).dump() + ",\"separator\":\"/\",\"success\":true}\n");
  // Like every API route it answers only the page.
  auto bare = app.bareClient()->Get("/api/platform");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 403);
}

// The page offers the dialog only when one of the dialog programs is there,
// and asks for a typed path otherwise.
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

}  // namespace
}  // namespace velk::testing
