#include "engine/ranking.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "platform/paths.h"
#include "platform/unicode.h"

namespace velk {
namespace {

// Compares the concatenations of up to three pieces without building them.
int comparePieces(const std::string_view (&a)[3], const std::string_view (&b)[3]) {
  size_t ia = 0, ib = 0, oa = 0, ob = 0;
  while (true) {
    while (ia < 3 && oa == a[ia].size()) ia++, oa = 0;
    while (ib < 3 && ob == b[ib].size()) ib++, ob = 0;
    if (ia == 3 || ib == 3) return (ia == 3 ? 0 : 1) - (ib == 3 ? 0 : 1);
    size_t n = std::min(a[ia].size() - oa, b[ib].size() - ob);
    int c = a[ia].substr(oa, n).compare(b[ib].substr(ob, n));
    if (c != 0) return c;
    oa += n;
    ob += n;
  }
}

const std::string_view kSep(&path::kSeparator, 1);

// The ascending relation: a before b.
bool ascending(const FileRecord& a, const FileRecord& b, SortKey key) {
  switch (key) {
    case SortKey::kPath:
      return comparePathLower(a, b) < 0;
    case SortKey::kSize:
      if (a.Size() != b.Size()) return a.Size() < b.Size();
      break;
    case SortKey::kCreated:
      if (a.CreatedAt() != b.CreatedAt()) return a.CreatedAt() < b.CreatedAt();
      break;
    case SortKey::kModified:
      if (a.ModifiedAt() != b.ModifiedAt()) return a.ModifiedAt() < b.ModifiedAt();
      break;
    case SortKey::kExt:
      if (a.IsDir() != b.IsDir()) return a.IsDir();
      if (int c = a.Ext().compare(b.Ext()); c != 0) return c < 0;
      break;
    case SortKey::kName:
      break;
  }
  std::string sa, sb;
  return a.NameLower(sa) < b.NameLower(sb);
}

}  // namespace

int comparePathLower(const FileRecord& a, const FileRecord& b) {
  std::string sa, sb, da, db;
  const std::string_view na = a.NameLower(sa), nb = b.NameLower(sb);
  if (a.Dir() == b.Dir()) return na.compare(nb);
  std::string_view pa[3] = {a.Dir() ? a.Dir()->PathLower(da) : "", a.Dir() ? kSep : "", na};
  std::string_view pb[3] = {b.Dir() ? b.Dir()->PathLower(db) : "", b.Dir() ? kSep : "", nb};
  return comparePieces(pa, pb);
}

int comparePathLower(const IndexSnapshot& s, uint32_t a, uint32_t b) {
  const uint32_t fa = s.folderOf[a], fb = s.folderOf[b];
  if (fa == fb) return s.NameLower(a).compare(s.NameLower(b));
  const bool hasA = fa != IndexSnapshot::kNoDir, hasB = fb != IndexSnapshot::kNoDir;
  std::string_view pa[3] = {hasA ? s.FolderLower(fa) : "", hasA ? kSep : "", s.NameLower(a)};
  std::string_view pb[3] = {hasB ? s.FolderLower(fb) : "", hasB ? kSep : "", s.NameLower(b)};
  return comparePieces(pa, pb);
}

namespace rank {
namespace {

constexpr unsigned char kSepByte = static_cast<unsigned char>(path::kSeparator);

// a + separator compared with b + separator.
int compareFolderKeys(std::string_view a, std::string_view b) {
  const size_t m = std::min(a.size(), b.size());
  if (int c = a.substr(0, m).compare(b.substr(0, m)); c != 0) return c;
  if (a.size() == b.size()) return 0;
  const unsigned char x = a.size() < b.size() ? kSepByte : static_cast<unsigned char>(a[m]);
  const unsigned char y = a.size() < b.size() ? static_cast<unsigned char>(b[m]) : kSepByte;
  if (x != y) return x < y ? -1 : 1;
  return a.size() < b.size() ? -1 : 1;
}

// Whether folder `inner` lies below folder `outer` (both PathLower).
bool below(std::string_view outer, std::string_view inner) {
  return inner.size() > outer.size() && inner.substr(0, outer.size()) == outer &&
         static_cast<unsigned char>(inner[outer.size()]) == kSepByte;
}

// Where a name sits against the block of a folder below: `rest` is that
// folder's path after the current folder's path and separator, and the block
// holds every path that goes on with rest + separator. -1: the name first,
// 1: the block first, 0: the name belongs inside the block.
int nameAgainstBlock(std::string_view name, std::string_view rest) {
  const size_t m = std::min(name.size(), rest.size());
  if (int c = name.substr(0, m).compare(rest.substr(0, m)); c != 0) return c < 0 ? -1 : 1;
  if (name.size() <= rest.size()) return -1;  // a prefix of every path in the block
  const unsigned char x = static_cast<unsigned char>(name[rest.size()]);
  if (x != kSepByte) return x < kSepByte ? -1 : 1;
  // rest + separator itself (a root such as "c:\" beside its entries) comes
  // before every longer path; anything longer lies inside.
  return name.size() == rest.size() + 1 ? -1 : 0;
}

// Path order from the folder tree: folders with equal paths form one group;
// each group's entries are sorted by name, and the blocks of the groups below
// it are merged in between by their remaining path. Returns false when a name
// holds a separator in a way the merge cannot place (the caller sorts then).
bool pathOrderByTree(const IndexSnapshot& s, std::vector<uint32_t>& out) {
  const size_t n = s.Size(), folders = s.FolderCount();
  std::vector<uint32_t> byKey(folders);
  for (size_t f = 0; f < folders; f++) byKey[f] = static_cast<uint32_t>(f);
  std::sort(byKey.begin(), byKey.end(), [&](uint32_t a, uint32_t b) {
    return compareFolderKeys(s.FolderLower(a), s.FolderLower(b)) < 0;
  });
  // Groups: 0 holds the entries without a folder, whose path is their name.
  std::vector<uint32_t> groupOf(folders);
  std::vector<std::string_view> groupPath(1);
  std::vector<uint32_t> parent(1, 0);
  std::vector<uint32_t> open;  // the chain of enclosing groups
  for (uint32_t f : byKey) {
    std::string_view p = s.FolderLower(f);
    if (groupPath.size() > 1 && groupPath.back() == p) {
      groupOf[f] = static_cast<uint32_t>(groupPath.size() - 1);
      continue;
    }
    while (!open.empty() && !below(groupPath[open.back()], p)) open.pop_back();
    const auto g = static_cast<uint32_t>(groupPath.size());
    groupOf[f] = g;
    groupPath.push_back(p);
    parent.push_back(open.empty() ? 0 : open.back());
    open.push_back(g);
  }
  const size_t groups = groupPath.size();
  // Entries by group, each group's by name then position.
  std::vector<uint32_t> entryStart(groups + 1, 0);
  auto groupOfEntry = [&](size_t i) {
    const uint32_t f = s.folderOf[i];
    return f == IndexSnapshot::kNoDir ? 0u : groupOf[f];
  };
  for (size_t i = 0; i < n; i++) entryStart[groupOfEntry(i) + 1]++;
  for (size_t g = 0; g < groups; g++) entryStart[g + 1] += entryStart[g];
  std::vector<uint32_t> entries(n);
  {
    std::vector<uint32_t> fill(entryStart.begin(), entryStart.end() - 1);
    for (size_t i = 0; i < n; i++) entries[fill[groupOfEntry(i)]++] = static_cast<uint32_t>(i);
  }
  for (size_t g = 0; g < groups; g++) {
    auto first = entries.begin() + entryStart[g], last = entries.begin() + entryStart[g + 1];
    std::sort(first, last, [&](uint32_t a, uint32_t b) {
      std::string_view x = s.NameLower(a), y = s.NameLower(b);
      return x != y ? x < y : a < b;
    });
  }
  // The groups directly below each group, in path order.
  std::vector<uint32_t> childStart(groups + 1, 0);
  for (size_t g = 1; g < groups; g++) childStart[parent[g] + 1]++;
  for (size_t g = 0; g < groups; g++) childStart[g + 1] += childStart[g];
  std::vector<uint32_t> children(groups > 0 ? groups - 1 : 0);
  {
    std::vector<uint32_t> fill(childStart.begin(), childStart.end() - 1);
    for (size_t g = 1; g < groups; g++) children[fill[parent[g]]++] = static_cast<uint32_t>(g);
  }
  // Depth-first: each group's names merged with its children's blocks.
  struct Frame {
    uint32_t g;
    uint32_t nextEntry, nextChild;
  };
  out.clear();
  out.reserve(n);
  std::vector<Frame> stack{{0, entryStart[0], childStart[0]}};
  while (!stack.empty()) {
    Frame& fr = stack.back();
    const uint32_t g = fr.g;
    const size_t skip = g == 0 ? 0 : groupPath[g].size() + 1;
    const bool moreEntries = fr.nextEntry < entryStart[g + 1];
    const bool moreChildren = fr.nextChild < childStart[g + 1];
    if (moreEntries) {
      int where = -1;
      if (moreChildren) {
        where = nameAgainstBlock(s.NameLower(entries[fr.nextEntry]),
                                 groupPath[children[fr.nextChild]].substr(skip));
        if (where == 0) return false;
      }
      if (where < 0) {
        out.push_back(entries[fr.nextEntry++]);
        continue;
      }
    }
    if (moreChildren) {
      const uint32_t c = children[fr.nextChild++];
      stack.push_back({c, entryStart[c], childStart[c]});
      continue;
    }
    stack.pop_back();
  }
  return out.size() == n;
}

}  // namespace

const KeptOrder& KeptPathOrder(const IndexSnapshot& s) {
  if (const KeptOrder* o = s.pathOrder.load(std::memory_order_acquire)) return *o;
  MutexLock lock(s.orderMu);
  if (const KeptOrder* o = s.pathOrder.load(std::memory_order_acquire)) return *o;
  auto o = std::make_unique<KeptOrder>();
  const size_t n = s.Size();
  if (!pathOrderByTree(s, o->order)) {
    o->order.resize(n);
    for (size_t i = 0; i < n; i++) o->order[i] = static_cast<uint32_t>(i);
    std::sort(o->order.begin(), o->order.end(), [&](uint32_t a, uint32_t b) {
      if (int c = comparePathLower(s, a, b); c != 0) return c < 0;
      return a < b;
    });
  }
  o->rank.resize(n);
  for (size_t k = 0; k < n; k++) o->rank[o->order[k]] = static_cast<uint32_t>(k);
  s.pathOrderOwned = std::move(o);
  s.pathOrder.store(s.pathOrderOwned.get(), std::memory_order_release);
  return *s.pathOrderOwned;
}

}  // namespace rank

SortKey ParseSortKey(std::string_view sortBy) {
  std::string k = text::ToLower(sortBy);
  if (k == "path") return SortKey::kPath;
  if (k == "size") return SortKey::kSize;
  if (k == "created") return SortKey::kCreated;
  if (k == "modified") return SortKey::kModified;
  if (k == "ext" || k == "type") return SortKey::kExt;
  return SortKey::kName;
}

bool compareRecords(const FileRecord& a, const FileRecord& b, SortKey key, bool asc) {
  return asc ? ascending(a, b, key) : ascending(b, a, key);
}

bool compareRecords(const FileRecord& a, const FileRecord& b, std::string_view sortBy, bool asc) {
  return compareRecords(a, b, ParseSortKey(sortBy), asc);
}

}  // namespace velk
