#include "engine/record_table.h"

#include <utility>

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

void RecordTable::PutAll(std::vector<RecordRef>& recs) {
  Reserve(size_ + recs.size());
  // Each record's home slot, the entry it names and that entry's record are
  // cache misses at random places in large arrays: each is asked for a few
  // records ahead of its use, one step after the one it depends on.
  constexpr size_t kAhead = 16;
  uint64_t hashes[kAhead];
  const size_t n = recs.size();
  auto home = [&](size_t i) {
    const FileRecord* r = recs[i].get();
    uint64_t h = r ? r->Hash() : 0;
    hashes[i % kAhead] = h;
    __builtin_prefetch(&slots_[slotFor(h)]);
  };
  auto entry = [&](size_t i) {
    uint32_t slot = slots_[slotFor(hashes[i % kAhead])];
    if (slot != kEmpty) __builtin_prefetch(&entries_[slot]);
  };
  auto record = [&](size_t i) {
    uint32_t slot = slots_[slotFor(hashes[i % kAhead])];
    if (slot != kEmpty) __builtin_prefetch(entries_[slot]);
  };
  for (size_t i = 0; i < n && i < kAhead; i++) home(i);
  for (size_t i = 0; i < n; i++) {
    const uint64_t hash = hashes[i % kAhead];
    if (i + kAhead / 4 < n) record(i + kAhead / 4);
    if (i + kAhead / 2 < n) entry(i + kAhead / 2);
    RecordRef rec = std::move(recs[i]);
    if (rec && !rec->Name().empty()) putHashed(std::move(rec), hash);  // Reserve made room
    if (i + kAhead < n) home(i + kAhead);
  }
}

void RecordTable::putHashed(RecordRef rec, uint64_t hash) {
  size_t mask = slots_.size() - 1;
  for (size_t i = slotFor(hash);; i = (i + 1) & mask) {
    if (slots_[i] == kEmpty) {
      slots_[i] = static_cast<uint32_t>(entries_.size());
      nameBytes_ += rec->NameLowerSize();
      entries_.push_back(rec.Detach());
      size_++;
      return;
    }
    const FileRecord*& entry = entries_[slots_[i]];
    // Folders are interned, so equal paths share the folder node.
    if (entry->Dir() == rec->Dir() && entry->Name() == rec->Name()) {
      nameBytes_ += rec->NameLowerSize();
      nameBytes_ -= entry->NameLowerSize();
      entry->Release();
      entry = rec.Detach();
      return;
    }
  }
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
