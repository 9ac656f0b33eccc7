#include "engine/record_table.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/memory.h"

namespace velk {
namespace {
// Slots at most three quarters full.
size_t slotsFor(size_t expected) {
  size_t cap = 16;
  while (cap * 3 / 4 < expected) cap <<= 1;
  return cap;
}
}  // namespace

RecordTable::RecordTable(size_t expected) : slots_(slotsFor(expected), kEmpty) { entries_.reserve(expected); }

RecordTable::~RecordTable() {
  for (const FileRecord* r : entries_)
    if (r) r->Release();
}

RecordTable::RecordTable(RecordTable&& o) noexcept
    : entries_(std::move(o.entries_)),
      slots_(std::move(o.slots_)),
      size_(std::exchange(o.size_, 0)),
      dead_(std::exchange(o.dead_, 0)),
      nameBytes_(std::exchange(o.nameBytes_, 0)) {
  o.entries_.clear();
  o.slots_.assign(16, kEmpty);
}

RecordTable& RecordTable::operator=(RecordTable&& o) noexcept {
  if (this != &o) {
    RecordTable old(std::move(*this));
    entries_ = std::move(o.entries_);
    slots_ = std::move(o.slots_);
    size_ = std::exchange(o.size_, 0);
    dead_ = std::exchange(o.dead_, 0);
    nameBytes_ = std::exchange(o.nameBytes_, 0);
    o.entries_.clear();
    o.slots_.assign(16, kEmpty);
  }
  return *this;
}

size_t RecordTable::findSlot(std::string_view path, uint64_t hash) const {
  size_t mask = slots_.size() - 1;
  size_t i = slotFor(hash);
  for (; slots_[i] != kEmpty; i = (i + 1) & mask)
    if (entries_[slots_[i]]->PathEquals(path)) return i;
  return i;
}

void RecordTable::Reserve(size_t expected) {
  if (expected > entries_.capacity()) entries_.reserve(expected);
  size_t cap = slotsFor(expected);
  if (cap > slots_.size()) rehash(cap);
}

const FileRecord* RecordTable::Find(std::string_view path) const {
  size_t i = findSlot(path, FileRecord::PathHash(path));
  return slots_[i] == kEmpty ? nullptr : entries_[slots_[i]];
}

void RecordTable::Put(RecordRef rec) {
  if ((size_ + 1) * 4 > slots_.size() * 3) rehash(slots_.size() * 2);
  const uint64_t hash = rec->Hash();
  putHashed(std::move(rec), hash);
}

namespace {
constexpr uint64_t kWideEmpty = ~uint64_t{0};
constexpr uint64_t kHighHalf = ~uint64_t{0xFFFFFFFF};
uint64_t tagged(uint64_t hash, size_t pos) { return (hash & kHighHalf) | pos; }
}  // namespace

void RecordTable::PutAll(std::vector<RecordRef>& recs) {
  BeginBulk(recs.size());
  PutBulk(recs);
  EndBulk();
}

void RecordTable::BeginBulk(size_t more) {
  if (dead_ > 0) compact();
  buildWide(std::max(slots_.size(), slotsFor(size_ + more)));
  entries_.reserve(size_ + more);
}

// The hash slots aside: each holds the entry's position and the high half
// of its hash, so that a probe passing an occupied slot reads no record:
// only an equal half (nearly always the same path) is compared.
void RecordTable::buildWide(size_t cap) {
  wide_.reset(new uint64_t[cap]);
  wideCap_ = cap;
  memory::PreferLargePages(wide_.get(), cap * sizeof(uint64_t));
  std::fill_n(wide_.get(), cap, kWideEmpty);
  const size_t mask = cap - 1;
  for (size_t k = 0; k < entries_.size(); k++) {
    const uint64_t hash = entries_[k]->Hash();
    size_t i = hash & mask;
    while (wide_[i] != kWideEmpty) i = (i + 1) & mask;
    wide_[i] = tagged(hash, k);
  }
}

void RecordTable::PutBulk(std::vector<RecordRef>& recs) {
  // A record's home slot is a cache miss at a random place: it is asked
  // for a few records ahead of its use.
  constexpr size_t kAhead = 16;
  uint64_t hashes[kAhead];
  const size_t n = recs.size();
  size_t mask = wideCap_ - 1;
  auto home = [&](size_t i) {
    const FileRecord* r = recs[i].get();
    const uint64_t h = r ? r->Hash() : 0;
    hashes[i % kAhead] = h;
    __builtin_prefetch(&wide_[h & mask]);
  };
  for (size_t i = 0; i < n && i < kAhead; i++) home(i);
  for (size_t i = 0; i < n; i++) {
    const uint64_t hash = hashes[i % kAhead];
    RecordRef rec = std::move(recs[i]);
    if (i + kAhead < n) home(i + kAhead);
    if (!rec || rec->Name().empty()) continue;
    if ((size_ + 1) * 4 > wideCap_ * 3) {  // more than BeginBulk was told
      buildWide(wideCap_ * 2);
      mask = wideCap_ - 1;
    }
    const uint64_t tag = hash & kHighHalf;
    for (size_t s = hash & mask;; s = (s + 1) & mask) {
      if (wide_[s] == kWideEmpty) {
        wide_[s] = tagged(hash, entries_.size());
        append(std::move(rec));
        break;
      }
      if ((wide_[s] & kHighHalf) == tag && replaceSame(entries_[wide_[s] & 0xFFFFFFFF], rec)) break;
    }
  }
}

void RecordTable::EndBulk() {
  // The slots shrink to positions alone.
  slots_.resize(wideCap_);
  for (size_t i = 0; i < wideCap_; i++) slots_[i] = static_cast<uint32_t>(wide_[i]);
  wide_.reset();
  wideCap_ = 0;
}

void RecordTable::PutEach(const std::vector<RecordRef>& recs) {
  const size_t n = recs.size();
  const size_t want = entries_.size() + n;
  if (want > entries_.capacity()) entries_.reserve(std::max(want, 2 * entries_.capacity()));
  const size_t cap = slotsFor(size_ + n);
  if (cap > slots_.size()) rehash(cap);
  // Each record's home slot, the entries it names and their records are
  // cache misses at random places in large arrays: each is asked for a few
  // records ahead of its use, one step after the one it depends on. A
  // probe chain is mostly one or two slots long: both are fetched.
  constexpr size_t kAhead = 16;
  constexpr size_t kChain = 2;
  uint64_t hashes[kAhead];
  const size_t mask = slots_.size() - 1;
  auto home = [&](size_t i) {
    const FileRecord* r = recs[i].get();
    const uint64_t h = r ? r->Hash() : 0;
    hashes[i % kAhead] = h;
    __builtin_prefetch(&slots_[slotFor(h)]);
  };
  auto entry = [&](size_t i) {
    const size_t at = slotFor(hashes[i % kAhead]);
    for (size_t k = 0; k < kChain; k++) {
      const uint32_t slot = slots_[(at + k) & mask];
      if (slot == kEmpty) break;
      __builtin_prefetch(&entries_[slot]);
    }
  };
  auto record = [&](size_t i) {
    const size_t at = slotFor(hashes[i % kAhead]);
    for (size_t k = 0; k < kChain; k++) {
      const uint32_t slot = slots_[(at + k) & mask];
      if (slot == kEmpty) break;
      __builtin_prefetch(entries_[slot]);
    }
  };
  for (size_t i = 0; i < n && i < kAhead; i++) home(i);
  for (size_t i = 0; i < n; i++) {
    const uint64_t hash = hashes[i % kAhead];
    if (i + kAhead / 4 < n) record(i + kAhead / 4);
    if (i + kAhead / 2 < n) entry(i + kAhead / 2);
    const FileRecord* r = recs[i].get();
    if (r && !r->Name().empty()) putHashed(recs[i], hash);  // room made above
    if (i + kAhead < n) home(i + kAhead);
  }
}

void RecordTable::putHashed(RecordRef rec, uint64_t hash) {
  size_t mask = slots_.size() - 1;
  for (size_t i = slotFor(hash);; i = (i + 1) & mask) {
    if (slots_[i] == kEmpty) {
      slots_[i] = static_cast<uint32_t>(entries_.size());
      append(std::move(rec));
      return;
    }
    if (replaceSame(entries_[slots_[i]], rec)) return;
  }
}

void RecordTable::append(RecordRef rec) {
  nameBytes_ += rec->NameLowerSize();
  entries_.push_back(rec.Detach());
  size_++;
}

bool RecordTable::replaceSame(const FileRecord*& entry, RecordRef& rec) {
  // Folders are interned, so equal paths share the folder node.
  if (entry->Dir() != rec->Dir() || entry->Name() != rec->Name()) return false;
  nameBytes_ += rec->NameLowerSize();
  nameBytes_ -= entry->NameLowerSize();
  entry->Release();
  entry = rec.Detach();
  return true;
}

bool RecordTable::Erase(std::string_view path) {
  size_t i = findSlot(path, FileRecord::PathHash(path));
  if (slots_[i] == kEmpty) return false;
  drop(entries_[slots_[i]]);
  eraseSlot(i);
  // Emptied list entries cost a pointer each; drop them once they are many.
  if (dead_ > 1024 && dead_ > size_) compact();
  return true;
}

void RecordTable::drop(const FileRecord*& entry) {
  nameBytes_ -= entry->NameLowerSize();
  entry->Release();
  entry = nullptr;
  size_--;
  dead_++;
}

// Backward-shift deletion keeps every probe chain unbroken without tombstones.
void RecordTable::eraseSlot(size_t i) {
  size_t mask = slots_.size() - 1;
  slots_[i] = kEmpty;
  for (size_t j = (i + 1) & mask; slots_[j] != kEmpty; j = (j + 1) & mask) {
    size_t home = slotFor(entries_[slots_[j]]->Hash());
    // Move j into the hole at i when its home lies cyclically outside (i, j].
    bool between = (i <= j) ? (home > i && home <= j) : (home > i || home <= j);
    if (!between) {
      slots_[i] = slots_[j];
      slots_[j] = kEmpty;
      i = j;
    }
  }
}

void RecordTable::rehash(size_t slotCount) {
  if (dead_ > 0) {
    size_t w = 0;
    for (const FileRecord* r : entries_)
      if (r) entries_[w++] = r;
    entries_.resize(w);
    dead_ = 0;
  }
  slots_.assign(slotCount, kEmpty);
  size_t mask = slotCount - 1;
  for (size_t k = 0; k < entries_.size(); k++) {
    size_t i = slotFor(entries_[k]->Hash());
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(k);
  }
}

void RecordTable::compact() {
  rehash(slotsFor(size_));
  if (entries_.capacity() > 2 * entries_.size() + 1024) entries_.shrink_to_fit();
}

}  // namespace velk
