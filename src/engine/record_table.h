// RecordTable: the index's map from path to record. Records sit in a dense
// list in the order they were first added (a replacement keeps its place),
// and an open-addressing hash index of list positions (tagged with a few
// bits of each entry's hash) finds them by each record's own Path(); the key
// is never stored separately. Iteration follows the list, so a snapshot
// keeps a scan's order: a folder's entries together, close in memory, which
// is what makes per-folder caching and scans of the snapshot cheap.
//
// The list is a RecordBlock (shared_records.h) that Share() hands to a
// snapshot as it is; the table copies it before changing it while a
// snapshot holds it, and records it drops meanwhile are released only once
// no such snapshot can list them (the lifetime rule is in shared_records.h).
// Not thread-safe: the Index's lock guards the table; what Share() returns
// may be read anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/record.h"
#include "engine/shared_records.h"

namespace velk {

class RecordTable {
 public:
  explicit RecordTable(size_t expected = 0);
  ~RecordTable();
  RecordTable(const RecordTable&) = delete;
  RecordTable& operator=(const RecordTable&) = delete;
  RecordTable(RecordTable&& o) noexcept;
  RecordTable& operator=(RecordTable&& o) noexcept;

  size_t Size() const { return size_; }
  // Makes room for `expected` records in all, so that adding up to that
  // many rehashes at most once, now.
  void Reserve(size_t expected);
  // Bytes of the table's own arrays (records not included), for memory
  // figures: those in use, and the room reserved beyond them, which is
  // mapped in only once written.
  struct Bytes {
    size_t used, reserved;
  };
  Bytes MemoryBytes() const {
    const auto& list = entries();
    return {list.size() * sizeof(list[0]) + slots_.size() * sizeof(slots_[0]),
            (list.capacity() - list.size()) * sizeof(list[0]) +
                (slots_.capacity() - slots_.size()) * sizeof(slots_[0])};
  }
  // Total bytes of the live records' NameLower() forms.
  size_t NameLowerBytes() const { return nameBytes_; }
  // The record stored under exactly `path`, or null.
  const FileRecord* Find(std::string_view path) const;
  // Stores rec under its Path(), replacing (and releasing) any record there.
  void Put(RecordRef rec);
  // Put() of each non-null record of `recs` with a non-empty name, in order,
  // taking their references: BeginBulk(recs.size()), PutBulk(recs), EndBulk().
  void PutAll(std::vector<RecordRef>& recs);
  // A bulk load in parts: BeginBulk makes room for about `more` records
  // besides those stored, each PutBulk stores records as PutAll does, and
  // EndBulk ends the run. Meanwhile the hash slots are kept aside (8 bytes
  // each, released by EndBulk) with the high half of each hash beside the
  // tagged position, so a probe compares stored records only when their
  // hashes agree; home slots are fetched ahead of their use. Between
  // BeginBulk and EndBulk nothing else may be called on the table.
  void BeginBulk(size_t more);
  void PutBulk(std::vector<RecordRef>& recs);
  void EndBulk();
  // Put() of each non-null record of `recs` with a non-empty name, in order,
  // for records the caller keeps (each stored one gains a reference), batch
  // after batch as a scan adds them: the list grows geometrically, and home
  // slots and the records they name are fetched ahead of their use.
  void PutEach(const std::vector<RecordRef>& recs);
  // Removes the record stored under exactly `path`; false if none.
  bool Erase(std::string_view path);
  // Removes every record for which pred(record) is true.
  template <typename Pred>
  void EraseIf(Pred pred) {
    // The list is copied (when a snapshot shares it) only once a record goes.
    std::vector<ListedRecord>* own = nullptr;
    for (size_t i = 0; i < entries().size(); i++) {
      const FileRecord* r = entries()[i];
      if (!r || !pred(r)) continue;
      if (!own) own = &ownEntries();
      drop((*own)[i]);
    }
    if (own) compact();
  }
  // Visits every record in list order (the table's iteration order).
  template <typename Fn>
  void ForEach(Fn fn) const {
    for (const FileRecord* r : entries())
      if (r) fn(r);
  }
  // The records in list order, for a snapshot: the table's own list (its
  // emptied entries squeezed out first), frozen from now on; the table's
  // next change copies the list first.
  SharedRecords Share();

 private:
  // A slot holds an entry's list position in its low posBits_ bits and,
  // above them, as many low bits of the entry's hash as are left: a probe
  // reads the record of an occupied slot only when that tag agrees. An
  // entry's home slot comes from the hash's high half, any slot count.
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;
  static size_t homeIn(uint64_t hash, size_t count) {
    return static_cast<size_t>(((hash >> 32) * count) >> 32);
  }
  static size_t next(size_t i, size_t count) { return i + 1 == count ? 0 : i + 1; }
  size_t home(uint64_t hash) const { return homeIn(hash, slots_.size()); }
  uint32_t posMask() const { return posBits_ >= 32 ? kEmpty : (uint32_t{1} << posBits_) - 1; }
  uint32_t tagOf(uint64_t hash) const { return posBits_ >= 32 ? 0 : static_cast<uint32_t>(hash) << posBits_; }
  uint32_t slotValue(uint64_t hash, size_t pos) const { return tagOf(hash) | static_cast<uint32_t>(pos); }
  size_t posOf(uint32_t slot) const { return slot & posMask(); }
  bool tagAgrees(uint32_t slot, uint64_t hash) const { return ((slot ^ tagOf(hash)) & ~posMask()) == 0; }
  // A bulk run's slot: the kept slot under the high half of the hash.
  uint64_t wideValue(uint64_t hash, size_t pos) const {
    return (hash & ~uint64_t{0xFFFFFFFF}) | slotValue(hash, pos);
  }
  void resetSlots(size_t count);      // `count` empty slots, posBits_ to match
  void setPosBits(size_t slotCount);  // room for the positions `slotCount` slots may need
  // Slot holding the entry of `path`, or the empty slot ending its chain.
  size_t findSlot(std::string_view path, uint64_t hash) const;
  void putHashed(RecordRef rec, uint64_t hash);  // Put() with rec->Hash() known, room made
  void append(RecordRef rec);                    // a new entry, its slot already set
  // Replaces `entry` by `rec` when both have the same path.
  bool replaceSame(ListedRecord& entry, RecordRef& rec);
  void drop(ListedRecord& entry);  // retires and empties a list entry
  // Lets go of the table's reference to `rec` (see the lifetime rule).
  void retire(const FileRecord* rec);
  // Drops the newest frozen block's node when nothing else holds it.
  void pruneRetired();
  const std::vector<ListedRecord>& entries() const { return block_->list; }
  // The list for writing: copied first while a snapshot holds it.
  std::vector<ListedRecord>& ownEntries();
  void eraseSlot(size_t i);
  void rehash(size_t slotCount);
  void compact();              // drops emptied list entries and rebuilds the index
  void squeeze();              // drops emptied list entries, keeping the index
  void buildWide(size_t cap);  // the bulk run's slots, from the stored entries

  RefPtr<RecordBlock> block_;  // never null; each non-null entry owns one reference
  // The node of the newest frozen block, while it may be needed.
  RefPtr<RetiredRecords> retired_;
  std::vector<uint32_t> slots_;  // tagged positions in the list, or kEmpty
  unsigned posBits_ = 32;        // bits of a slot that hold the position
  size_t size_ = 0;
  size_t dead_ = 0;  // emptied list entries not yet compacted away
  size_t nameBytes_ = 0;
  std::unique_ptr<uint64_t[]> wide_;  // during a bulk run: wideValue(), all ones if empty
  size_t wideCap_ = 0;
};

}  // namespace velk
