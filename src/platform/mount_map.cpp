#include "platform/mount_map.h"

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

}  // namespace velk::mounts
