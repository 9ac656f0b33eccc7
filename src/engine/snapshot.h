// IndexSnapshot: the index's records at one moment, in table order, with the
// columns a search scans instead of chasing record pointers:
//
//   names      every record's NameLower, back to back, each followed by
//              kNameEnd, a byte no lower-cased (hence valid UTF-8) name holds;
//              a substring token is found by one pass over this buffer. It
//              starts and ends with kPad such bytes, so that 8 bytes can
//              always be loaded from any name's start or before its end.
//   nameStart  where each name begins (n + 1 entries; the last is the end)
//   folderOf   the record's folder as an index into the folder table,
//              kNoDir for none: the key of per-query, per-folder answers
//   folderNames, folderStart, folderHash
//              the folder table: each distinct folder's PathLower back to
//              back (each followed by kNameEnd) and its DirNode::Hash, in
//              order of first appearance, so a query's per-folder decisions
//              read memory in order instead of chasing folder nodes
//   meta       kFolder bit, the length of Ext (a suffix of the name) and
//              the extension's number in extIds (kNoExtId without one,
//              kOtherExt for one that has no number), so that testing an
//              entry against a few extensions reads no name
//   extIds     the snapshot's own numbering of the extensions of at most 7
//              bytes, in order of first appearance, up to kOtherExt - 1 of them
//   sizeKey, modifiedKey, createdKey
//              32-bit keys that order like the values they stand for (equal
//              keys say nothing), so that ranking by size or time rarely
//              needs the record itself. createdKey stays empty while every
//              record's created key equals its modified key (scanners
//              mostly give one time for both): read it through CreatedKeys()
//
//   records    the path table's record list, shared with the table rather
//              than copied (shared_records.h): the records it lists stay
//              alive while the snapshot does, without a reference each
//
// About 37 bytes per record besides the names, plus the folder table. Immutable once built and
// shared by every search until the index changes. Thread-safe.
//
// The path order (pathOrder: positions by PathLower, then position, and each
// position's place in that order; 8 bytes per record) is built by the search
// once broad path-sorted queries ask for it, not with the snapshot, so a
// rebuild after a change stays as cheap as the columns above. It is built once under orderMu, then read
// without a lock through its atomic pointer, and lives as long as the snapshot.
// The orders by the other sort keys (keyOrders, by SortKey; positions only, 4
// bytes per record each) are kept the same way under keyOrderMu, each once
// broad queries sorted by its key ask for it. The search has them built on a
// thread of their own that holds a reference to the snapshot
// (keyOrderStarted, by SortKey, the path order's included). matchSets remembers which positions recent
// queries matched (match_sets.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/match_sets.h"
#include "engine/record.h"
#include "engine/shared_records.h"
#include "platform/thread_annotations.h"

namespace velk {

using RecordList = std::vector<RecordRef>;

// Numbers for up to 510 distinct extensions of at most kLongest bytes, each
// given by its key: its bytes as a little-endian number, its length in the
// top byte (so no two extensions share a key). Numbers run from 1 in order
// of first appearance; 0 is no extension, kOther any extension without a
// number.
class ExtNumbers {
 public:
  static constexpr unsigned kOther = 511;
  static constexpr size_t kLongest = 7;
  static uint64_t Key(std::string_view ext) {
    uint64_t v = 0;
    std::memcpy(&v, ext.data(), ext.size());
    return v | uint64_t{ext.size()} << 56;
  }
  // The number of `key`, given now if it is new and any is left.
  unsigned Add(uint64_t key) {
    size_t slot = slotOf(key);
    if (keys_[slot] == key) return ids_[slot];
    if (count_ + 1 >= kOther) {
      full_ = true;
      return kOther;
    }
    keys_[slot] = key;
    ids_[slot] = static_cast<uint16_t>(++count_);
    return count_;
  }
  // The number of `key`, kOther when it has none.
  unsigned Find(uint64_t key) const {
    const size_t slot = slotOf(key);
    return keys_[slot] == key ? ids_[slot] : kOther;
  }
  // Whether every extension of at most kLongest bytes seen got a number:
  // then one without a number was never seen.
  bool Complete() const { return !full_; }

 private:
  static constexpr unsigned kSlotBits = 10;  // twice the numbers: probes stay short
  static constexpr size_t kSlots = size_t{1} << kSlotBits;
  // The slot holding `key`, or the empty one where it would go.
  size_t slotOf(uint64_t key) const {
    size_t slot = (key * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits);
    while (keys_[slot] != key && keys_[slot] != 0) slot = (slot + 1) & (kSlots - 1);
    return slot;
  }
  uint64_t keys_[kSlots] = {};
  uint16_t ids_[kSlots] = {};
  unsigned count_ = 0;
  bool full_ = false;
};

// Snapshot positions in a result order; `rank` (when kept) is the inverse:
// rank[order[k]] == k.
struct KeptOrder {
  std::vector<uint32_t> order;
  std::vector<uint32_t> rank;
};

struct IndexSnapshot {
  static constexpr char kNameEnd = '\xFF';
  static constexpr size_t kPad = 8;
  static constexpr uint32_t kNoDir = 0xFFFFFFFF;
  static constexpr uint16_t kFolder = 0x8000;
  static constexpr uint16_t kExtMask = 0x3F;  // kExtMask itself: ask the record
  static constexpr unsigned kExtIdShift = 6;
  static constexpr unsigned kExtIds = 512;
  static constexpr unsigned kNoExtId = 0;
  static constexpr unsigned kOtherExt = ExtNumbers::kOther;

  SharedRecords records;
  ExtNumbers extIds;
  std::string names;
  std::vector<uint32_t> nameStart;
  std::vector<uint32_t> folderOf;
  std::vector<uint16_t> meta;
  std::vector<uint32_t> sizeKey, modifiedKey, createdKey;
  std::string folderNames;
  std::vector<uint32_t> folderStart;
  std::vector<uint64_t> folderHash;

  mutable Mutex orderMu;  // serialises the building of the path order
  mutable std::atomic<const KeptOrder*> pathOrder{nullptr};
  mutable std::unique_ptr<const KeptOrder> pathOrderOwned GUARDED_BY(orderMu);
  mutable std::atomic<uint32_t> broadPathQueries{0};  // answered before the path order was kept
  static constexpr size_t kSortKeys = 6;              // SortKey's values
  mutable std::atomic<const KeptOrder*> keyOrders[kSortKeys] = {};
  mutable Mutex keyOrderMu;  // serialises the building of the other orders
  mutable std::unique_ptr<const KeptOrder> keyOrdersOwned[kSortKeys] GUARDED_BY(keyOrderMu);
  mutable std::atomic<uint32_t> broadKeyQueries[kSortKeys] = {};
  mutable std::atomic<bool> keyOrderStarted[kSortKeys] = {};  // a build aside was started
  mutable MatchSetCache matchSets;
  const std::chrono::steady_clock::time_point madeAt = std::chrono::steady_clock::now();

  size_t Size() const { return records.size(); }
  size_t FolderCount() const { return folderHash.size(); }
  std::string_view FolderLower(size_t f) const {
    return std::string_view(folderNames.data() + folderStart[f], folderStart[f + 1] - folderStart[f] - 1);
  }
  std::string_view NameLower(size_t i) const {
    return std::string_view(names.data() + nameStart[i], nameStart[i + 1] - nameStart[i] - 1);
  }
  const uint32_t* CreatedKeys() const { return createdKey.empty() ? modifiedKey.data() : createdKey.data(); }
  bool IsDir(size_t i) const { return meta[i] & kFolder; }
  size_t ExtLen(size_t i) const { return meta[i] & kExtMask; }
  static unsigned ExtIdOf(uint16_t m) { return (m >> kExtIdShift) & (kExtIds - 1); }
  std::string_view Ext(size_t i) const {
    size_t len = ExtLen(i);
    if (len == kExtMask) len = records[i]->ExtSize();
    return std::string_view(names.data() + nameStart[i + 1] - 1 - len, len);
  }
  // Order-keeping 32-bit keys.
  static uint32_t SizeKey(int64_t v) {
    if (v <= 0) return v == 0 ? 1 : 0;
    int e = 63 - __builtin_clzll(static_cast<uint64_t>(v));  // 0..62
    uint64_t u = static_cast<uint64_t>(v);
    uint32_t m = static_cast<uint32_t>((e >= 26 ? u >> (e - 26) : u << (26 - e)) & ((1u << 26) - 1));
    return (static_cast<uint32_t>(e + 1) << 26) | m;
  }
  static uint32_t TimeKey(int64_t t) {
    return t <= 0 ? 0 : t >= 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(t);
  }

  // Builds the snapshot of `records`, with `nameBytes` the sum of their
  // NameLower sizes (for exact sizing). `recycle`, when given, is a snapshot
  // nobody else refers to any more: its arrays are reused, so a rebuild
  // writes memory that is already mapped instead of faulting in fresh pages.
  static IndexSnapshot* Build(SharedRecords records, size_t nameBytes, IndexSnapshot* recycle = nullptr) {
    auto* s = new IndexSnapshot();
    if (recycle) s->takeBuffers(*recycle);
    s->records = std::move(records);
    const size_t count = s->records.size();
    // A recycled buffer a little too small is let go first: growing it would
    // double its size, and exact sizing is what this count is for.
    const size_t nameSpace = 2 * kPad + nameBytes + count;
    if (s->names.capacity() < nameSpace) std::string().swap(s->names);
    s->names.reserve(nameSpace);
    s->names.assign(kPad, kNameEnd);
    s->nameStart.resize(count + 1);
    s->folderOf.resize(count);
    s->meta.resize(count);
    s->sizeKey.resize(count);
    s->modifiedKey.resize(count);
    std::vector<uint32_t> local(DirNode::IdLimit(), kNoDir);  // DirNode id -> folder index
    for (size_t k = 0; k < count; k++) s->add(k, s->records[k], local);
    s->nameStart[count] = static_cast<uint32_t>(s->names.size());
    s->names.append(kPad, kNameEnd);
    if (s->createdKey.empty()) std::vector<uint32_t>().swap(s->createdKey);  // a recycled buffer unused
    s->folderStart.push_back(static_cast<uint32_t>(s->folderNames.size()));
    return s;
  }

 private:
  void takeBuffers(IndexSnapshot& o) {
    auto take = [](auto& mine, auto& theirs) {
      theirs.clear();
      mine.swap(theirs);
    };
    take(names, o.names);
    take(nameStart, o.nameStart);
    take(folderOf, o.folderOf);
    take(meta, o.meta);
    take(sizeKey, o.sizeKey);
    take(modifiedKey, o.modifiedKey);
    take(createdKey, o.createdKey);
    take(folderNames, o.folderNames);
    take(folderStart, o.folderStart);
    take(folderHash, o.folderHash);
  }

  void add(size_t k, const FileRecord* r, std::vector<uint32_t>& local) {
    nameStart[k] = static_cast<uint32_t>(names.size());
    r->AppendNameLower(names);
    const size_t ext = r->ExtSize();
    unsigned id = kNoExtId;
    if (ext > ExtNumbers::kLongest) {
      id = kOtherExt;
    } else if (ext > 0) {
      uint64_t tail;  // the names buffer starts with kPad bytes, so 8 can be read
      std::memcpy(&tail, names.data() + names.size() - 8, 8);
      id = extIds.Add(tail >> (8 * (8 - ext)) | uint64_t{ext} << 56);
    }
    names.push_back(kNameEnd);
    uint32_t f = kNoDir;
    if (const uint32_t dirId = r->DirId(); dirId != FileRecord::kNoDirId) {
      if (dirId >= local.size()) local.resize(dirId + 1, kNoDir);
      f = local[dirId];
      if (f == kNoDir) {
        f = local[dirId] = static_cast<uint32_t>(folderHash.size());
        const DirNode* d = r->Dir();  // looked up once per folder
        folderStart.push_back(static_cast<uint32_t>(folderNames.size()));
        d->AppendPathLower(folderNames);
        folderNames.push_back(kNameEnd);
        folderHash.push_back(d->Hash());
      }
    }
    folderOf[k] = f;
    meta[k] = static_cast<uint16_t>((r->IsDir() ? kFolder : 0) | id << kExtIdShift |
                                    (ext < kExtMask ? ext : kExtMask));
    sizeKey[k] = SizeKey(r->Size());
    modifiedKey[k] = TimeKey(r->ModifiedAt());
    const uint32_t created = TimeKey(r->CreatedAt());
    if (createdKey.empty() && created != modifiedKey[k]) {
      createdKey.resize(modifiedKey.size());
      std::memcpy(createdKey.data(), modifiedKey.data(), k * sizeof(uint32_t));
    }
    if (!createdKey.empty()) createdKey[k] = created;
  }
};

}  // namespace velk
