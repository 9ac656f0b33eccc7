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
//   folderNames, folderSpan
//              the folder table: each distinct folder's PathLower, as a
//              span of folderNames, in order of first appearance, so a
//              query's per-folder decisions read texts instead of chasing
//              folder nodes. A folder with another of
//              the table's folders below it keeps no text of its own: its
//              span is the start of that one's (lower forms are made per
//              element, so a folder's PathLower begins every PathLower
//              below it). Only folders with none below are written out.
//   meta       kFolder bit, the length of Ext (a suffix of the name) and
//              the extension's number in extIds (kNoExtId without one,
//              kOtherExt for one that has no number), so that testing an
//              entry against a few extensions reads no name
//   extIds     the snapshot's own numbering of the extensions of at most 7
//              bytes, in order of first appearance, up to kOtherExt - 1 of them
//
//   records    the path table's record list, shared with the table rather
//              than copied (shared_records.h): the records it lists stay
//              alive while the snapshot does, without a reference each
//
// 10 bytes per record besides the names and the folder table (the name
// start, the folder and meta; the record list is the path table's own).
// Immutable once built and shared by every search until the index changes.
// Thread-safe. The next snapshot is made from this one's arrays when nobody
// holds it any more, keeping the columns of the entries both list (see
// Build).
//
// The keys by size and time (ValueKeys, 8 bytes per record) are built only
// once a query filters or sorts by them (Keys(): once, under keysMu_, then
// read through an atomic pointer), as most queries never do; from then on
// every later snapshot builds them too, with its columns.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/match_sets.h"
#include "engine/record.h"
#include "engine/shared_records.h"
#include "platform/memory.h"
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
  struct TextSpan {
    uint32_t start, size;
  };
  std::string folderNames;
  std::vector<TextSpan> folderSpan;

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
  size_t FolderCount() const { return folderSpan.size(); }
  std::string_view FolderLower(size_t f) const {
    return std::string_view(folderNames.data() + folderSpan[f].start, folderSpan[f].size);
  }
  std::string_view NameLower(size_t i) const {
    return std::string_view(names.data() + nameStart[i], nameStart[i + 1] - nameStart[i] - 1);
  }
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

  // Each entry's SizeKey and TimeKey of its times, in entry order: keys
  // that order like the values they stand for (equal keys say nothing), so
  // that ranking or filtering by size or time rarely needs the record
  // itself. `created` stays empty while every entry's created key equals
  // its modified key (scanners mostly give one time for both): read it
  // through Created().
  struct ValueKeys {
    std::vector<uint32_t> size, modified, created;
    const uint32_t* Created() const { return created.empty() ? modified.data() : created.data(); }
    size_t Bytes() const {
      return (size.capacity() + modified.capacity() + created.capacity()) * sizeof(uint32_t);
    }
    void Resize(size_t count) {
      size.resize(count);
      modified.resize(count);
      if (!created.empty()) created.resize(count);
    }
    // Entry k's keys, from `r`. `created` is made at the first entry whose
    // created key differs, from the modified keys of the entries before it.
    void Set(size_t k, const FileRecord* r) {
      size[k] = SizeKey(r->Size());
      modified[k] = TimeKey(r->ModifiedAt());
      const uint32_t c = TimeKey(r->CreatedAt());
      if (created.empty() && c != modified[k]) {
        created.resize(modified.size());
        std::memcpy(created.data(), modified.data(), k * sizeof(uint32_t));
      }
      if (!created.empty()) created[k] = c;
    }
  };
  // The keys by size and time, built on the first call.
  const ValueKeys& Keys() const EXCLUDES(keysMu_) {
    if (const ValueKeys* k = keys_.load(std::memory_order_acquire)) return *k;
    MutexLock lock(keysMu_);
    if (!keysOwned_) {
      auto k = std::make_unique<ValueKeys>();
      k->Resize(Size());
      for (size_t i = 0; i < Size(); i++) k->Set(i, records[i]);
      keysOwned_ = std::move(k);
      keys_.store(keysOwned_.get(), std::memory_order_release);
    }
    return *keysOwned_;
  }
  // Whether Keys() has been built.
  bool HasKeys() const { return keys_.load(std::memory_order_acquire) != nullptr; }

  // Builds the snapshot of `records`, with `nameBytes` the sum of their
  // NameLower sizes (for exact sizing). `recycle`, when given, is the
  // index's previous snapshot, which nobody else refers to any more: its
  // arrays are reused, so a rebuild writes memory that is already mapped
  // instead of faulting in fresh pages. When few entries changed since it,
  // its columns are kept and only the changed entries are read from their
  // records (see planUpdate), so a rebuild after a change costs about a
  // pass over the two record lists, not one over every record. With
  // `withKeys` (the previous snapshot's keys were asked for), Keys() is
  // built with the columns.
  //
  // When the update pays and `recycle` keeps a path order, that order is
  // handed on in `carry` (when given) for the ranking to carry over
  // (rank::CarryPathOrder), so that the order a broad path-sorted query
  // needs survives a small change instead of being built again.
  struct PathOrderCarry {
    // Previous positions [from, from + count) that are now [at, at + count).
    struct Run {
      uint32_t from, at, count;
    };
    std::unique_ptr<KeptOrder> order;  // the previous snapshot's; null: nothing to carry
    std::vector<Run> kept;             // ascending; previous positions in none are gone
    std::vector<uint32_t> fresh;       // the new positions read afresh, ascending
  };
  static IndexSnapshot* Build(SharedRecords records, size_t nameBytes, IndexSnapshot* recycle = nullptr,
                              bool withKeys = false, PathOrderCarry* carry = nullptr) {
    auto* s = new IndexSnapshot();
    s->records = std::move(records);
    std::unique_ptr<ValueKeys> keys;
    if (recycle) {
      std::vector<Step> steps;
      const bool update = s->planUpdate(*recycle, steps);
      s->takeBuffers(*recycle, update);
      if (withKeys) keys = recycle->takeKeys(update);
      if (update) {
        s->extIds = recycle->extIds;
        s->filling_ = keys.get();
        s->applyUpdate(steps, nameBytes, recycle->records.size());
        s->publishKeys(std::move(keys));
        if (carry) handOnPathOrder(*recycle, steps, *carry);
        return s;
      }
      s->changedSinceFull_ = 0;
    }
    if (withKeys && !keys) keys = std::make_unique<ValueKeys>();
    s->filling_ = keys.get();
    const size_t count = s->records.size();
    // A recycled buffer a little too small is let go first: growing it would
    // double its size, and exact sizing is what this count is for.
    const size_t nameSpace = 2 * kPad + nameBytes + count;
    if (s->names.capacity() < nameSpace) std::string().swap(s->names);
    s->names.reserve(nameSpace);
    memory::Prefault(s->names.data(), nameSpace);
    s->names.assign(kPad, kNameEnd);
    s->resizeColumns(count);
    NewFolders folders(0, true);
    for (size_t k = 0; k < count; k++) s->add(k, s->records[k], folders);
    s->nameStart[count] = static_cast<uint32_t>(s->names.size());
    s->names.append(kPad, kNameEnd);
    if (keys && keys->created.empty())
      std::vector<uint32_t>().swap(keys->created);  // a recycled buffer unused
    s->publishKeys(std::move(keys));
    s->writeFolderTexts(folders);
    return s;
  }

 private:
  // A run of entries of the new list: `count` from `at`, either listed by
  // the previous snapshot from `from` on (columns kept) or, with kNoDir,
  // new since it.
  struct Step {
    uint32_t at, from, count;
  };

  // Entries the incremental rebuilds since the last full one have read
  // afresh or dropped. Folders of new entries get folder table entries of
  // their own and those of dropped ones stay, so a full build comes once
  // these add up to an eighth of the index.
  size_t changedSinceFull_ = 0;

  mutable Mutex keysMu_;  // serialises the building of Keys()
  mutable std::atomic<const ValueKeys*> keys_{nullptr};
  mutable std::unique_ptr<ValueKeys> keysOwned_ GUARDED_BY(keysMu_);
  // While Build runs: the keys it fills along with the columns, or null.
  ValueKeys* filling_ = nullptr;

  // The keys of this snapshot, which nobody else refers to any more, for
  // the next one; with `keep`, their contents too. Null when none were built.
  std::unique_ptr<ValueKeys> takeKeys(bool keep) EXCLUDES(keysMu_) {
    MutexLock lock(keysMu_);
    keys_.store(nullptr, std::memory_order_relaxed);
    std::unique_ptr<ValueKeys> k = std::move(keysOwned_);
    if (k && !keep) {
      k->size.clear();
      k->modified.clear();
      k->created.clear();
    }
    return k;
  }
  void publishKeys(std::unique_ptr<ValueKeys> k) EXCLUDES(keysMu_) {
    filling_ = nullptr;
    if (!k) return;
    MutexLock lock(keysMu_);
    keysOwned_ = std::move(k);
    keys_.store(keysOwned_.get(), std::memory_order_release);
  }

  // Takes `before`'s path order, which nobody else refers to any more,
  // into `carry` with where each of its positions went by `steps`.
  static void handOnPathOrder(IndexSnapshot& before, const std::vector<Step>& steps, PathOrderCarry& carry)
      EXCLUDES(before.orderMu) {
    {
      MutexLock lock(before.orderMu);
      if (!before.pathOrderOwned) return;
      before.pathOrder.store(nullptr, std::memory_order_relaxed);
      // Made as a KeptOrder and only read as const since.
      carry.order.reset(const_cast<KeptOrder*>(before.pathOrderOwned.release()));
    }
    for (const Step& st : steps) {
      if (st.from != kNoDir) {
        carry.kept.push_back({st.from, st.at, st.count});
        continue;
      }
      for (uint32_t j = 0; j < st.count; j++) carry.fresh.push_back(st.at + j);
    }
  }

  static bool samePath(const FileRecord* a, const FileRecord* b) {
    return a->DirId() == b->DirId() && a->Name() == b->Name();
  }

  // Lines the record list up against `before`'s: the table keeps its
  // records in order, drops removed ones, replaces a record in its place
  // and adds new ones at the end. So walking both lists, an entry of the
  // new list is the previous snapshot's next entry (columns kept), or
  // replaces it (same path: read afresh, same name bytes), or the previous
  // entries up to one of those were dropped; past the previous list's end
  // entries are new. Any other change only makes more entries new. False
  // when too many are for an update to pay.
  bool planUpdate(const IndexSnapshot& before, std::vector<Step>& steps) {
    const SharedRecords& old = before.records;
    const size_t n = records.size(), m = old.size();
    const size_t limit = n / 8 + 64;
    size_t changed = before.changedSinceFull_, i = 0;
    auto extend = [&](uint32_t k, uint32_t from) {
      if (!steps.empty()) {
        Step& last = steps.back();
        const bool kept = from != kNoDir, lastKept = last.from != kNoDir;
        if (last.at + last.count == k && kept == lastKept && (!kept || last.from + last.count == from)) {
          last.count++;
          return;
        }
      }
      steps.push_back({k, from, 1});
    };
    for (size_t k = 0; k < n; k++) {
      const FileRecord* r = records[k];
      while (i < m && old[i] != r && !samePath(old[i], r)) {
        i++;
        changed++;
      }
      if (i < m && old[i] == r) {
        extend(static_cast<uint32_t>(k), static_cast<uint32_t>(i++));
      } else {
        if (i < m) i++;  // replaced in place
        extend(static_cast<uint32_t>(k), kNoDir);
        changed++;
      }
      if (changed > limit) return false;
    }
    changedSinceFull_ = changed + (m - i);
    return changedSinceFull_ <= limit;
  }

  // The update planned by planUpdate, in the arrays taken from the previous
  // snapshot (`before` entries long). Kept entries only move down (entries
  // before them were dropped, or replaced by one with the same name), so
  // one pass from the front moves each run of them over bytes already
  // read, and a replaced entry's name goes where the one it replaces lay.
  void applyUpdate(const std::vector<Step>& steps, size_t nameBytes, size_t before) {
    const size_t n = records.size(), top = std::max(n, before);
    const bool hadCreated = filling_ && !filling_->created.empty();
    resizeColumns(top);
    const size_t nameSpace = 2 * kPad + nameBytes + n;
    if (names.size() < nameSpace) names.resize(nameSpace, kNameEnd);
    NewFolders folders(folderSpan.size(), false);
    std::string scratch;
    size_t at = kPad;  // where the next name goes
    for (const Step& st : steps) {
      if (st.from == kNoDir) {
        for (size_t k = st.at; k < st.at + st.count; k++) {
          scratch.clear();
          records[k]->AppendNameLower(scratch);
          if (at + scratch.size() + 1 + kPad > names.size())
            names.resize(at + scratch.size() + 1 + kPad, kNameEnd);
          std::memcpy(names.data() + at, scratch.data(), scratch.size());
          nameStart[k] = static_cast<uint32_t>(at);
          at += scratch.size();
          names[at] = kNameEnd;
          describe(k, records[k], at, folders);
          at++;
        }
        continue;
      }
      const size_t from = nameStart[st.from], bytes = nameStart[st.from + st.count] - from;
      if (st.at != st.from || at != from) {
        std::memmove(names.data() + at, names.data() + from, bytes);
        for (size_t j = 0; j < st.count; j++)
          nameStart[st.at + j] = static_cast<uint32_t>(nameStart[st.from + j] - from + at);
        auto move = [&](auto& v) { std::memmove(&v[st.at], &v[st.from], st.count * sizeof(v[0])); };
        move(folderOf);
        move(meta);
        if (filling_) {
          moveKeys(st, hadCreated);
          move(filling_->size);
          move(filling_->modified);
        }
      } else if (filling_ && !filling_->created.empty() && !hadCreated) {
        moveKeys(st, hadCreated);
      }
      at += bytes;
    }
    nameStart[n] = static_cast<uint32_t>(at);
    names.resize(at);
    names.append(kPad, kNameEnd);
    resizeColumns(n);
    // New entries' folders: whole texts, after the table's.
    for (TextSpan t : folders.spans)
      folderSpan.push_back({static_cast<uint32_t>(folderNames.size() + t.start), t.size});
    folderNames += folders.texts;
  }

  // A kept run's created keys, before its modified keys move: when
  // `created` was made by an entry read afresh in this update, the kept
  // entries' created keys are their modified keys.
  void moveKeys(const Step& st, bool hadCreated) {
    std::vector<uint32_t>& created = filling_->created;
    if (created.empty()) return;
    if (hadCreated)
      std::memmove(&created[st.at], &created[st.from], st.count * sizeof(uint32_t));
    else
      std::memcpy(&created[st.at], &filling_->modified[st.from], st.count * sizeof(uint32_t));
  }

  // The per-entry columns sized for `count` entries, the keys too when
  // they are built.
  void resizeColumns(size_t count) {
    // Fresh columns are mapped in at once rather than a fault per page;
    // they grow as resize() would grow them.
    auto sized = [](auto& column, size_t n) {
      if (n > column.capacity()) {
        std::remove_reference_t<decltype(column)> grown;
        grown.reserve(std::max(n, 2 * column.size()));
        memory::Prefault(grown.data(), n * sizeof(grown[0]));
        grown.assign(column.begin(), column.end());
        column.swap(grown);
      }
      column.resize(n);
    };
    sized(nameStart, count + 1);
    sized(folderOf, count);
    sized(meta, count);
    if (filling_) filling_->Resize(count);
  }

  // Takes the buffers of `o`; with `keep`, their contents too.
  void takeBuffers(IndexSnapshot& o, bool keep) {
    auto take = [keep](auto& mine, auto& theirs) {
      if (!keep) theirs.clear();
      mine.swap(theirs);
    };
    take(names, o.names);
    take(nameStart, o.nameStart);
    take(folderOf, o.folderOf);
    take(meta, o.meta);
    take(folderNames, o.folderNames);
    take(folderSpan, o.folderSpan);
  }

  // The folders a build meets that are not in the table yet: their lower
  // paths, written while their nodes are at hand (a folder's entries lie
  // together, and its parents are shared with the folders just before it).
  struct NewFolders {
    NewFolders(size_t first, bool walk) : first(first), walk(walk) {}
    const size_t first;  // the table index of the first
    const bool walk;     // whether to mark the folders above each (passedBy)
    std::vector<uint32_t> local = std::vector<uint32_t>(DirNode::IdLimit(), kNoDir);  // DirNode id -> index
    // DirNode id -> a new folder's index for every folder above a new one
    // (kNoDir: none), so that a new folder with another below it can take
    // that one's text. A walk up stops at a folder already marked: all
    // above it were marked with it.
    std::vector<uint32_t> passedBy;
    std::vector<uint32_t> ids;  // DirNode ids, in the order met
    std::string texts;
    std::vector<TextSpan> spans;  // in texts, in the order met

    static uint32_t& at(std::vector<uint32_t>& v, uint32_t id) {
      if (id >= v.size()) v.resize(id + 1, kNoDir);
      return v[id];
    }
    // The folder `d` (id `id`) as table entry `f`.
    void add(uint32_t f, uint32_t id, const DirNode* d) {
      ids.push_back(id);
      const size_t start = texts.size();
      d->AppendPathLower(texts);
      spans.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(texts.size() - start)});
      if (!walk) return;
      for (const DirNode* up = d->Parent(); up; up = up->Parent()) {
        uint32_t& mark = at(passedBy, up->Id());
        if (mark != kNoDir) break;
        mark = f;
      }
    }
  };

  void add(size_t k, const FileRecord* r, NewFolders& folders) {
    nameStart[k] = static_cast<uint32_t>(names.size());
    r->AppendNameLower(names);
    describe(k, r, names.size(), folders);
    names.push_back(kNameEnd);
  }

  // Entry k's columns but its name, whose lower form lies in `names` up to
  // `nameEnd`. A folder not met yet becomes a new table entry.
  void describe(size_t k, const FileRecord* r, size_t nameEnd, NewFolders& folders) {
    const size_t ext = r->ExtSize();
    unsigned id = kNoExtId;
    if (ext > ExtNumbers::kLongest) {
      id = kOtherExt;
    } else if (ext > 0) {
      uint64_t tail;  // the names buffer starts with kPad bytes, so 8 can be read
      std::memcpy(&tail, names.data() + nameEnd - 8, 8);
      id = extIds.Add(tail >> (8 * (8 - ext)) | uint64_t{ext} << 56);
    }
    uint32_t f = kNoDir;
    if (const uint32_t dirId = r->DirId(); dirId != FileRecord::kNoDirId) {
      uint32_t& known = NewFolders::at(folders.local, dirId);
      if (known == kNoDir) {
        known = static_cast<uint32_t>(folders.first + folders.spans.size());
        folders.add(known, dirId, r->Dir());  // looked up once per folder
      }
      f = known;
    }
    folderOf[k] = f;
    meta[k] = static_cast<uint16_t>((r->IsDir() ? kFolder : 0) | id << kExtIdShift |
                                    (ext < kExtMask ? ext : kExtMask));
    if (filling_) filling_->Set(k, r);
  }

  // The folder table of a full build from the texts `folders` wrote: only
  // folders with none below them keep theirs, every other one is the start
  // of such a text.
  void writeFolderTexts(NewFolders& folders) {
    const auto count = static_cast<uint32_t>(folders.spans.size());
    std::vector<uint32_t> below(count, kNoDir);
    size_t bytes = 0;
    for (uint32_t f = 0; f < count; f++) {
      const uint32_t id = folders.ids[f];
      if (id < folders.passedBy.size()) below[f] = folders.passedBy[id];
      if (below[f] == kNoDir) bytes += folders.spans[f].size;
    }
    if (folderNames.capacity() < bytes) std::string().swap(folderNames);  // as with the names
    folderNames.reserve(bytes);
    folderSpan = std::move(folders.spans);
    for (uint32_t f = 0; f < count; f++) {
      if (below[f] != kNoDir) continue;
      const size_t start = folderNames.size();
      folderNames.append(folders.texts, folderSpan[f].start, folderSpan[f].size);
      folderSpan[f].start = static_cast<uint32_t>(start);
    }
    for (uint32_t f = 0; f < count; f++) {
      if (below[f] == kNoDir) continue;
      uint32_t last = below[f];  // down the chain of folders below to one with none
      while (below[last] != kNoDir) last = below[last];
      below[f] = last;
      folderSpan[f].start = folderSpan[last].start;
    }
  }
};

}  // namespace velk
