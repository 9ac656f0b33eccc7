#include "engine/ranking.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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

// Stable LSD radix sort of `vals` by the low `bytes` bytes of `keys` (sorted
// along). Passes whose byte is the same for every key are skipped.
void radixSort(std::vector<uint64_t>& keys, std::vector<uint32_t>& vals, int bytes) {
  const size_t n = keys.size();
  std::vector<uint64_t> k2(n);
  std::vector<uint32_t> v2(n);
  for (int b = 0; b < bytes; b++) {
    const int shift = 8 * b;
    size_t count[256] = {};
    for (size_t i = 0; i < n; i++) count[(keys[i] >> shift) & 255]++;
    if (count[(keys[0] >> shift) & 255] == n) continue;
    size_t sum = 0;
    for (size_t& c : count) {
      const size_t here = c;
      c = sum;
      sum += here;
    }
    for (size_t i = 0; i < n; i++) {
      const size_t at = count[(keys[i] >> shift) & 255]++;
      k2[at] = keys[i];
      v2[at] = vals[i];
    }
    keys.swap(k2);
    vals.swap(v2);
  }
}

// Whether a column key stands for one value only (equal keys, equal values).
bool exactKey(SortKey key, uint64_t k) {
  switch (key) {
    case SortKey::kSize:
      return k != 0 && (k >> 26) <= 27;  // a size below 2^27 keeps all its bits
    case SortKey::kCreated:
    case SortKey::kModified:
      return k != 0 && k != 0xFFFFFFFFu;
    default:
      return false;
  }
}

// The 8 bytes of a lower-case name from byte `depth` on, big-endian, zero
// after its end (the names buffer is padded, so 8 bytes can be loaded).
uint64_t nameBytesAt(const IndexSnapshot& s, uint32_t i, size_t depth) {
  const size_t len = s.nameStart[i + 1] - s.nameStart[i] - 1;
  if (depth >= len) return 0;
  uint64_t v;
  std::memcpy(&v, s.names.data() + s.nameStart[i] + depth, 8);
  v = __builtin_bswap64(v);
  return len - depth >= 8 ? v : v & ~((uint64_t{1} << (8 * (8 - (len - depth)))) - 1);
}

// Stably sorts [first, last), whose names agree in their first `depth`
// bytes, by the rest of their names: 8 bytes at a time as integers, so that
// the many names sharing a long start (img_2019..., report-...) cost integer
// comparisons rather than string ones.
void sortNamesFrom(const IndexSnapshot& s, uint32_t* first, uint32_t* last, size_t depth,
                   std::vector<std::pair<uint64_t, uint32_t>>& tmp) {
  const size_t n = static_cast<size_t>(last - first);
  if (n < 16) {
    std::stable_sort(first, last, [&](uint32_t a, uint32_t b) {
      return s.NameLower(a).substr(depth) < s.NameLower(b).substr(depth);
    });
    return;
  }
  tmp.resize(n);
  for (size_t k = 0; k < n; k++) tmp[k] = {nameBytesAt(s, first[k], depth), first[k]};
  std::stable_sort(tmp.begin(), tmp.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<uint64_t> keys(n);
  for (size_t k = 0; k < n; k++) {
    keys[k] = tmp[k].first;
    first[k] = tmp[k].second;
  }
  for (size_t a = 0; a < n;) {
    size_t b = a + 1;
    bool longer = s.NameLower(first[a]).size() > depth + 8;
    for (; b < n && keys[b] == keys[a]; b++) longer = longer || s.NameLower(first[b]).size() > depth + 8;
    // Equal keys of names that end within them are equal names.
    if (b - a > 1 && longer) sortNamesFrom(s, first + a, first + b, depth + 8, tmp);
    a = b;
  }
}

// Sorts `from` (an order by name, or for kName by path) stably by `key`:
// first by the column key, then, among equal keys that may stand for
// different values, by the value itself.
void stableByKey(const IndexSnapshot& s, SortKey key, std::vector<uint32_t>& order) {
  const size_t n = order.size();
  if (n == 0) return;
  const Ranker ranker(s, key, true);
  std::vector<uint64_t> keys(n);
  for (size_t k = 0; k < n; k++) keys[k] = ranker.keyOf(order[k]);
  radixSort(keys, order, key == SortKey::kName || key == SortKey::kExt ? 8 : 4);
  // The value's own order where the key leaves it open.
  auto valueBefore = [&](uint32_t a, uint32_t b) {
    switch (key) {
      case SortKey::kSize:
        return s.records[a]->Size() < s.records[b]->Size();
      case SortKey::kCreated:
        return s.records[a]->CreatedAt() < s.records[b]->CreatedAt();
      case SortKey::kModified:
        return s.records[a]->ModifiedAt() < s.records[b]->ModifiedAt();
      case SortKey::kExt:
        return s.Ext(a) < s.Ext(b);  // folders and files never share a key
      case SortKey::kName:           // sorted apart, above
      case SortKey::kPath:
        break;
    }
    return false;
  };
  std::vector<std::pair<uint64_t, uint32_t>> tmp;
  for (size_t a = 0; a < n;) {
    size_t b = a + 1;
    while (b < n && keys[b] == keys[a]) b++;
    if (b - a > 1 && key == SortKey::kName) {
      // Names shorter than the key's 8 bytes are whole in it.
      bool longer = false;
      for (size_t k = a; k < b && !longer; k++) longer = s.NameLower(order[k]).size() > 8;
      if (longer) sortNamesFrom(s, order.data() + a, order.data() + b, 8, tmp);
    } else if (b - a > 1 && !exactKey(key, keys[a])) {
      // Extensions of at most the key's 7 bytes are whole in it.
      bool open = true;
      if (key == SortKey::kExt) {
        open = false;
        for (size_t k = a; k < b && !open; k++) open = s.Ext(order[k]).size() > 7;
      }
      if (open) std::stable_sort(order.begin() + a, order.begin() + b, valueBefore);
    }
    a = b;
  }
}

// Room a kept path order keeps beyond its entries, so that the orders
// carried over the next changes grow into it: a copy of the whole order (or
// a vector doubling) on every rebuild would cost more than the carry.
size_t roomToGrow(size_t n) { return n / 64 + 256; }

// `v` resized to `n`, moved to a buffer with room to grow when it has none.
void withRoomToGrow(std::vector<uint32_t>& v, size_t n) {
  if (v.capacity() < n) {
    std::vector<uint32_t> grown;
    grown.reserve(n + roomToGrow(n));
    grown.assign(v.begin(), v.end());
    v.swap(grown);
  }
  v.resize(n);
}

}  // namespace

const KeptOrder& KeptOrderFor(const IndexSnapshot& s, SortKey key) {
  if (key == SortKey::kPath) return KeptPathOrder(s);
  const auto slot = static_cast<size_t>(key);
  if (const KeptOrder* o = s.keyOrders[slot].load(std::memory_order_acquire)) return *o;
  // Ties under every key fall back to the name, then the path: the order
  // this one is cut from holds them already, and the sorts below are stable.
  const KeptOrder& from = key == SortKey::kName ? KeptPathOrder(s) : KeptOrderFor(s, SortKey::kName);
  MutexLock lock(s.keyOrderMu);
  if (const KeptOrder* o = s.keyOrders[slot].load(std::memory_order_acquire)) return *o;
  auto o = std::make_unique<KeptOrder>();
  o->order = from.order;
  stableByKey(s, key, o->order);
  s.keyOrdersOwned[slot] = std::move(o);
  s.keyOrders[slot].store(s.keyOrdersOwned[slot].get(), std::memory_order_release);
  return *s.keyOrdersOwned[slot];
}

void BuildKeptOrderAside(const std::shared_ptr<const IndexSnapshot>& s, SortKey key) {
  const auto slot = static_cast<size_t>(key);
  if (KeptOrderIfAny(*s, key) || s->keyOrderStarted[slot].exchange(true)) return;
  try {
    std::thread([s, key] { KeptOrderFor(*s, key); }).detach();
  } catch (const std::system_error&) {
    s->keyOrderStarted[slot] = false;  // no thread to spare: a later query asks again
  }
}

void CarryPathOrder(const IndexSnapshot& s, IndexSnapshot::PathOrderCarry carry) {
  if (!carry.order) return;
  const size_t n = s.Size();
  std::vector<uint32_t>& fresh = carry.fresh;
  // Each new entry costs a binary search of path comparisons; past a few
  // percent of the index, building the order anew costs less.
  if (fresh.size() > n / 32 + 64) return;
  std::vector<uint32_t>& order = carry.order->order;
  const std::vector<IndexSnapshot::PathOrderCarry::Run>& runs = carry.kept;
  size_t kept = 0;
  for (const uint32_t old : order) {
    // The run that holds `old`: the last one starting at or before it.
    auto run =
        std::upper_bound(runs.begin(), runs.end(), old,
                         [](uint32_t q, const IndexSnapshot::PathOrderCarry::Run& r) { return q < r.from; });
    if (run == runs.begin()) continue;
    --run;
    if (old - run->from < run->count) order[kept++] = run->at + (old - run->from);
  }
  // Kept entries only move down and keep their order, so ties between equal
  // paths still fall to the lower position.
  if (kept + fresh.size() != n) return;
  auto before = [&s](uint32_t a, uint32_t b) {
    if (int c = comparePathLower(s, a, b); c != 0) return c < 0;
    return a < b;
  };
  std::sort(fresh.begin(), fresh.end(), before);
  // From the back: each new entry's place among the kept ones before it,
  // and the kept ones past that place moved up by the new ones still to come.
  withRoomToGrow(order, n);
  size_t out = n;
  for (size_t j = fresh.size(); j-- > 0;) {
    const auto at = static_cast<size_t>(
        std::upper_bound(order.begin(), order.begin() + static_cast<ptrdiff_t>(kept), fresh[j], before) -
        order.begin());
    out -= kept - at;
    std::memmove(order.data() + out, order.data() + at, (kept - at) * sizeof(uint32_t));
    order[--out] = fresh[j];
    kept = at;
  }
  std::vector<uint32_t>& rank = carry.order->rank;
  withRoomToGrow(rank, n);
  for (size_t k = 0; k < n; k++) rank[order[k]] = static_cast<uint32_t>(k);
  MutexLock lock(s.orderMu);
  if (s.pathOrder.load(std::memory_order_relaxed)) return;
  s.pathOrderOwned = std::move(carry.order);
  s.pathOrder.store(s.pathOrderOwned.get(), std::memory_order_release);
}

const KeptOrder& KeptPathOrder(const IndexSnapshot& s) {
  if (const KeptOrder* o = s.pathOrder.load(std::memory_order_acquire)) return *o;
  MutexLock lock(s.orderMu);
  if (const KeptOrder* o = s.pathOrder.load(std::memory_order_acquire)) return *o;
  auto o = std::make_unique<KeptOrder>();
  const size_t n = s.Size();
  o->order.reserve(n + roomToGrow(n));
  if (!pathOrderByTree(s, o->order)) {
    o->order.resize(n);
    for (size_t i = 0; i < n; i++) o->order[i] = static_cast<uint32_t>(i);
    std::sort(o->order.begin(), o->order.end(), [&](uint32_t a, uint32_t b) {
      if (int c = comparePathLower(s, a, b); c != 0) return c < 0;
      return a < b;
    });
  }
  withRoomToGrow(o->rank, n);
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
