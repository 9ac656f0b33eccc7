// Feeds arbitrary bytes to the cache file decoder. Whatever it accepts must
// survive a round trip: building the records, writing them again with the
// encoder and decoding that must give the same records. Both directions use
// tiny buffers here, so that every integer and string also gets split across
// buffer refills.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/cache_codec.h"
#include "engine/record.h"

namespace {

using velk::cachefile::StoredRecord;

constexpr size_t kSmallBuffer = 17;

struct Collect : velk::cachefile::RecordSink {
  std::vector<StoredRecord> records;
  void OnRecord(const StoredRecord& r) override { records.push_back(r); }
};

class StringFile : public velk::fileio::WritableFile {
 public:
  velk::Status Write(const char* data, size_t n) override {
    bytes.append(data, n);
    return {};
  }
  velk::Status Sync() override { return {}; }
  velk::Status Close() override { return {}; }
  std::string bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velk::fileio::MemoryReadableFile in(reinterpret_cast<const char*>(data), size);
  Collect first;
  if (!velk::cachefile::Decode(in, first, kSmallBuffer).ok()) return 0;

  // What a load would store, written back.
  velk::RecordList built;
  for (const StoredRecord& r : first.records) {
    if (r.path.empty()) continue;
    built.push_back(velk::NewFileRecord(r.path, r.size, r.createdAt, r.modifiedAt, r.isDir, r.isNetwork));
  }
  std::vector<const velk::FileRecord*> order;
  for (const velk::RecordRef& r : built) order.push_back(r.get());
  StringFile out;
  velk::cachefile::Encoder enc(out, kSmallBuffer + 3);
  if (!enc.Encode(order).ok() || !enc.Flush().ok()) abort();

  velk::fileio::MemoryReadableFile again(out.bytes.data(), out.bytes.size());
  Collect second;
  if (!velk::cachefile::Decode(again, second, kSmallBuffer).ok()) abort();
  if (second.records.size() != built.size()) abort();
  for (size_t i = 0; i < built.size(); i++) {
    const velk::FileRecord& want = *built[i];
    const StoredRecord& got = second.records[i];
    if (got.path != want.Path() || got.name != want.Name() || got.ext != want.Ext() ||
        got.size != want.Size() || got.createdAt != want.CreatedAt() || got.modifiedAt != want.ModifiedAt() ||
        got.isDir != want.IsDir() || got.isNetwork != want.IsNetwork())
      abort();
  }
  return 0;
}
