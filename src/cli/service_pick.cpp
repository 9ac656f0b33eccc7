#include "cli/service_pick.h"

#include <algorithm>

#include "platform/paths.h"

namespace velk::cli {
namespace {

std::string comparable(const std::string& p) {
#ifdef _WIN32
  std::string s = p;
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/') c = '\\';
  }
  return s;
#else
  return p;
#endif
}

}  // namespace

bool RootHolds(const std::string& root, const std::string& dir) {
  if (root.empty() || dir.empty()) return false;
  std::string r = comparable(root), d = comparable(dir);
  if (d.compare(0, r.size(), r) != 0) return false;
  if (d.size() == r.size()) return true;
  // A root that ends in a separator ("/", "C:\") holds all below it.
  return path::IsSeparator(r.back()) || path::IsSeparator(d[r.size()]);
}

std::string WorkingDirUnder(const std::string& root, const std::vector<std::string>& cwds) {
  for (const std::string& cwd : cwds)
    if (RootHolds(root, cwd)) return cwd;
  return cwds.empty() ? std::string() : cwds[0];
}

std::vector<runtime::ServiceInfo> RankServices(const std::vector<runtime::ServiceInfo>& services,
                                               const std::vector<std::string>& cwds, int port) {
  std::vector<runtime::ServiceInfo> out;
  if (port > 0) {
    for (const auto& s : services)
      if (s.port == port) out.push_back(s);
    return out;
  }
  // Deeper roots first: the fewer bytes of the working folder lie below a
  // root, the deeper it is. A root that holds it under several spellings
  // is measured by the longest, which for links to deep folders is the
  // resolved one that other roots are measured by too.
  std::vector<std::pair<size_t, runtime::ServiceInfo>> holding;
  std::vector<runtime::ServiceInfo> rest;
  for (const auto& s : services) {
    bool holds = false;
    size_t below = 0;
    for (const std::string& cwd : cwds) {
      if (!RootHolds(s.root, cwd)) continue;
      holds = true;
      below = std::max(below, cwd.size() - std::min(cwd.size(), s.root.size()));
    }
    if (holds)
      holding.emplace_back(below, s);
    else
      rest.push_back(s);
  }
  std::stable_sort(holding.begin(), holding.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& h : holding) out.push_back(std::move(h.second));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace velk::cli
