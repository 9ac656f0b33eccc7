// The byte layout of the index cache file: the encoder that writes it and
// the streaming decoder that reads it back. The layout is described in
// cache_file_format.md beside this file; SaveToFile and LoadFromFile
// (cache_file.h) add the file handling around these.
//
// Both directions stream through one buffer of kBufferBytes, so neither
// holds the file in memory, and both make one pass over the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/index.h"
#include "platform/file_io.h"
#include "platform/status.h"

namespace velk::cachefile {

constexpr size_t kBufferBytes = 262144;
// The smallest buffer either direction works with (one integer fits).
constexpr size_t kMinBufferBytes = 16;

// Type ids this writer uses; a reader takes them from the definitions.
constexpr int64_t kRecordTypeId = 64;
constexpr int64_t kListTypeId = 65;

// The first two messages (the list type and the record type), the same in
// every file this writer produces.
const std::string& Preamble();

// Writes the stream for a list of records to a file through the buffer.
class Encoder {
 public:
  // `bufferBytes` other than the default is for tests (at least
  // kMinBufferBytes is used).
  explicit Encoder(fileio::WritableFile& out, size_t bufferBytes = kBufferBytes);

  // Encodes the three messages: the type definitions and every record (its
  // Path, Name, Ext, Size, CreatedAt, ModifiedAt, IsDir and IsNetwork), in
  // the order given; a null record is written as an empty one. Returns the
  // first write error of the file. The tail of the stream may still be in
  // the buffer afterwards.
  Status Encode(std::span<const FileRecord* const> records);
  Status Encode(const SharedRecords& records);
  // Writes what the buffer still holds.
  Status Flush();

 private:
  template <typename List>
  Status encode(const List& records);
  bool room(size_t n);  // at least n free bytes in the buffer (n <= kMinBufferBytes)
  bool spill();
  void putBytes(const char* p, size_t n);
  void putUint(uint64_t v);
  // `dirText` is r.Dir()'s path (unused without one).
  void putRecord(const FileRecord& r, std::string_view dirText);

  fileio::WritableFile& out_;
  const size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  uint64_t written_ = 0;  // bytes handed to the buffer so far
  Status err_;
};

// One record as read from a stream. A field the stream leaves out is zero.
struct StoredRecord {
  std::string path;
  std::string name;
  std::string ext;
  int64_t size = 0;
  int64_t createdAt = 0;
  int64_t modifiedAt = 0;
  bool isDir = false;
  bool isNetwork = false;
};

// Receives what the decoder reads, in stream order.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // The record count of the list, before its records. At most the number of
  // bytes left in the message, so it bounds nothing larger than the input.
  virtual void OnCount(uint64_t count) { (void)count; }
  // One record; the reference is valid only during the call.
  virtual void OnRecord(const StoredRecord& rec) = 0;
  // False when OnRecord never reads the stored name and ext (a sink that
  // derives them from the path): they are then skipped, left empty.
  virtual bool WantsNameAndExt() const { return true; }
};

// Reads one stream from `in` and hands its records to `sink`. The stream
// must hold type definitions and then exactly one value, a list of the
// record type, and nothing after it; the types' ids come from the
// definitions and the record's fields are known by name. Anything else is an
// error (read errors of `in` are returned as they are). Records already
// handed to `sink` before an error stay handed; callers keep them apart
// until success. `bufferBytes` other than the default is for tests.
Status Decode(fileio::ReadableFile& in, RecordSink& sink, size_t bufferBytes = kBufferBytes);

}  // namespace velk::cachefile
