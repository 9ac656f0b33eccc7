// The index cache file: SaveToFile writes every record of an Index to one
// file and LoadFromFile merges such a file back, so a restart answers
// queries at once instead of waiting for a scan. The byte layout is in
// cache_codec.h and cache_file_format.md.
//
// Stored per record: Path, Name, Ext, Size, CreatedAt, ModifiedAt, IsDir and
// IsNetwork. Lower-case forms (and Name and Ext) are derived again from the
// path on load; HasContent, snippets and cached texts are never stored.
//
// Crash safety. A save writes "<path>.tmp", syncs it to disk and renames it
// over `path` in one step, so `path` is always either the previous complete
// file or the new one, whatever happens during a save.
//
// Locking. A save takes the index's lock only to take its snapshot and to
// mark the save done, and holds the index's save lock (Index::SaveMutex)
// from taking the snapshot to marking the save done, so saves never overlap
// and never write an older snapshot over a newer one; searches, scans and
// edits go on while the file is written. A load
// reads and decodes without any lock and takes the write lock only to merge.
// Callers hold no lock. A load decodes on a thread of its own and stores the
// records in a table of their own on another, while the calling thread
// builds them; both threads end before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/index.h"
#include "platform/file_io.h"
#include "platform/status.h"

namespace velk {

// Writes every record of `index` to `path`, replacing the file there only
// once the new one is complete and on disk. On success the index is no
// longer marked as behind the file (IsDiskDirty() false), unless it changed
// after the save took its snapshot. Errors, each wrapping its cause:
//   "failed to create cache directory: %w"  the folder of `path`
//   "failed to create temp index file: %w"  "<path>.tmp"
//   "failed to encode index: %w"            writing the stream
//   "failed to flush buffer: %w"            writing the buffer's tail or syncing
//   "failed to close file: %w"
//   the rename's own error, unwrapped, when "<path>.tmp" cannot replace
//   `path` (the temporary file is left in place)
// On every failure the previous file at `path` is untouched, the index's
// flags are unchanged, and (but for a failed rename) no temporary file stays.
Status SaveToFile(Index& index, const std::string& path);

// The file operations of a save that tests substitute to make it fail at a
// chosen step. The defaults are the real ones.
struct SaveFileOps {
  // Creates the temporary file (path, permission).
  std::function<Result<std::unique_ptr<fileio::WritableFile>>(const std::string&, int)> createTemp =
      fileio::CreateForWriting;
  // Puts the finished temporary file in the cache file's place.
  std::function<Status(const std::string& from, const std::string& to)> replace = fileio::ReplaceFile;
};
Status SaveToFile(Index& index, const std::string& path, const SaveFileOps& ops);

// Reads `path` and merges its records into `index`: each is stored under its
// path, replacing an entry with the same key (a later duplicate in the file
// replaces an earlier one); entries the file does not hold stay. Then the
// snapshot is rebuilt on next use and IsDiskDirty() is false. Returns the
// number of entries in the index afterwards. Errors leave the index
// unchanged: the open error unwrapped (Code() kNotFound when there is no file),
// or "failed to decode index: %w" for a stream that is empty, cut short,
// damaged or not a list of records.
Result<int64_t> LoadFromFile(Index& index, const std::string& path);

}  // namespace velk
