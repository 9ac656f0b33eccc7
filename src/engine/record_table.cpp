#include "engine/record_table.h"

#include <utility>

namespace velk {
namespace {
size_t capacityFor(size_t expected) {
  size_t cap = 16;
  while (cap * 3 / 4 < expected) cap <<= 1;
  return cap;
}
}  // namespace

RecordTable::RecordTable(size_t expected) : slots_(capacityFor(expected), nullptr) {}

RecordTable::~RecordTable() {
  for (const FileRecord* r : slots_)
    if (r) r->Release();
}

RecordTable::RecordTable(RecordTable&& o) noexcept
    : slots_(std::move(o.slots_)), size_(std::exchange(o.size_, 0)) {
  o.slots_.assign(16, nullptr);
}

RecordTable& RecordTable::operator=(RecordTable&& o) noexcept {
  if (this != &o) {
    RecordTable old(std::move(*this));
    slots_ = std::move(o.slots_);
    size_ = std::exchange(o.size_, 0);
    o.slots_.assign(16, nullptr);
  }
  return *this;
}

const FileRecord* RecordTable::Find(std::string_view path) const {
  size_t mask = slots_.size() - 1;
  for (size_t i = slotFor(FileRecord::PathHash(path));; i = (i + 1) & mask) {
    const FileRecord* r = slots_[i];
    if (!r) return nullptr;
    if (r->PathEquals(path)) return r;
  }
}

void RecordTable::Put(RecordRef rec) {
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  size_t mask = slots_.size() - 1;
  for (size_t i = slotFor(rec->Hash());; i = (i + 1) & mask) {
    const FileRecord*& slot = slots_[i];
    if (!slot) {
      slot = rec.Detach();
      size_++;
      return;
    }
    // Folders are interned, so equal paths share the folder node.
    if (slot->Dir() == rec->Dir() && slot->Name() == rec->Name()) {
      slot->Release();
      slot = rec.Detach();
      return;
    }
  }
}

bool RecordTable::Erase(std::string_view path) {
  size_t mask = slots_.size() - 1;
  for (size_t i = slotFor(FileRecord::PathHash(path));; i = (i + 1) & mask) {
    const FileRecord* r = slots_[i];
    if (!r) return false;
    if (r->PathEquals(path)) {
      eraseAt(i);
      return true;
    }
  }
}

void RecordTable::eraseRecord(const FileRecord* r) {
  size_t mask = slots_.size() - 1;
  for (size_t i = slotFor(r->Hash());; i = (i + 1) & mask) {
    if (!slots_[i]) return;
    if (slots_[i] == r) {
      eraseAt(i);
      return;
    }
  }
}

// Backward-shift deletion keeps every probe chain unbroken without tombstones.
void RecordTable::eraseAt(size_t i) {
  size_t mask = slots_.size() - 1;
  slots_[i]->Release();
  slots_[i] = nullptr;
  size_--;
  for (size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask) {
    size_t home = slotFor(slots_[j]->Hash());
    // Move j into the hole at i when its home lies cyclically outside (i, j].
    bool between = (i <= j) ? (home > i && home <= j) : (home > i || home <= j);
    if (!between) {
      slots_[i] = slots_[j];
      slots_[j] = nullptr;
      i = j;
    }
  }
}

void RecordTable::Reserve(size_t expected) {
  size_t cap = capacityFor(expected);
  if (cap > slots_.size()) rehash(cap);
}

void RecordTable::rehash(size_t slotCount) {
  std::vector<const FileRecord*> old(slotCount, nullptr);
  old.swap(slots_);
  size_t mask = slots_.size() - 1;
  for (const FileRecord* r : old) {
    if (!r) continue;
    size_t i = slotFor(r->Hash());
    while (slots_[i]) i = (i + 1) & mask;
    slots_[i] = r;
  }
}

}  // namespace velk
