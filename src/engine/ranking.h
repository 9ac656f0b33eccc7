// Ranking of search results over a snapshot: the result order on snapshot
// positions, compact keys that order like it, the bounded selection heap and
// paging. Internal to the search; compareRecords (search.h) is the rule.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/hot_path.h"
#include "engine/search.h"
#include "engine/snapshot.h"

namespace velk {

// PathLower(a) compared with PathLower(b) (<0, 0, >0), without building them.
int comparePathLower(const FileRecord& a, const FileRecord& b);
// The same for the records at snapshot positions a and b, from its columns.
int comparePathLower(const IndexSnapshot& s, uint32_t a, uint32_t b);

namespace rank {

// The snapshot's path order: every position by PathLower, equal paths by
// position, with ranks. Built by the first call for the snapshot (the callers
// of one snapshot wait for one build) and kept while it lives.
const KeptOrder& KeptPathOrder(const IndexSnapshot& s);

// Makes the path order of `s`, a snapshot just built from the previous one,
// from that one's order handed on in `carry`: its entries that stay, where
// they went, and the entries read afresh placed among them by search. The
// result is the order KeptPathOrder would build. Nothing is kept when too
// many entries are new for that to pay (a broad query has it built as
// before). Called before `s` is handed out.
void CarryPathOrder(const IndexSnapshot& s, IndexSnapshot::PathOrderCarry carry);

// The snapshot's order by `key`, ascending (descending is its exact reverse):
// for kPath the path order above; for the other keys the positions alone
// (no ranks). Built like the path order, by the first call for the snapshot
// and key, and kept while the snapshot lives. The name order is built from
// the path order, and the orders by size, times and type from the name
// order, so a call may build those first.
const KeptOrder& KeptOrderFor(const IndexSnapshot& s, SortKey key);

// KeptOrderFor without waiting: the order by `key` is built on a thread of
// its own (holding `s`), unless it is kept or being built already.
void BuildKeptOrderAside(const std::shared_ptr<const IndexSnapshot>& s, SortKey key);

// The order by `key` if the snapshot keeps it already, else null.
inline const KeptOrder* KeptOrderIfAny(const IndexSnapshot& s, SortKey key) {
  if (key == SortKey::kPath) return s.pathOrder.load(std::memory_order_acquire);
  return s.keyOrders[static_cast<size_t>(key)].load(std::memory_order_acquire);
}

// The result order on snapshot positions, from the snapshot's columns (and
// its path order, when it is already kept).
class Order {
 public:
  Order(const IndexSnapshot& s, SortKey key, bool asc) : s_(s), key_(key), asc_(asc) {
    if (const KeptOrder* p = s.pathOrder.load(std::memory_order_acquire)) pathRank_ = p->rank.data();
  }
  VELK_HOT bool operator()(uint32_t a, uint32_t b) const { return asc_ ? ascending(a, b) : ascending(b, a); }
  // Positions in path order, or null when the snapshot keeps none yet.
  const uint32_t* pathRank() const { return pathRank_; }

 private:
  // PathLower, then position: a path rank holds both.
  bool pathBefore(uint32_t a, uint32_t b) const {
    if (pathRank_) return pathRank_[a] < pathRank_[b];
    if (int c = comparePathLower(s_, a, b); c != 0) return c < 0;
    return a < b;
  }
  bool ascending(uint32_t a, uint32_t b) const {
    switch (key_) {
      case SortKey::kPath:
        return pathBefore(a, b);
      case SortKey::kSize: {
        int64_t x = s_.records[a]->Size(), y = s_.records[b]->Size();
        if (x != y) return x < y;
        break;
      }
      case SortKey::kCreated: {
        int64_t x = s_.records[a]->CreatedAt(), y = s_.records[b]->CreatedAt();
        if (x != y) return x < y;
        break;
      }
      case SortKey::kModified: {
        int64_t x = s_.records[a]->ModifiedAt(), y = s_.records[b]->ModifiedAt();
        if (x != y) return x < y;
        break;
      }
      case SortKey::kExt: {
        bool da = s_.IsDir(a), db = s_.IsDir(b);
        if (da != db) return da;
        if (int c = s_.Ext(a).compare(s_.Ext(b)); c != 0) return c < 0;
        break;
      }
      case SortKey::kName:
        break;
    }
    std::string_view na = s_.NameLower(a), nb = s_.NameLower(b);
    if (na != nb) return na < nb;
    // Records equal under the key still come in one fixed order (by path,
    // then by position), so that every page of a result is cut from the same
    // sequence: otherwise paging through many equal names (README.md,
    // index.js) repeats some records and never shows others.
    return pathBefore(a, b);
  }

  const IndexSnapshot& s_;
  SortKey key_;
  bool asc_;
  const uint32_t* pathRank_ = nullptr;
};

// A match with a key that orders like it under the query's sort, so that
// most comparisons are one integer comparison.
struct Ranked {
  uint64_t key;
  uint32_t index;
};

class Ranker {
 public:
  Ranker(const IndexSnapshot& s, SortKey key, bool asc)
      : s_(s),
        key_(key),
        asc_(asc),
        order_(s, key, asc),
        names_(s.names.data()),
        start_(s.nameStart.data()),
        valueKey_(valueKeys(s, key)) {}
  VELK_HOT Ranked Make(uint32_t i) const { return {keyOf(i), i}; }
  VELK_HOT bool operator()(const Ranked& a, const Ranked& b) const {
    if (a.key != b.key) return asc_ ? a.key < b.key : a.key > b.key;
    return order_(a.index, b.index);
  }
  // Whether an item with key k surely comes after one with key top.
  VELK_HOT bool surelyAfter(uint64_t k, uint64_t top) const { return asc_ ? k > top : k < top; }
  const Order& order() const { return order_; }

  VELK_HOT uint64_t keyOf(uint32_t i) const {
    switch (key_) {
      case SortKey::kName: {
        // The name's first 8 bytes, big-endian, zero after its end.
        uint64_t v;
        std::memcpy(&v, names_ + start_[i], 8);
        v = __builtin_bswap64(v);
        const uint32_t len = start_[i + 1] - start_[i] - 1;
        return len >= 8 ? v : len == 0 ? 0 : v & ~((uint64_t{1} << (8 * (8 - len))) - 1);
      }
      case SortKey::kSize:
      case SortKey::kModified:
      case SortKey::kCreated:
        return valueKey_[i];
      case SortKey::kExt: {
        // Folders first, then the first 7 bytes of the extension.
        uint64_t k = s_.IsDir(i) ? 0 : 1;
        std::string_view ext = s_.Ext(i);
        for (size_t j = 0; j < 7; j++) k = (k << 8) | (j < ext.size() ? static_cast<uint8_t>(ext[j]) : 0);
        return k;
      }
      case SortKey::kPath:
        return order_.pathRank() ? order_.pathRank()[i] : 0;
    }
    return 0;
  }

 private:
  const IndexSnapshot& s_;
  SortKey key_;
  bool asc_;
  Order order_;
  const char* names_;
  const uint32_t* start_;
  const uint32_t* valueKey_;  // the key column of a sort by size or a time

  // Only a sort by size or a time has the snapshot's keys built.
  static const uint32_t* valueKeys(const IndexSnapshot& s, SortKey key) {
    switch (key) {
      case SortKey::kSize:
        return s.Keys().size.data();
      case SortKey::kModified:
        return s.Keys().modified.data();
      case SortKey::kCreated:
        return s.Keys().Created();
      default:
        return nullptr;
    }
  }
};

// The bounded selection heap: it keeps the first `limit` items seen so far in
// result order, with the one that comes last on top, so a new item either
// replaces the top or is dropped with one comparison.
template <typename T, typename Before>
class recordHeap {
 public:
  recordHeap(size_t limit, Before before) : limit_(limit), before_(before) {}
  size_t Len() const { return items_.size(); }
  const T& Top() const { return items_[0]; }
  // Items are ordered with the reverse of the result order, so the top
  // (items_[0]) is the kept item that comes last.
  bool Less(size_t i, size_t j) const { return before_(items_[j], items_[i]); }
  void Swap(size_t i, size_t j) { std::swap(items_[i], items_[j]); }

  VELK_HOT void Offer(const T& item) {
    if (items_.size() < limit_) {
      Push(item);
    } else if (limit_ > 0 && before_(item, items_[0])) {
      items_[0] = item;
      down(0);
    }
  }
  void Push(const T& item) {
    if (items_.empty()) items_.reserve(limit_);
    items_.push_back(item);
    up(items_.size() - 1);
  }
  T Pop() {
    Swap(0, items_.size() - 1);
    T top = items_.back();
    items_.pop_back();
    down(0);
    return top;
  }
  // Empties the heap into a list in result order.
  std::vector<T> Drain() {
    std::vector<T> out(items_.size());
    for (size_t k = out.size(); k-- > 0;) out[k] = Pop();
    return out;
  }

 private:
  void up(size_t j) {
    while (j > 0) {
      size_t parent = (j - 1) / 2;
      if (!Less(j, parent)) break;
      Swap(j, parent);
      j = parent;
    }
  }
  void down(size_t i) {
    const size_t n = items_.size();
    while (true) {
      size_t l = 2 * i + 1;
      if (l >= n) break;
      size_t j = l;
      if (l + 1 < n && Less(l + 1, l)) j = l + 1;
      if (!Less(j, i)) break;
      Swap(i, j);
      i = j;
    }
  }

  std::vector<T> items_;
  size_t limit_;
  Before before_;
};

// The page [offset, pageEnd) of all matches in the order `before`; only the
// positions up to the page end are sorted.
template <typename T, typename Before>
std::vector<T> sortedPage(std::vector<T>& items, int64_t offset, int64_t pageEnd, Before before) {
  const auto total = static_cast<int64_t>(items.size());
  const int64_t end = std::min(total, pageEnd);
  if (end < total)
    std::partial_sort(items.begin(), items.begin() + end, items.end(), before);
  else
    std::sort(items.begin(), items.end(), before);
  return std::vector<T>(items.begin() + offset, items.begin() + end);
}

}  // namespace rank
}  // namespace velk
