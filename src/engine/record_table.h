// RecordTable: the index's map from path to record, an open-addressing hash
// table of record pointers keyed by each record's own Path(). One pointer per
// slot; the key is never stored separately. Not thread-safe: the Index's lock
// guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/record.h"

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
  // The record stored under exactly `path`, or null.
  const FileRecord* Find(std::string_view path) const;
  // Stores rec under its Path(), replacing (and releasing) any record there.
  void Put(RecordRef rec);
  // Removes the record stored under exactly `path`; false if none.
  bool Erase(std::string_view path);
  // Removes every record for which pred(record) is true.
  template <typename Pred>
  void EraseIf(Pred pred) {
    std::vector<const FileRecord*> doomed;
    ForEach([&](const FileRecord* r) {
      if (pred(r)) doomed.push_back(r);
    });
    for (const FileRecord* r : doomed) eraseRecord(r);
  }
  // Visits every record in slot order (the table's iteration order).
  template <typename Fn>
  void ForEach(Fn fn) const {
    for (const FileRecord* r : slots_)
      if (r) fn(r);
  }

 private:
  size_t slotFor(uint64_t hash) const { return static_cast<size_t>(hash) & (slots_.size() - 1); }
  void grow() { rehash(slots_.size() * 2); }
  void rehash(size_t slotCount);
  void eraseAt(size_t i);
  void eraseRecord(const FileRecord* r);

  std::vector<const FileRecord*> slots_;  // each non-null slot owns one reference
  size_t size_ = 0;
};

}  // namespace velk
