// Which running service velk talks to.
#include "cli/service_pick.h"

#include <gtest/gtest.h>

namespace velk::cli {
namespace {

#ifndef _WIN32
// RootHolds matches whole path components: "/home/u" holds "/home/u/x" but not "/home/us", an
// empty root holds nothing, and case counts here.
TEST(ServicePick, RootHolds) {
  struct Case {
    const char* root;
    const char* dir;
    bool holds;
  };
  const Case cases[] = {
      {"/", "/", true},
      {"/", "/home/u", true},
      {"/home/u", "/home/u", true},
      {"/home/u", "/home/u/x", true},
      {"/home/u", "/home/us", false},
      {"/home/u", "/home", false},
      {"", "/home", false},
      {"/home/U", "/home/u", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RootHolds(c.root, c.dir), c.holds) << c.root << " " << c.dir;
}

// Roots that hold the working folder come first, the deeper root first, and the rest keep list
// order. For "/home/u/src", /home/u beats /home beats /, then /data. A nonzero last argument keeps
// only that port, and an unknown port leaves nothing.
TEST(ServicePick, RanksByWorkingFolderThenAge) {
  auto svc = [](int port, const char* root) {
    runtime::ServiceInfo s;
    s.port = port;
    s.root = root;
    return s;
  };
  // Newest first, as runtime::List gives them.
  std::vector<runtime::ServiceInfo> all = {svc(1, "/data"), svc(2, "/"), svc(3, "/home/u"), svc(4, "/home")};
  auto ports = [](const std::vector<runtime::ServiceInfo>& v) {
    std::vector<int> p;
    for (const auto& s : v) p.push_back(s.port);
    return p;
  };
  using Dirs = std::vector<std::string>;
  EXPECT_EQ(ports(RankServices(all, Dirs{"/home/u/src"}, 0)), (std::vector<int>{3, 4, 2, 1}));
  EXPECT_EQ(ports(RankServices(all, Dirs{"/data/x"}, 0)), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ports(RankServices(all, Dirs{"/etc"}, 0)), (std::vector<int>{2, 1, 3, 4}));
  EXPECT_EQ(ports(RankServices(all, Dirs{"/etc"}, 4)), (std::vector<int>{4}));
  EXPECT_TRUE(RankServices(all, Dirs{"/etc"}, 9).empty());
  // A folder reached through a link (/l -> /home/u): a root given under
  // either name holds it, and a relative path is joined to that name.
  const Dirs viaLink = {"/l/src", "/home/u/src"};
  // Only the real name "/home/u/src" is held by a root, so the ranking matches the plain case.
  EXPECT_EQ(ports(RankServices(all, viaLink, 0)), (std::vector<int>{3, 4, 2, 1}));
  const std::vector<runtime::ServiceInfo> linked = {svc(6, "/data"), svc(5, "/l"), svc(3, "/home/u")};
  // Both 5 and 3 hold the folder, each under one of its names, so both come ahead of /data.
  EXPECT_EQ(ports(RankServices(linked, viaLink, 0)), (std::vector<int>{5, 3, 6}));
  EXPECT_EQ(WorkingDirUnder("/l", viaLink), "/l/src");
  EXPECT_EQ(WorkingDirUnder("/home", viaLink), "/home/u/src");
  // No name is under /data, so the first name, as given, comes back.
  EXPECT_EQ(WorkingDirUnder("/data", viaLink), "/l/src");
}
#else
// Drive-letter case and either slash kind are ignored, but a whole component must still match.
TEST(ServicePick, RootHoldsIgnoresCaseAndSeparators) {
  EXPECT_TRUE(RootHolds("C:\\", "c:\\Users"));
  EXPECT_TRUE(RootHolds("C:\\Users", "c:/users/me"));
  EXPECT_FALSE(RootHolds("C:\\Users", "C:\\UsersX"));
}
#endif

}  // namespace
}  // namespace velk::cli
