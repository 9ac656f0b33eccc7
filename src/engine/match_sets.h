// Match sets remembered per snapshot. The page asks the same query again
// when the user sorts by another column or scrolls to the next page, and a
// broad query costs most of its time in finding and counting its matches,
// which neither the sort nor the page changes. A MatchSet holds that part of
// the answer: the exact count and the matched positions, as one bit per
// snapshot position or, when few matched, as a list.
//
// MatchSetCache is owned by its snapshot and dies with it, so a set never
// outlives the positions it speaks of. It keeps the most recently used sets
// within a byte bound (a set costs one bit per entry, or 4 bytes per match
// when listed).
// Keys are built by the search from everything that decides matching (query
// text and match options), never from the sort or the page.
//
// Thread safety: every method may be called concurrently; the cache's list
// is guarded by mu_. Sets are immutable once put and shared by pointer, so a
// reader keeps using a set that has since been evicted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread_annotations.h"

namespace velk {

struct MatchSet {
  std::vector<uint64_t> bits;  // bit i of word i / 64: position i matched
  std::vector<uint32_t> list;  // or, with bits empty, the positions in order
  size_t count = 0;

  bool Listed() const { return bits.empty(); }
  // Only for a set held as bits.
  bool Has(uint32_t i) const { return (bits[i >> 6] >> (i & 63)) & 1; }
  size_t Bytes() const { return bits.size() * sizeof(uint64_t) + list.size() * sizeof(uint32_t); }

  // Turns the bits into a list when that is smaller: a list walks faster
  // too, since it skips the unmatched.
  void Shrink() {
    if (count * sizeof(uint32_t) >= bits.size() * sizeof(uint64_t)) return;
    list.reserve(count);
    for (size_t w = 0; w < bits.size(); w++)
      for (uint64_t x = bits[w]; x; x &= x - 1)
        list.push_back(static_cast<uint32_t>(w * 64 + __builtin_ctzll(x)));
    std::vector<uint64_t>().swap(bits);
  }
};

class MatchSetCache {
 public:
  // Enough for the broad queries a user moves between on a large index
  // (about 60 sets at a million entries).
  static constexpr size_t kMaxBytes = size_t{8} << 20;

  // The set stored under `key`, or null.
  std::shared_ptr<const MatchSet> Find(std::string_view key) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (Entry& e : entries_) {
      if (e.key != key) continue;
      e.used = ++clock_;
      return e.set;
    }
    return nullptr;
  }

  // Stores `set` under `key` (replacing one stored there), dropping the
  // least recently used sets beyond the bound. A set larger than the bound
  // alone is not kept.
  void Put(std::string key, std::shared_ptr<const MatchSet> set) EXCLUDES(mu_) {
    if (!set || set->Bytes() > kMaxBytes) return;
    MutexLock lock(mu_);
    for (size_t k = 0; k < entries_.size(); k++) {
      if (entries_[k].key != key) continue;
      bytes_ -= entries_[k].set->Bytes();
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(k));
      break;
    }
    while (!entries_.empty() && bytes_ + set->Bytes() > kMaxBytes) {
      size_t oldest = 0;
      for (size_t k = 1; k < entries_.size(); k++)
        if (entries_[k].used < entries_[oldest].used) oldest = k;
      bytes_ -= entries_[oldest].set->Bytes();
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(oldest));
    }
    bytes_ += set->Bytes();
    entries_.push_back({std::move(key), std::move(set), ++clock_});
  }

  void Clear() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    entries_.clear();
    bytes_ = 0;
  }

  size_t Bytes() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return bytes_;
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const MatchSet> set;
    uint64_t used;  // clock_ at the last Find or Put
  };
  mutable Mutex mu_;
  mutable std::vector<Entry> entries_ GUARDED_BY(mu_);
  mutable uint64_t clock_ GUARDED_BY(mu_) = 0;
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace velk
