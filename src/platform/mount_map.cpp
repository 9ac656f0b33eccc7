#include "platform/mount_map.h"

#include "platform/env.h"
#include "platform/paths.h"

namespace velk::mounts {
namespace {

MountMap::Kind kindOf(std::string_view fsType) {
  if (IsPseudoFs(fsType)) return MountMap::Kind::kPseudo;
  if (IsNetworkFs(fsType)) return MountMap::Kind::kNetwork;
  return MountMap::Kind::kOther;
}

}  // namespace

MountMap::MountMap(const std::vector<Mount>& table) {
  // Later lines of the table are mounted on top of earlier ones.
  for (const Mount& m : table) byPoint_[m.mountPoint] = kindOf(m.fsType);
}

MountMap::Kind MountMap::At(std::string_view path) const {
  auto it = byPoint_.find(std::string(path));
  return it == byPoint_.end() ? Kind::kNone : it->second;
}

bool MountMap::OnNetwork(std::string_view path) const {
  // Walk up from the path itself to "/": the first mount point met is the
  // innermost one.
  std::string p(path);
  for (;;) {
    Kind k = At(p);
    if (k != Kind::kNone) return k == Kind::kNetwork;
    if (p.empty() || p == "/") return false;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return false;
    p.resize(slash == 0 ? 1 : slash);
  }
}

std::string TablePath(const std::string& p) {
  if (std::string real = env::ResolvedPath(p); !real.empty()) return real;
  return env::Absolute(p);
}

std::string TablePathBelow(const std::string& tableRoot, const std::string& root, const std::string& p) {
  if (root == ".") return p == "." ? tableRoot : path::Join(tableRoot, p);
  if (p.size() <= root.size()) return tableRoot;
  const size_t rest = root.size() + (path::IsSeparator(p[root.size()]) ? 1 : 0);
  return path::Join(tableRoot, std::string_view(p).substr(rest));
}

}  // namespace velk::mounts
