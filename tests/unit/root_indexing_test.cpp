// Which roots the service may restore from the cache file.
#include <gtest/gtest.h>

#include "server/server.h"

namespace velk {
namespace {

TEST(RootIndexing, OnlyDefaultRootsAreRestored) {
  struct Case {
    const char* root;
    bool restorable;
  } cases[] = {
      {"/", true},     {"", true},    {"C:\\", true},  {"c:\\", false}, {"C:", false}, {"C:/", false},
      {"D:\\", false}, {"//", false}, {"/tmp", false}, {"/.", false},   {" /", false}, {"C:\\\\", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDefaultRoot(c.root), c.restorable) << "\"" << c.root << "\"";
}

}  // namespace
}  // namespace velk
