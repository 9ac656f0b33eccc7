// "/api/platform": the page learns the platform's default root from it.
#include <gtest/gtest.h>

#include "harness.h"

namespace velk::testing {
namespace {

TEST(PlatformEndpoint, NamesTheDefaultRootAndSeparator) {
  Instance app;
  auto res = app.client().Get("/api/platform");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, "{\"default_root\":\"/\",\"separator\":\"/\",\"success\":true}\n");
  // Like every API route it answers only the page.
  auto bare = app.bareClient()->Get("/api/platform");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 403);
}

}  // namespace
}  // namespace velk::testing
