// DirIdMap: the live folder node of each folder id, so that a record can
// hold its folder as a 32-bit id rather than a pointer.
//
// Layout. A fixed top array of chunk pointers (static storage: only the
// pages in use are ever touched), each chunk kChunkIds node pointers made
// when its first id is given and never moved or freed.
//
// Thread safety. One writer at a time: Set is called only under the folder
// intern table's lock, when an id is given to a new node and when a freed
// node's id is cleared. Find takes no lock. It may only be asked for the id
// of a folder the caller holds a reference to (directly or through a record
// that holds one): the entry was then stored before that reference was made
// and cannot change while it lives (an id is reused only after its node is
// freed), so a release store and an acquire load order it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace velk {

class DirNode;

class DirIdMap {
 public:
  // Folder ids stay below this; the top array covers them.
  static constexpr uint32_t kIdLimit = uint32_t{1} << 28;

  static const DirNode* Find(uint32_t id) {
    const Entry* chunk = top_[id >> kChunkBits].load(std::memory_order_acquire);
    return chunk[id & (kChunkIds - 1)].load(std::memory_order_acquire);
  }

  // Bytes of the chunks made so far, for memory figures. Under the intern
  // table's lock, or where no folder is being made or freed.
  static size_t FootprintBytes() {
    size_t chunks = 0;
    for (const std::atomic<Entry*>& chunk : top_) chunks += chunk.load(std::memory_order_relaxed) != nullptr;
    return chunks * kChunkIds * sizeof(Entry);
  }

  // `node` as the folder of `id` (null: the id is free). The caller holds
  // the intern table's lock.
  static void Set(uint32_t id, const DirNode* node) {
    if (id >= kIdLimit) {
      std::fputs("velksearch: too many folders for the folder id map\n", stderr);
      std::abort();
    }
    std::atomic<Entry*>& slot = top_[id >> kChunkBits];
    Entry* chunk = slot.load(std::memory_order_relaxed);
    if (!chunk) {
      chunk = new Entry[kChunkIds]();  // never freed: readers take no lock
      slot.store(chunk, std::memory_order_release);
    }
    chunk[id & (kChunkIds - 1)].store(node, std::memory_order_release);
  }

 private:
  using Entry = std::atomic<const DirNode*>;
  static constexpr unsigned kChunkBits = 12;
  static constexpr uint32_t kChunkIds = uint32_t{1} << kChunkBits;
  static inline std::atomic<Entry*> top_[kIdLimit >> kChunkBits] = {};
};

}  // namespace velk
