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

RecordTable::RecordTable(size_t expected) : block_(new RecordBlock), slots_(slotsFor(expected), kEmpty) {
  block_->list.reserve(expected);
}

RecordTable::~RecordTable() {
  if (!block_) return;
  pruneRetired();
  if (retired_) retired_->dropped.reserve(retired_->dropped.size() + size_);
  for (const FileRecord* r : entries()) {
    if (!r) continue;
    if (retired_) {
      retired_->dropped.push_back(r);
    } else {
      r->Release();
    }
  }
}

RecordTable::RecordTable(RecordTable&& o) noexcept
    : block_(std::exchange(o.block_, RefPtr<RecordBlock>(new RecordBlock))),
      retired_(std::move(o.retired_)),
      slots_(std::move(o.slots_)),
      size_(std::exchange(o.size_, 0)),
      dead_(std::exchange(o.dead_, 0)),
      nameBytes_(std::exchange(o.nameBytes_, 0)) {
  o.slots_.assign(16, kEmpty);
}

RecordTable& RecordTable::operator=(RecordTable&& o) noexcept {
  if (this != &o) {
    RecordTable old(std::move(*this));
    block_ = std::exchange(o.block_, RefPtr<RecordBlock>(new RecordBlock));
    retired_ = std::move(o.retired_);
    slots_ = std::move(o.slots_);
    size_ = std::exchange(o.size_, 0);
    dead_ = std::exchange(o.dead_, 0);
    nameBytes_ = std::exchange(o.nameBytes_, 0);
    o.slots_.assign(16, kEmpty);
  }
  return *this;
}

std::vector<const FileRecord*>& RecordTable::ownEntries() {
  if (block_->HeldElsewhere()) {
    // A snapshot reads this block: the table goes on with a copy.
    RefPtr<RecordBlock> copy(new RecordBlock);
    copy->list.reserve(block_->list.capacity());
    // Fresh pages, all written at once: large ones fault in far fewer times.
    memory::PreferLargePages(copy->list.data(), copy->list.capacity() * sizeof(copy->list[0]));
    copy->list.assign(block_->list.begin(), block_->list.end());
    block_ = std::move(copy);
  } else if (block_->retired) {
    block_->retired = nullptr;  // every snapshot of it is gone: it is the table's alone again
  }
  return block_->list;
}

void RecordTable::pruneRetired() {
  if (retired_ && !retired_->HeldElsewhere()) retired_ = nullptr;
}

void RecordTable::retire(const FileRecord* rec) {
  pruneRetired();
  if (retired_) {
    retired_->dropped.push_back(rec);
  } else {
    rec->Release();
  }
}

SharedRecords RecordTable::Share() {
  if (dead_ > 0) squeeze();
  RecordBlock* frozen = block_.get();
  if (!frozen->retired) {
    RefPtr<RetiredRecords> node(new RetiredRecords);
    // An older frozen block still alive may list what this one lists: it
    // keeps the new node, where later drops go, alive too.
    pruneRetired();
    if (retired_) retired_->next = RefPtr<const RetiredRecords>(node.get());
    retired_ = node;
    frozen->retired = RefPtr<const RetiredRecords>(node.get());
  }
  return SharedRecords(RefPtr<const RecordBlock>(frozen));
}

// Drops the emptied entries without rehashing: each slot's position moves
// down by the emptied entries before it.
void RecordTable::squeeze() {
  std::vector<const FileRecord*>& entries = ownEntries();
  size_t first = 0;
  while (entries[first]) first++;
  std::vector<uint32_t> moved(entries.size() - first);  // position - first -> new position
  size_t w = first;
  for (size_t k = first; k < entries.size(); k++) {
    moved[k - first] = static_cast<uint32_t>(w);
    if (entries[k]) entries[w++] = entries[k];
  }
  entries.resize(w);
  for (uint32_t& slot : slots_)
    if (slot != kEmpty && slot >= first) slot = moved[slot - first];
  dead_ = 0;
}

size_t RecordTable::findSlot(std::string_view path, uint64_t hash) const {
  size_t mask = slots_.size() - 1;
  size_t i = slotFor(hash);
  for (; slots_[i] != kEmpty; i = (i + 1) & mask)
    if (entries()[slots_[i]]->PathEquals(path)) return i;
  return i;
}

void RecordTable::Reserve(size_t expected) {
  if (expected > entries().capacity()) ownEntries().reserve(expected);
  size_t cap = slotsFor(expected);
  if (cap > slots_.size()) rehash(cap);
}

const FileRecord* RecordTable::Find(std::string_view path) const {
  size_t i = findSlot(path, FileRecord::PathHash(path));
  return slots_[i] == kEmpty ? nullptr : entries()[slots_[i]];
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
  ownEntries().reserve(size_ + more);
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
  const std::vector<const FileRecord*>& entries = this->entries();
  for (size_t k = 0; k < entries.size(); k++) {
    const uint64_t hash = entries[k]->Hash();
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
  std::vector<const FileRecord*>& entries = ownEntries();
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
        wide_[s] = tagged(hash, entries.size());
        append(std::move(rec));
        break;
      }
      if ((wide_[s] & kHighHalf) == tag && replaceSame(entries[wide_[s] & 0xFFFFFFFF], rec)) break;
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
  std::vector<const FileRecord*>& entries = ownEntries();
  const size_t want = entries.size() + n;
  if (want > entries.capacity()) entries.reserve(std::max(want, 2 * entries.capacity()));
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
      __builtin_prefetch(&entries[slot]);
    }
  };
  auto record = [&](size_t i) {
    const size_t at = slotFor(hashes[i % kAhead]);
    for (size_t k = 0; k < kChain; k++) {
      const uint32_t slot = slots_[(at + k) & mask];
      if (slot == kEmpty) break;
      __builtin_prefetch(entries[slot]);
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
  std::vector<const FileRecord*>& entries = ownEntries();  // a record is added or replaced
  size_t mask = slots_.size() - 1;
  for (size_t i = slotFor(hash);; i = (i + 1) & mask) {
    if (slots_[i] == kEmpty) {
      slots_[i] = static_cast<uint32_t>(entries.size());
      append(std::move(rec));
      return;
    }
    if (replaceSame(entries[slots_[i]], rec)) return;
  }
}

void RecordTable::append(RecordRef rec) {
  nameBytes_ += rec->NameLowerSize();
  ownEntries().push_back(rec.Detach());
  size_++;
}

bool RecordTable::replaceSame(const FileRecord*& entry, RecordRef& rec) {
  // Folders are interned, so equal paths share the folder node.
  if (entry->Dir() != rec->Dir() || entry->Name() != rec->Name()) return false;
  nameBytes_ += rec->NameLowerSize();
  nameBytes_ -= entry->NameLowerSize();
  retire(entry);
  entry = rec.Detach();
  return true;
}

bool RecordTable::Erase(std::string_view path) {
  size_t i = findSlot(path, FileRecord::PathHash(path));
  if (slots_[i] == kEmpty) return false;
  drop(ownEntries()[slots_[i]]);
  eraseSlot(i);
  // Emptied list entries cost a pointer each; drop them once they are many.
  if (dead_ > 1024 && dead_ > size_) compact();
  return true;
}

void RecordTable::drop(const FileRecord*& entry) {
  nameBytes_ -= entry->NameLowerSize();
  retire(entry);
  entry = nullptr;
  size_--;
  dead_++;
}

// Backward-shift deletion keeps every probe chain unbroken without tombstones.
void RecordTable::eraseSlot(size_t i) {
  size_t mask = slots_.size() - 1;
  slots_[i] = kEmpty;
  for (size_t j = (i + 1) & mask; slots_[j] != kEmpty; j = (j + 1) & mask) {
    size_t home = slotFor(entries()[slots_[j]]->Hash());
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
    std::vector<const FileRecord*>& entries = ownEntries();
    size_t w = 0;
    for (const FileRecord* r : entries)
      if (r) entries[w++] = r;
    entries.resize(w);
    dead_ = 0;
  }
  const std::vector<const FileRecord*>& entries = this->entries();
  slots_.assign(slotCount, kEmpty);
  size_t mask = slotCount - 1;
  for (size_t k = 0; k < entries.size(); k++) {
    size_t i = slotFor(entries[k]->Hash());
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(k);
  }
}

void RecordTable::compact() {
  rehash(slotsFor(size_));
  if (entries().capacity() > 2 * entries().size() + 1024) ownEntries().shrink_to_fit();
}

}  // namespace velk
