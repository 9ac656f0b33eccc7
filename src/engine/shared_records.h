// SharedRecords: the path table's list of records, handed to snapshots as it
// is instead of copied, so the table and the current snapshot hold one list
// (4 bytes per entry: each record's number, see FileRecord::Id) and building
// a snapshot takes no reference per record.
//
// Blocks. The list lives in a RecordBlock, a reference-counted array of
// record numbers. The table writes its block only while it is the block's
// sole holder; a block it has handed out is frozen, and before its next
// change the table copies the numbers into a block of its own (copy on
// write: a memcpy, once per change batch after a snapshot). A frozen block's
// entries never change.
//
// Lifetime rule. The table owns one reference to each record it lists; a
// block owns none. A record the table drops (removed, replaced, cleared)
// while a frozen block may still list it is not released but put on the
// drop list of a RetiredRecords node, which releases it when the node goes.
// Each frozen block holds the node made when it was frozen, and each node
// holds the node made at the next freeze. So:
//
//   a record lives while the table lists it or any block frozen before the
//   table dropped it is alive.
//
// Why that holds: the table puts a dropped record on the node of the newest
// frozen block; every block that could list it was frozen at or before that
// one, and its node reaches the newest node through the links. When the
// table finds it holds the newest node alone (no block and no older node
// refers to it), nothing can list the records on it: it lets the node go and
// releases dropped records at once. So a dropped record is freed when the
// last block that could list it goes, or at the latest at the table's next
// drop or snapshot after that. Nodes are made and linked only by the table;
// a long chain is released without recursion.
//
// Threads. Blocks and nodes are handed out and changed only under the lock
// that guards the table (the Index's). A SharedRecords may be read, copied
// and dropped on any thread without a lock; the last holder of a node
// releases its records on its own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/record.h"
#include "engine/ref_ptr.h"

namespace velk {

// An entry of the list: a record's number, or kNone for an emptied entry.
// It converts to and from the record pointer it stands for (null for kNone),
// so the table's code reads as it would with pointers.
class ListedRecord {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFF;  // no record ends past the space, so none starts there
  ListedRecord() = default;
  ListedRecord(const FileRecord* r) : id_(r ? r->Id() : kNone) {}                                  // NOLINT
  operator const FileRecord*() const { return id_ == kNone ? nullptr : FileRecord::FromId(id_); }  // NOLINT
  const FileRecord* operator->() const { return FileRecord::FromId(id_); }
  // The record of an entry known not to be emptied.
  const FileRecord* Get() const { return FileRecord::FromId(id_); }

 private:
  uint32_t id_ = kNone;
};
static_assert(sizeof(ListedRecord) == 4, "a list entry is a record's number");

// Records dropped by the table while a frozen block could still list them.
class RetiredRecords {
 public:
  RetiredRecords() = default;
  RetiredRecords(const RetiredRecords&) = delete;
  RetiredRecords& operator=(const RetiredRecords&) = delete;

  void AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  // The last release frees the node, releases its records and then lets go
  // of the next node, and so on down the chain.
  void Release() const;
  // Whether anyone besides the one caller holding it refers to the node.
  // Only the table makes new references, so a false answer stays false.
  bool HeldElsewhere() const { return refs_.load(std::memory_order_acquire) > 1; }

  // Written only by the table (under its lock) while it holds the node.
  std::vector<const FileRecord*> dropped;  // one reference each
  RefPtr<const RetiredRecords> next;       // the node of the next freeze

 private:
  ~RetiredRecords() = default;
  mutable std::atomic<uint32_t> refs_{0};
};

// A reference-counted array of records (emptied entries while the table
// holds it alone; never in a frozen block).
class RecordBlock {
 public:
  RecordBlock() = default;
  RecordBlock(const RecordBlock&) = delete;
  RecordBlock& operator=(const RecordBlock&) = delete;

  void AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Whether anyone besides the one caller holding it refers to the block;
  // as with RetiredRecords, a false answer stays false under the table's lock.
  bool HeldElsewhere() const { return refs_.load(std::memory_order_acquire) > 1; }

  std::vector<ListedRecord> list;
  RefPtr<const RetiredRecords> retired;  // set while frozen

 private:
  ~RecordBlock() = default;
  mutable std::atomic<uint32_t> refs_{0};
};

// A frozen block as a snapshot reads it: the records in table order, no nulls.
class SharedRecords {
 public:
  SharedRecords() = default;
  explicit SharedRecords(RefPtr<const RecordBlock> block)
      : block_(std::move(block)), data_(block_->list.data()), size_(block_->list.size()) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const FileRecord* operator[](size_t i) const { return data_[i].Get(); }
  // The records in order: for (const FileRecord* r : list).
  class Iterator {
   public:
    explicit Iterator(const ListedRecord* at) : at_(at) {}
    const FileRecord* operator*() const { return at_->Get(); }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return at_ != o.at_; }

   private:
    const ListedRecord* at_;
  };
  Iterator begin() const { return Iterator(data_); }
  Iterator end() const { return Iterator(data_ + size_); }

 private:
  RefPtr<const RecordBlock> block_;
  const ListedRecord* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace velk
