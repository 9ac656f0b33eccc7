#include "engine/record_table.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/memory.h"

namespace velk {
namespace {
// Slots at most four fifths full: a probe passing an occupied slot reads no
// record unless its tag agrees, so chains may run longer than when every
// step meant a cache miss. Room made for a known count leaves them at most
// seven tenths full, so that the first changes after a load or a scan do
// not double the slots at once.
size_t slotsFor(size_t expected) { return std::max<size_t>(16, expected / 7 * 10 + 10); }
bool overFull(size_t size, size_t slots) { return size * 5 > slots * 4; }
// Growing by half keeps a growing table's slots better used than doubling,
// for a few more rehashes (each reads the entries in list order).
size_t grown(size_t slots) { return slots + slots / 2; }
}  // namespace

RecordTable::RecordTable(size_t expected) : block_(new RecordBlock) {
  resetSlots(slotsFor(expected));
  block_->list.reserve(expected);
}

void RecordTable::resetSlots(size_t count) {
  slots_.assign(count, kEmpty);
  setPosBits(count);
}

void RecordTable::setPosBits(size_t slotCount) {
  // Positions stay below the all-ones value, so that no slot reads as
  // kEmpty; room for twice the slots, as the list may hold emptied entries
  // too (append() rehashes should it outgrow that anyway).
  const size_t room = std::max(2 * slotCount, entries().size() + 2);
  posBits_ = 1;
  while (posBits_ < 32 && (size_t{1} << posBits_) < room) posBits_++;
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
      posBits_(o.posBits_),
      size_(std::exchange(o.size_, 0)),
      dead_(std::exchange(o.dead_, 0)),
      nameBytes_(std::exchange(o.nameBytes_, 0)) {
  o.resetSlots(16);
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
    posBits_ = o.posBits_;
    o.resetSlots(16);
  }
  return *this;
}

std::vector<ListedRecord>& RecordTable::ownEntries() {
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
  std::vector<ListedRecord>& entries = ownEntries();
  size_t first = 0;
  while (entries[first]) first++;
  std::vector<uint32_t> moved(entries.size() - first);  // position - first -> new position
  size_t w = first;
  for (size_t k = first; k < entries.size(); k++) {
    moved[k - first] = static_cast<uint32_t>(w);
    if (entries[k]) entries[w++] = entries[k];
  }
  entries.resize(w);
  const uint32_t mask = posMask();
  for (uint32_t& slot : slots_)
    if (slot != kEmpty && (slot & mask) >= first) slot = (slot & ~mask) | moved[(slot & mask) - first];
  dead_ = 0;
}

size_t RecordTable::findSlot(std::string_view path, uint64_t hash) const {
  const size_t count = slots_.size();
  size_t i = home(hash);
  for (; slots_[i] != kEmpty; i = next(i, count))
    if (tagAgrees(slots_[i], hash) && entries()[posOf(slots_[i])]->PathEquals(path)) return i;
  return i;
}

void RecordTable::Reserve(size_t expected) {
  if (expected > entries().capacity()) ownEntries().reserve(expected);
  size_t cap = slotsFor(expected);
  if (cap > slots_.size()) rehash(cap);
}

const FileRecord* RecordTable::Find(std::string_view path) const {
  size_t i = findSlot(path, FileRecord::PathHash(path));
  return slots_[i] == kEmpty ? nullptr : entries()[posOf(slots_[i])];
}

void RecordTable::Put(RecordRef rec) {
  if (overFull(size_ + 1, slots_.size())) rehash(grown(slots_.size()));
  const uint64_t hash = rec->Hash();
  putHashed(std::move(rec), hash);
}

namespace {
constexpr uint64_t kWideEmpty = ~uint64_t{0};
}  // namespace

void RecordTable::PutAll(std::vector<RecordRef>& recs) {
  BeginBulk(recs.size());
  PutBulk(recs);
  EndBulk();
}

void RecordTable::BeginBulk(size_t more) {
  if (dead_ > 0) compact();
  buildWide(std::max(slots_.size(), slotsFor(size_ + more)));
  std::vector<ListedRecord>& entries = ownEntries();
  entries.reserve(size_ + more);
  // Only the room this run is to fill: the list may have more to spare.
  memory::Prefault(entries.data() + entries.size(), more * sizeof(entries[0]));
}

// The hash slots aside: each holds the slot the table will keep (position
// and tag) under the high half of the entry's hash, so that a probe passing
// an occupied slot nearly never reads a record: only equal halves and tags
// (nearly always the same path) are compared.
void RecordTable::buildWide(size_t cap) {
  wide_.reset(new uint64_t[cap]);
  wideCap_ = cap;
  setPosBits(cap);
  memory::PreferLargePages(wide_.get(), cap * sizeof(uint64_t));
  memory::Prefault(wide_.get(), cap * sizeof(uint64_t));
  std::fill_n(wide_.get(), cap, kWideEmpty);
  const std::vector<ListedRecord>& entries = this->entries();
  for (size_t k = 0; k < entries.size(); k++) {
    const uint64_t hash = entries[k]->Hash();
    size_t i = homeIn(hash, cap);
    while (wide_[i] != kWideEmpty) i = next(i, cap);
    wide_[i] = wideValue(hash, k);
  }
}

void RecordTable::PutBulk(std::vector<RecordRef>& recs) {
  // A record's home slot is a cache miss at a random place: it is asked
  // for a few records ahead of its use.
  constexpr size_t kAhead = 16;
  uint64_t hashes[kAhead];
  const size_t n = recs.size();
  std::vector<ListedRecord>& entries = ownEntries();
  auto ahead = [&](size_t i) {
    const FileRecord* r = recs[i].get();
    const uint64_t h = r ? r->Hash() : 0;
    hashes[i % kAhead] = h;
    __builtin_prefetch(&wide_[homeIn(h, wideCap_)]);
  };
  for (size_t i = 0; i < n && i < kAhead; i++) ahead(i);
  for (size_t i = 0; i < n; i++) {
    const uint64_t hash = hashes[i % kAhead];
    RecordRef rec = std::move(recs[i]);
    if (i + kAhead < n) ahead(i + kAhead);
    if (!rec || rec->Name().empty()) continue;
    if (overFull(size_ + 1, wideCap_)) buildWide(grown(wideCap_));  // more than BeginBulk was told
    const uint64_t key = wideValue(hash, 0), keyBits = ~uint64_t{posMask()};
    for (size_t s = homeIn(hash, wideCap_);; s = next(s, wideCap_)) {
      if (wide_[s] == kWideEmpty) {
        wide_[s] = wideValue(hash, entries.size());
        append(std::move(rec));
        break;
      }
      if (((wide_[s] ^ key) & keyBits) == 0 && replaceSame(entries[wide_[s] & posMask()], rec)) break;
    }
  }
}

void RecordTable::EndBulk() {
  // The slots shrink to what the table keeps: positions with their tags.
  std::vector<uint32_t>().swap(slots_);
  slots_.reserve(wideCap_);
  memory::Prefault(slots_.data(), wideCap_ * sizeof(uint32_t));
  slots_.resize(wideCap_);
  for (size_t i = 0; i < wideCap_; i++) slots_[i] = static_cast<uint32_t>(wide_[i]);
  wide_.reset();
  wideCap_ = 0;
}

void RecordTable::PutEach(const std::vector<RecordRef>& recs) {
  const size_t n = recs.size();
  std::vector<ListedRecord>& entries = ownEntries();
  const size_t want = entries.size() + n;
  if (want > entries.capacity()) entries.reserve(std::max(want, 2 * entries.capacity()));
  if (overFull(size_ + n, slots_.size())) rehash(std::max(slotsFor(size_ + n), grown(slots_.size())));
  // Each record's home slot, the entries it names and their records are
  // cache misses at random places in large arrays: each is asked for a few
  // records ahead of its use, one step after the one it depends on. A
  // probe chain is mostly one or two slots long: both are fetched.
  constexpr size_t kAhead = 16;
  constexpr size_t kChain = 2;
  uint64_t hashes[kAhead];
  const size_t count = slots_.size();
  auto ahead = [&](size_t i) {
    const FileRecord* r = recs[i].get();
    const uint64_t h = r ? r->Hash() : 0;
    hashes[i % kAhead] = h;
    __builtin_prefetch(&slots_[home(h)]);
  };
  // Only entries whose tags agree are read, nearly always the same path.
  auto entry = [&](size_t i) {
    const uint64_t h = hashes[i % kAhead];
    for (size_t k = 0, at = home(h); k < kChain; k++, at = next(at, count)) {
      const uint32_t slot = slots_[at];
      if (slot == kEmpty) break;
      if (tagAgrees(slot, h)) __builtin_prefetch(&entries[posOf(slot)]);
    }
  };
  auto record = [&](size_t i) {
    const uint64_t h = hashes[i % kAhead];
    for (size_t k = 0, at = home(h); k < kChain; k++, at = next(at, count)) {
      const uint32_t slot = slots_[at];
      if (slot == kEmpty) break;
      if (tagAgrees(slot, h)) __builtin_prefetch(entries[posOf(slot)]);
    }
  };
  for (size_t i = 0; i < n && i < kAhead; i++) ahead(i);
  for (size_t i = 0; i < n; i++) {
    const uint64_t hash = hashes[i % kAhead];
    if (i + kAhead / 4 < n) record(i + kAhead / 4);
    if (i + kAhead / 2 < n) entry(i + kAhead / 2);
    const FileRecord* r = recs[i].get();
    if (r && !r->Name().empty()) putHashed(recs[i], hash);  // room made above
    if (i + kAhead < n) ahead(i + kAhead);
  }
}

void RecordTable::putHashed(RecordRef rec, uint64_t hash) {
  std::vector<ListedRecord>& entries = ownEntries();           // a record is added or replaced
  if (entries.size() + 1 >= posMask()) rehash(slots_.size());  // emptied entries used up the positions
  const size_t count = slots_.size();
  for (size_t i = home(hash);; i = next(i, count)) {
    if (slots_[i] == kEmpty) {
      slots_[i] = slotValue(hash, entries.size());
      append(std::move(rec));
      return;
    }
    if (tagAgrees(slots_[i], hash) && replaceSame(entries[posOf(slots_[i])], rec)) return;
  }
}

void RecordTable::append(RecordRef rec) {
  nameBytes_ += rec->NameLowerSize();
  ownEntries().push_back(rec.Detach());
  size_++;
}

bool RecordTable::replaceSame(ListedRecord& entry, RecordRef& rec) {
  // Folders are interned, so equal paths share the folder node.
  if (entry->DirId() != rec->DirId() || entry->Name() != rec->Name()) return false;
  nameBytes_ += rec->NameLowerSize();
  nameBytes_ -= entry->NameLowerSize();
  retire(entry);
  entry = rec.Detach();
  return true;
}

bool RecordTable::Erase(std::string_view path) {
  size_t i = findSlot(path, FileRecord::PathHash(path));
  if (slots_[i] == kEmpty) return false;
  drop(ownEntries()[posOf(slots_[i])]);
  eraseSlot(i);
  // Emptied list entries cost 4 bytes each; drop them once they are many.
  if (dead_ > 1024 && dead_ > size_) compact();
  return true;
}

void RecordTable::drop(ListedRecord& entry) {
  nameBytes_ -= entry->NameLowerSize();
  retire(entry);
  entry = nullptr;
  size_--;
  dead_++;
}

// Backward-shift deletion keeps every probe chain unbroken without tombstones.
void RecordTable::eraseSlot(size_t i) {
  const size_t count = slots_.size();
  slots_[i] = kEmpty;
  for (size_t j = next(i, count); slots_[j] != kEmpty; j = next(j, count)) {
    size_t home = this->home(entries()[posOf(slots_[j])]->Hash());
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
    std::vector<ListedRecord>& entries = ownEntries();
    size_t w = 0;
    for (const FileRecord* r : entries)
      if (r) entries[w++] = r;
    entries.resize(w);
    dead_ = 0;
  }
  const std::vector<ListedRecord>& entries = this->entries();
  resetSlots(slotCount);
  for (size_t k = 0; k < entries.size(); k++) {
    const uint64_t hash = entries[k]->Hash();
    size_t i = home(hash);
    while (slots_[i] != kEmpty) i = next(i, slotCount);
    slots_[i] = slotValue(hash, k);
  }
}

void RecordTable::compact() {
  rehash(slotsFor(size_));
  if (entries().capacity() > 2 * entries().size() + 1024) ownEntries().shrink_to_fit();
}

}  // namespace velk
