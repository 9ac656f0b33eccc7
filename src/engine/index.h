// Index: the in-memory store of every FileRecord, keyed by its exact Path().
//
// Locking. `mu_` (reader/writer) guards `records_`, `cached_`, `dirty_` and
// `diskDirty_`; `generation_` is an atomic bumped under the write lock by
// every change. Every public method takes the lock itself; callers hold no
// lock. The content cache is only called after `mu_` is released, so the two
// locks are never held together.
//
// Snapshots. GetSlice() returns the snapshot list: every record in table
// order (the order records were first added), immutable once built, shared
// by searches, content runs and cache saves. It is the record list of an
// IndexSnapshot (snapshot.h), which adds the columns searches scan, and the
// path table's own list, shared rather than copied (shared_records.h). It is
// rebuilt at most once per change; the rebuild takes the write lock and
// re-checks, so concurrent readers on an unchanged index share the read lock
// and never rebuild twice. A snapshot and its records stay valid for as long
// as the caller keeps the pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/content.h"
#include "engine/query.h"
#include "engine/record.h"
#include "engine/record_table.h"
#include "engine/search.h"
#include "engine/snapshot.h"
#include "platform/thread_annotations.h"

namespace velk {

using Snapshot = std::shared_ptr<const SharedRecords>;

class Index {
 public:
  explicit Index(std::shared_ptr<ContentManager> content);

  // Adds or replaces each record under its Path(). Null records and records
  // with an empty path are skipped. Sets both flags unless `batch` is empty.
  void BatchAdd(const RecordList& batch) EXCLUDES(mu_);
  // Deletes the entry stored under exactly `path`; then forgets its cached
  // text. Sets both flags even when nothing was there.
  void Remove(std::string_view path) EXCLUDES(mu_);
  // Deletes the entry at `path` (cleaned) and everything beneath it, and
  // their cached texts. Paths compare byte for byte where the file system
  // tells case apart (POSIX) and ignoring case on Windows, as its file
  // systems do; the same rule holds for Rename and ApplyChanges.
  void RemovePrefix(std::string_view path);
  // Deletes every entry whose path neither is absolute nor starts with a
  // separator (a path taken from a working folder), with its cached text;
  // returns how many went.
  size_t DropRelative() EXCLUDES(mu_);
  // Moves the entry at exactly `oldPath` to `newPath` (callers pass a cleaned
  // newPath) and, when `isDir`, everything beneath it. Moved records are new;
  // their cached texts move with them.
  void Rename(std::string_view oldPath, std::string_view newPath, bool isDir);
  // One batch of live changes under one write lock: every entry at or
  // beneath a path of `removeUnder` (cleaned) whose path is not among
  // `adds` is deleted with its cached text; then each record of `adds` is
  // stored, replacing the entry under its path unless that entry is the same
  // (size, times, kind), which then stays as it is. So a folder walked again is
  // passed as its own path plus everything found beneath it. A folder of
  // `relisted` was listed one level deep: its entries not among `adds` are
  // deleted with everything beneath them. Sets both flags when anything
  // changed, and always when `removeUnder` is not empty. With `atGeneration`
  // (a Generation() read before the changes were looked at on disk),
  // nothing is applied and false is returned when the records changed since:
  // what was read may predate that change and would undo it. `changedTexts`,
  // when given, receives each record of `adds` that replaced a changed entry
  // whose text is cached (the caller reads those texts again).
  bool ApplyChanges(const std::vector<std::string>& removeUnder, const RecordList& adds,
                    const std::vector<std::string>& relisted = {}, uint64_t atGeneration = kAnyGeneration,
                    RecordList* changedTexts = nullptr) EXCLUDES(mu_);
  static constexpr uint64_t kAnyGeneration = ~uint64_t{0};
  // Sets the HasContent flag of the entry stored under exactly `path`, if
  // any (the flag is the record's one mutable field).
  void SetHasContent(std::string_view path, bool v) EXCLUDES(mu_);
  // Whether an entry is stored under exactly `path`.
  bool Contains(std::string_view path) const EXCLUDES(mu_);
  // Whether that entry is a folder.
  bool ContainsFolder(std::string_view path) const EXCLUDES(mu_);
  // Empties the index and then, unless `keepTexts`, the content cache. Room
  // is made for `expected` records (a rescan of the same root refills it).
  void Clear(size_t expected = 0, bool keepTexts = false) EXCLUDES(mu_);

  size_t Count() const EXCLUDES(mu_);
  // Bytes of the path table's own arrays (records not included), for memory figures.
  RecordTable::Bytes TableBytes() const EXCLUDES(mu_);
  bool IsDiskDirty() const EXCLUDES(mu_);
  // A counter that grows with every change of the records (adds, removals,
  // renames, clears, loads), so a reader can tell cheaply whether anything
  // changed since it last looked. Takes no lock.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // The current snapshot, rebuilt first if the index changed since.
  Snapshot GetSlice() EXCLUDES(mu_);
  // The same snapshot with its search columns.
  std::shared_ptr<const IndexSnapshot> GetSnapshot() EXCLUDES(mu_);
  ContentManager& Content() const { return *content_; }

  // Answers one query over the current snapshot: the records in `folder`
  // (a lower-cased path prefix; empty for all), without an extension in
  // `excludes`, matching every token of `query` by name or path (or, in
  // content mode, by cached text), ordered by `sortBy`/`asc` and paged by
  // `limit` (below 1: 100) and `offset` (below 0: 0). Takes the index's lock
  // only to obtain the snapshot. Defined in search.cpp.
  SearchResult Search(std::string_view query, bool content, std::string_view folder,
                      const std::vector<std::string>& excludes, std::string_view sortBy, bool asc,
                      int64_t limit, int64_t offset) EXCLUDES(mu_);
  // The same with the moment and home folder that date words and "~" in
  // the query refer to (the one above uses QueryEnv::Current()).
  SearchResult Search(std::string_view query, bool content, std::string_view folder,
                      const std::vector<std::string>& excludes, std::string_view sortBy, bool asc,
                      int64_t limit, int64_t offset, const QueryEnv& env) EXCLUDES(mu_);

  // For the cache file: under the write lock stores each loaded record under
  // its Path() (later ones replace earlier ones and existing entries; null
  // records and empty paths are skipped), drops the snapshot, sets dirty and
  // clears diskDirty. Returns the number of entries afterwards.
  size_t MergeLoaded(RecordList loaded) EXCLUDES(mu_);
  // The same for records already gathered in a table (in their table
  // order): an empty index takes the table as it is.
  size_t MergeLoaded(RecordTable loaded) EXCLUDES(mu_);
  // For the cache file: marks the disk copy current (after a save).
  void MarkSaved() EXCLUDES(mu_);
  // For the cache file: clears diskDirty after a save that wrote `saved`,
  // unless the index changed since that snapshot was taken. Such a change
  // keeps the index marked as behind the file, so the next auto-save
  // writes it.
  void MarkSavedAsOf(const Snapshot& saved) EXCLUDES(mu_);
  // For the cache file: the save lock. Held by a save from taking its
  // snapshot until it marks the save done, so two saves never write the same
  // temporary file at once and a later save never writes an older snapshot.
  // Separate from mu_ and never taken while holding it.
  Mutex& SaveMutex() RETURN_CAPABILITY(saveMu_) { return saveMu_; }

 private:
  std::shared_ptr<const IndexSnapshot> getSliceLocked() const REQUIRES_SHARED(mu_);
  void bumpGeneration() REQUIRES(mu_) { generation_.fetch_add(1, std::memory_order_release); }
  // Sets both flags and bumps the generation.
  void markChangedLocked() REQUIRES(mu_) {
    dirty_ = diskDirty_ = true;
    bumpGeneration();
  }
  // After a load: the snapshot is stale and the disk copy current.
  void markLoadedLocked() REQUIRES(mu_);
  // Drops the cached texts of `paths` (files the records of which went).
  void forgetTexts(const std::vector<std::string>& paths) EXCLUDES(mu_);

  mutable SharedMutex mu_;
  RecordTable records_ GUARDED_BY(mu_);
  std::shared_ptr<const IndexSnapshot> cached_ GUARDED_BY(mu_);
  bool dirty_ GUARDED_BY(mu_) = false;
  bool diskDirty_ GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> generation_{0};  // written under mu_ (write), read without
  std::shared_ptr<ContentManager> content_;
  Mutex saveMu_ ACQUIRED_BEFORE(mu_);
};

std::shared_ptr<Index> NewIndex();

}  // namespace velk
