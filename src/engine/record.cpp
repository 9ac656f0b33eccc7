#include "engine/record.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/sanitizers.h"
#include "platform/thread_annotations.h"
#include "platform/unicode.h"

namespace velk {
namespace {

uint64_t hashBytes(std::string_view s) { return std::hash<std::string_view>{}(s); }

uint64_t combine(uint64_t dirHash, uint64_t nameHash) {
  return dirHash ^ (nameHash + 0x9e3779b97f4a7c15ULL + (dirHash << 6) + (dirHash >> 2));
}

constexpr uint64_t kNoDirSeed = 0x2545F4914F6CDD1DULL;

// Records and folder nodes are carved from large chunks rather than made
// as heap blocks of their own, and their freed slots are used again. Under
// the address sanitizer, so that use after free is still caught, folder
// nodes are plain heap blocks, and records (which must lie in the record
// space) wait poisoned a while before their slots are used again
// (Quarantine).
#define VELK_RECORD_SLABS (!VELK_ASAN)
#if !VELK_RECORD_SLABS
#include <sanitizer/asan_interface.h>
#endif

// Folder nodes in slots of a multiple of 8 bytes (they hold pointers),
// carved from 64 KiB chunks, one free list per size, under one lock: a
// heap block each adds a header and rounding of about 16 bytes to a node
// of 40 to 60, and folders are made far less often than records, so the
// lock is rarely contended. Chunks are kept for the life of the process.
class FolderSlabs {
 public:
  static constexpr size_t kGrain = 8;
  static constexpr size_t kLargest = 512;  // larger nodes are heap blocks of their own
  static constexpr size_t kChunk = 64 * 1024;

  static size_t SlotBytes(size_t bytes) {
    if (!VELK_RECORD_SLABS || bytes > kLargest) return bytes;
    return (bytes + kGrain - 1) / kGrain * kGrain;
  }
  static void* Allocate(size_t bytes) {
    if (!VELK_RECORD_SLABS || bytes > kLargest) return ::operator new(bytes);
    return Get().take(SlotBytes(bytes));
  }
  static void Free(void* p, size_t bytes) {
    if (!VELK_RECORD_SLABS || bytes > kLargest) {
      ::operator delete(p);
      return;
    }
    Get().give(p, SlotBytes(bytes));
  }

 private:
  static FolderSlabs& Get() {
    static FolderSlabs* slabs = new FolderSlabs();  // never destroyed: folders may outlive statics
    return *slabs;
  }
  // A free slot holds the next free slot of its size.
  struct FreeSlot {
    FreeSlot* next;
  };

  void* take(size_t slot) {
    const size_t k = slot / kGrain;
    MutexLock lock(mu_);
    if (FreeSlot* f = free_[k]) {
      free_[k] = f->next;
      return f;
    }
    if (static_cast<size_t>(end_ - next_) < slot) {
      // What is left of the old chunk becomes a free slot of its size.
      if (static_cast<size_t>(end_ - next_) >= sizeof(DirNode))
        push(next_, static_cast<size_t>(end_ - next_));
      next_ = static_cast<char*>(::operator new(kChunk));
      end_ = next_ + kChunk;
    }
    void* p = next_;
    next_ += slot;
    return p;
  }
  void give(void* p, size_t slot) {
    MutexLock lock(mu_);
    push(p, slot);
  }
  void push(void* p, size_t slot) REQUIRES(mu_) {
    auto* f = new (p) FreeSlot{free_[slot / kGrain]};
    free_[slot / kGrain] = f;
  }

  Mutex mu_;
  FreeSlot* free_[kLargest / kGrain + 1] GUARDED_BY(mu_) = {};
  char* next_ GUARDED_BY(mu_) = nullptr;  // the unused rest of the chunk
  char* end_ GUARDED_BY(mu_) = nullptr;
};

bool isAscii(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

}  // namespace

// Process-wide intern table of folder texts: open addressing over node
// pointers (tagged, see slotValue), keyed by each node's own text. Guarded
// by its own mutex; a node's count is only decremented to zero under that
// mutex, so a lookup can never revive a node that is being freed.
class DirTable {
 public:
  static DirTable& Get() {
    static DirTable* table = new DirTable();  // never destroyed: records may outlive statics
    return *table;
  }

  RefPtr<const DirNode> Intern(std::string_view path) {
    const uint64_t h = hashBytes(path);
    {
      MutexLock lock(mu_);
      if (const DirNode* n = find(path, h)) return RefPtr<const DirNode>(n);
    }
    // A new folder. Its nearest interned ancestor is looked for first (the
    // parent, nearly always), then the missing ones are added outermost
    // first, each holding the reference to its parent.
    struct Missing {
      std::string_view text;
      uint64_t hash;
    };
    std::vector<Missing> missing{{path, h}};
    const DirNode* above = nullptr;  // one reference held
    for (std::string_view text = path;;) {
      const PathSplit split = splitFolder(text);
      if (!split.hasDir) break;
      text = split.dir;
      const uint64_t th = hashBytes(text);
      MutexLock lock(mu_);
      if ((above = find(text, th))) {
        above->AddRef();
        break;
      }
      missing.push_back({text, th});
    }
    const DirNode* node = above;
    for (size_t i = missing.size(); i-- > 0;) node = add(missing[i].text, missing[i].hash, node);
    return RefPtr<const DirNode>::Adopt(node);
  }

  void Release(const DirNode* node) {
    // The parent's reference is released after the node is freed and the
    // lock dropped: a loop up the chain, never a call inside the lock.
    while (node) {
      uint32_t r = node->refs_.load(std::memory_order_relaxed);
      while (r > 1) {
        if (node->refs_.compare_exchange_weak(r, r - 1, std::memory_order_acq_rel)) return;
      }
      {
        MutexLock lock(mu_);
        if (node->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        erase(node);
        DirIdMap::Set(node->id_, nullptr);
        freeIds_.push_back(node->id_);
      }
      // Out of the table, so no lookup can reach it: freed without the lock.
      node = destroy(const_cast<DirNode*>(node));
    }
  }

  uint32_t IdLimit() const { return idLimit_.load(std::memory_order_acquire); }
  size_t LiveCount() {
    MutexLock lock(mu_);
    return size_;
  }

 private:
  DirTable() : slots_(1024, 0) {}

  const DirNode* find(std::string_view path, uint64_t h) const REQUIRES(mu_) {
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = tagOf(h);
    for (size_t i = h & mask; slots_[i]; i = (i + 1) & mask) {
      if (tagged_ && (slots_[i] & ~kAddressBits) != tag) continue;  // another hash: its node is not read
      const DirNode* n = nodeAt(slots_[i]);
      if (n->hash_ == h && n->PathEquals(path)) return n;
    }
    return nullptr;
  }

  // How a folder text splits into its parent's text and its name, as a
  // record path splits (SplitRecordPath), where the parent's path, the
  // separator and the name give the text back byte for byte; otherwise
  // (a text that ends in a separator, "x/.", a Windows text split at a
  // slash) the text stays whole in a top node.
  static PathSplit splitFolder(std::string_view text) {
    PathSplit split = SplitRecordPath(text);
    if (split.hasDir && text[split.dir.size()] != path::kSeparator) return {false, {}, text};
    return split;
  }

  // The node for `path` (hash `h`) with one reference for the caller:
  // built outside the lock (the lock is shared by every thread that makes
  // records), then added unless another thread added the same folder
  // meanwhile. `parent` is its parent's node (path's splitFolder dir) or
  // null for a top node; its one reference passes to the new node, or is
  // given back with it.
  const DirNode* add(std::string_view path, uint64_t h, const DirNode* parent) {
    DirNode* node = build(path, h, parent);
    MutexLock lock(mu_);
    if (const DirNode* n = find(path, h)) {
      n->AddRef();  // in the table, so its count is not zero
      lock.Unlock();
      if (const DirNode* up = destroy(node)) Release(up);
      return n;
    }
    if (!freeIds_.empty()) {
      node->id_ = freeIds_.back();
      freeIds_.pop_back();
    } else {
      node->id_ = idLimit_.load(std::memory_order_relaxed);
      idLimit_.store(node->id_ + 1, std::memory_order_release);
    }
    DirIdMap::Set(node->id_, node);
    if (tagged_ && (reinterpret_cast<uintptr_t>(node) & ~kAddressBits) != 0) untag();
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    place(node);
    size_++;
    return node;
  }

  // A node for `path`, not yet in the table and without an id, with one
  // reference.
  static DirNode* build(std::string_view path, uint64_t h, const DirNode* parent) {
    const std::string_view name = parent ? path.substr(parent->pathLen_ + 1) : path;
    const bool lowerSame = text::IsLower(name);
    const bool lowerStored = !lowerSame && !isAscii(name);  // ASCII names are folded when asked
    std::string lower = lowerStored ? text::ToLower(name) : std::string();
    const size_t lowerBytes = lowerStored ? sizeof(uint32_t) + lower.size() : 0;
    void* mem = FolderSlabs::Allocate(sizeof(DirNode) + name.size() + lowerBytes);
    auto* node = new (mem) DirNode();
    node->refs_.store(1, std::memory_order_relaxed);
    node->hash_ = h;
    node->parent_ = parent;
    node->pathLen_ = static_cast<uint32_t>(path.size());
    node->lowerSame_ = lowerSame;
    node->lowerStored_ = lowerStored;
    node->lowerStoredOnPath_ = lowerStored || (parent && parent->lowerStoredOnPath_);
    char* d = node->data();
    name.copy(d, name.size());
    if (lowerStored) {
      const auto len = static_cast<uint32_t>(lower.size());
      std::memcpy(d + name.size(), &len, sizeof len);
      lower.copy(d + name.size() + sizeof len, lower.size());
    }
    return node;
  }

  // Frees a node no lookup can reach; returns its parent, whose reference
  // the caller now holds.
  static const DirNode* destroy(DirNode* node) {
    const DirNode* parent = node->parent_;
    const size_t bytes = node->allocatedBytes();
    node->~DirNode();
    FolderSlabs::Free(node, bytes);
    return parent;
  }

  // A slot holds a node's address with the top 16 bits of the node's hash
  // in the address's unused top bits, so that a probe reads only nodes whose
  // hash agrees there. Should a node ever lie above 2^48, the tags are
  // dropped and every probe reads its node.
  static constexpr uint64_t kAddressBits = (uint64_t{1} << 48) - 1;
  static uint64_t tagOf(uint64_t hash) { return hash & ~kAddressBits; }
  uint64_t slotValue(const DirNode* node) const REQUIRES(mu_) {
    const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node));
    return tagged_ ? address | tagOf(node->hash_) : address;
  }
  const DirNode* nodeAt(uint64_t slot) const REQUIRES(mu_) {
    return reinterpret_cast<const DirNode*>(static_cast<uintptr_t>(tagged_ ? slot & kAddressBits : slot));
  }
  void untag() REQUIRES(mu_) {
    for (uint64_t& slot : slots_) slot &= kAddressBits;
    tagged_ = false;
  }

  void place(const DirNode* node) REQUIRES(mu_) {
    size_t mask = slots_.size() - 1;
    size_t i = node->hash_ & mask;
    while (slots_[i]) i = (i + 1) & mask;
    slots_[i] = slotValue(node);
  }
  void grow() REQUIRES(mu_) {
    std::vector<uint64_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    for (uint64_t n : old)
      if (n) place(nodeAt(n));
  }
  // Backward-shift deletion keeps every probe chain unbroken.
  void erase(const DirNode* node) REQUIRES(mu_) {
    size_t mask = slots_.size() - 1;
    size_t i = node->hash_ & mask;
    while (nodeAt(slots_[i]) != node) i = (i + 1) & mask;
    slots_[i] = 0;
    size_--;
    for (size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask) {
      size_t home = nodeAt(slots_[j])->hash_ & mask;
      bool between = (i <= j) ? (home > i && home <= j) : (home > i || home <= j);
      if (!between) {
        slots_[i] = slots_[j];
        slots_[j] = 0;
        i = j;
      }
    }
  }

  Mutex mu_;
  std::vector<uint64_t> slots_ GUARDED_BY(mu_);  // 0: empty
  bool tagged_ GUARDED_BY(mu_) = true;
  size_t size_ GUARDED_BY(mu_) = 0;
  std::vector<uint32_t> freeIds_ GUARDED_BY(mu_);
  std::atomic<uint32_t> idLimit_{0};
};

std::string DirNode::Path() const {
  std::string out;
  AppendPath(out);
  return out;
}

void DirNode::AppendPath(std::string& out) const {
  const size_t at = out.size();
  out.resize(at + pathLen_);
  // Written from the end: each name, and a separator before it but for the top's.
  char* end = out.data() + out.size();
  for (const DirNode* n = this;;) {
    const size_t len = n->nameLen();
    end -= len;
    std::memcpy(end, n->data(), len);
    if (!(n = n->parent_)) break;
    *--end = path::kSeparator;
  }
}

bool DirNode::PathEquals(std::string_view text) const {
  if (text.size() != pathLen_) return false;
  // From the end: this node's name, a separator, the parent's name... The
  // lengths agree at every step: each node's path is its parent's path, a
  // separator and its name.
  for (const DirNode* n = this;;) {
    const size_t len = n->nameLen(), start = n->pathLen_ - len;
    if (std::memcmp(text.data() + start, n->data(), len) != 0) return false;
    if (!(n = n->parent_)) return true;
    if (text[start - 1] != path::kSeparator) return false;
  }
}

std::string_view DirNode::PathLower(std::string& scratch) const {
  scratch.clear();
  AppendPathLower(scratch);
  return scratch;
}

size_t DirNode::PathLowerSize() const {
  if (!lowerStoredOnPath_) return pathLen_;
  size_t size = 0;
  for (const DirNode* n = this; n; n = n->parent_)
    size += (n->lowerStored_ ? n->nameLowerLen() : n->nameLen()) + 1;
  return size - 1;
}

void DirNode::AppendPathLower(std::string& out) const {
  const size_t at = out.size();
  out.resize(at + PathLowerSize());
  char* end = out.data() + out.size();
  bool fold = false;  // an ASCII name with capitals was copied as it is
  for (const DirNode* n = this;;) {
    const std::string_view lower = n->lowerStored_ ? n->nameLower() : n->Name();
    end -= lower.size();
    std::memcpy(end, lower.data(), lower.size());
    fold |= !n->lowerSame_ && !n->lowerStored_;
    if (!(n = n->parent_)) break;
    *--end = path::kSeparator;
  }
  // Kept lower forms hold no ASCII capitals, so folding the whole text
  // changes only the names that need it.
  if (fold) FileRecord::FoldAscii(out.data() + at, out.size() - at);
}

uint64_t DirNode::TextHash(std::string_view path) { return hashBytes(path); }
uint32_t DirNode::IdLimit() { return DirTable::Get().IdLimit(); }
RefPtr<const DirNode> DirNode::Intern(std::string_view path) { return DirTable::Get().Intern(path); }
size_t DirNode::LiveCount() { return DirTable::Get().LiveCount(); }
size_t DirNode::FootprintBytes() const { return FolderSlabs::SlotBytes(allocatedBytes()); }
void DirNode::Release() const { DirTable::Get().Release(this); }

PathSplit SplitRecordPath(std::string_view p) {
#ifdef _WIN32
  size_t i = p.size();
  while (i > 0 && !path::IsSeparator(p[i - 1])) i--;
#else
  const size_t i = p.rfind(path::kSeparator) + 1;  // 0 when there is none
#endif
  if (i == 0 || i == p.size()) return {false, {}, p};
  std::string_view name = p.substr(i);
  if (name == ".") return {false, {}, p};
  return {true, p.substr(0, i - 1), name};
}

namespace {

// Consecutive records usually share a folder (a scan emits a folder's entries
// together), so each thread remembers its last folder and skips the intern
// table's lock when the next record is in the same one.
#ifdef _WIN32
// MinGW may free a thread's emulated TLS before running its thread_local
// destructors, so the cache there is a plain pointer holding one reference
// that a finished thread leaves behind (one folder node per thread).
thread_local const DirNode* tlsLastDir = nullptr;
const DirNode* lastDir() { return tlsLastDir; }
void rememberDir(const RefPtr<const DirNode>& node) {
  node->AddRef();
  if (tlsLastDir) tlsLastDir->Release();
  tlsLastDir = node.get();
}
#else
thread_local RefPtr<const DirNode> tlsLastDir;
const DirNode* lastDir() { return tlsLastDir.get(); }
void rememberDir(const RefPtr<const DirNode>& node) { tlsLastDir = node; }
#endif

RefPtr<const DirNode> internCached(std::string_view dir) {
  if (const DirNode* last = lastDir(); last && last->PathEquals(dir)) return RefPtr<const DirNode>(last);
  RefPtr<const DirNode> node = DirNode::Intern(dir);
  rememberDir(node);
  return node;
}

// Records: slots in multiples of 4 bytes carved from large chunks, one free
// list per size, with a cache of free slots per thread (below).
constexpr size_t kSlotGrain = 4;
constexpr size_t kLargestSlot = 512;  // larger records are kept by exact size (AllocateLarge)
constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kSizes = kLargestSlot / kSlotGrain + 1;
// Free slots pass between a thread's cache and the shared lists this many
// at a time, so the shared lock is taken once per batch, not per record.
constexpr uint32_t kBatchSlots = 128;

// A fresh chunk of the record space, mapped in at once: it is filled with
// records from end to end.
char* newChunk() {
  char* c = RecordSpace::Take(kChunkBytes);
  memory::Prefault(c, kChunkBytes);
  return c;
}

// Reads and writes a field of a free slot or a spare rest: slots are only
// 4-byte aligned, so their pointer fields may not be.
template <typename T>
T loadAt(const void* base, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const char*>(base) + offset, sizeof v);
  return v;
}
template <typename T>
void storeAt(void* base, size_t offset, T v) {
  std::memcpy(static_cast<char*>(base) + offset, &v, sizeof v);
}

// A free slot. The first slot of a batch on the shared lists also links the
// next batch and holds its batch's length; every slot is at least a
// record's fixed part, which is large enough for that.
class FreeSlot {
 public:
  FreeSlot* next() const { return loadAt<FreeSlot*>(bytes_, 0); }
  void setNext(FreeSlot* f) { storeAt(bytes_, 0, f); }
  FreeSlot* nextBatch() const { return loadAt<FreeSlot*>(bytes_, sizeof(void*)); }
  void setNextBatch(FreeSlot* f) { storeAt(bytes_, sizeof(void*), f); }
  uint32_t count() const { return loadAt<uint32_t>(bytes_, 2 * sizeof(void*)); }
  void setCount(uint32_t n) { storeAt(bytes_, 2 * sizeof(void*), n); }

 private:
  char bytes_[2 * sizeof(void*) + sizeof(uint32_t)];
};
static_assert(sizeof(FreeSlot) <= sizeof(FileRecord), "a freed record's slot holds a batch head");

// Takes the first slot off the list at `head`. Freed slots are cold: the
// next one's link is fetched now, not when the next record of this size is
// made (under the shared lock, for the shared lists).
FreeSlot* popSlot(FreeSlot*& head) {
  FreeSlot* f = head;
  head = f->next();
  if (head) __builtin_prefetch(head);
  return f;
}

// The rest of a chunk a thread left unused (at least kLargestSlot bytes),
// kept in the rest itself for the next thread that needs room.
class SpareRest {
 public:
  SpareRest* next() const { return loadAt<SpareRest*>(bytes_, 0); }
  char* end() const { return loadAt<char*>(bytes_, sizeof(void*)); }
  void set(SpareRest* next, char* end) {
    storeAt(bytes_, 0, next);
    storeAt(bytes_, sizeof(void*), end);
  }

 private:
  char bytes_[2 * sizeof(void*)];
};

// What every thread shares: batches of free slots per size, single free
// slots of threads that cannot keep a cache, chunk rests, and a chunk for
// those threads. One lock.
class RecordSlabs {
 public:
  static RecordSlabs& Get() {
    static RecordSlabs* slabs = new RecordSlabs();  // never destroyed: records may outlive statics
    return *slabs;
  }

  // For a thread without a cache: one slot at a time, under the lock.
  void* Allocate(size_t slot) {
    const size_t k = slot / kSlotGrain;
    MutexLock lock(mu_);
    if (!free_[k] && batches_[k]) {
      FreeSlot* b = batches_[k];
      batches_[k] = b->nextBatch();
      free_[k] = b;
      freeCount_[k] = b->count();
    }
    if (free_[k]) {
      freeCount_[k]--;
      return popSlot(free_[k]);
    }
    return carve(slot);
  }

  // A record larger than any slot (a name of hundreds of bytes, rare): a
  // freed one of the same size, else carved like a slot, or whole chunks of
  // its own past a chunk's size.
  void* AllocateLarge(size_t bytes) {
    MutexLock lock(mu_);
    if (auto it = large_.find(bytes); it != large_.end() && !it->second.empty()) {
      void* p = it->second.back();
      it->second.pop_back();
      return p;
    }
    if (bytes > kChunkBytes) return RecordSpace::Take((bytes + kChunkBytes - 1) / kChunkBytes * kChunkBytes);
    return carve(bytes);
  }

  void FreeLarge(void* p, size_t bytes) {
    MutexLock lock(mu_);
    large_[bytes].push_back(p);
  }

  void Free(void* p, size_t slot) {
    const size_t k = slot / kSlotGrain;
    MutexLock lock(mu_);
    pushFree(k, static_cast<FreeSlot*>(p));
  }

  // A list of free slots of size class `k` for a thread's cache (null when
  // there is none), its length in `count`.
  FreeSlot* TakeBatch(size_t k, uint32_t& count) {
    // No lock while the lists of that size are empty, as they are all
    // through a load or a scan, which make a record each time and free
    // none. A slot freed just now and missed here is used later.
    if (!stocked_[k].load(std::memory_order_relaxed)) {
      count = 0;
      return nullptr;
    }
    MutexLock lock(mu_);
    if (FreeSlot* b = batches_[k]) {
      batches_[k] = b->nextBatch();
      count = b->count();
      if (!batches_[k] && !free_[k]) stocked_[k].store(false, std::memory_order_relaxed);
      return b;
    }
    FreeSlot* f = free_[k];
    count = static_cast<uint32_t>(freeCount_[k]);
    free_[k] = nullptr;
    freeCount_[k] = 0;
    stocked_[k].store(false, std::memory_order_relaxed);
    return f;
  }

  // `count` free slots of size class `k`, linked from `head`.
  void PutBatch(size_t k, FreeSlot* head, uint32_t count) {
    head->setCount(count);
    MutexLock lock(mu_);
    head->setNextBatch(batches_[k]);
    batches_[k] = head;
    stocked_[k].store(true, std::memory_order_relaxed);
  }

  // Room for a thread's new slots, enough for any record: a rest a thread
  // left, else a new chunk.
  void TakeRoom(char*& next, char*& end) {
    {
      MutexLock lock(mu_);
      if (SpareRest* r = rests_) {
        rests_ = r->next();
        next = reinterpret_cast<char*>(r);
        end = r->end();
        return;
      }
    }
    next = newChunk();
    end = next + kChunkBytes;
  }

  // Gives back the unused room [next, end) of a thread's chunk: room for
  // any record is kept for TakeRoom; less becomes a free slot of its size.
  void PutRoom(char* next, char* end) {
    MutexLock lock(mu_);
    keepRoom(next, end);
  }

 private:
  RecordSlabs() = default;

  void pushFree(size_t k, FreeSlot* f) REQUIRES(mu_) {
    f->setNext(free_[k]);
    free_[k] = f;
    freeCount_[k]++;
    stocked_[k].store(true, std::memory_order_relaxed);
  }

  void keepRoom(char* next, char* end) REQUIRES(mu_) {
    const auto bytes = static_cast<size_t>(end - next);
    if (bytes < sizeof(FileRecord)) return;  // too small for any record
    if (bytes < kLargestSlot) {
      pushFree(bytes / kSlotGrain, reinterpret_cast<FreeSlot*>(next));
      return;
    }
    auto* r = reinterpret_cast<SpareRest*>(next);
    r->set(rests_, end);
    rests_ = r;
  }

  // `bytes` from the shared chunk, a new one when it has too little left
  // (what it had left becomes a free slot or a spare rest).
  void* carve(size_t bytes) REQUIRES(mu_) {
    if (static_cast<size_t>(end_ - next_) < bytes) {
      keepRoom(next_, end_);
      next_ = newChunk();
      end_ = next_ + kChunkBytes;
    }
    void* p = next_;
    next_ += bytes;
    return p;
  }

  Mutex mu_;
  FreeSlot* batches_[kSizes] GUARDED_BY(mu_) = {};  // linked by nextBatch
  FreeSlot* free_[kSizes] GUARDED_BY(mu_) = {};
  size_t freeCount_[kSizes] GUARDED_BY(mu_) = {};
  // Whether batches_ or free_ of a size may hold a slot; set and cleared
  // under mu_, read without it by TakeBatch.
  std::atomic<bool> stocked_[kSizes] = {};
  SpareRest* rests_ GUARDED_BY(mu_) = nullptr;
  std::unordered_map<size_t, std::vector<void*>> large_ GUARDED_BY(mu_);  // freed large records by size
  // New slots of every size come from one chunk in turn, so records made
  // one after another (a folder's entries) lie side by side, as the snapshot
  // and the ranking read them.
  char* next_ GUARDED_BY(mu_) = nullptr;  // the unused rest of the chunk
  char* end_ GUARDED_BY(mu_) = nullptr;
};

// Set once the thread's cache is gone (the thread is ending): its last
// records are freed through the shared lists.
thread_local bool tlsSlotsGone = false;

// A thread's own free slots per size and its own chunk, used without a
// lock. Up to twice kBatchSlots slots of a size are kept; beyond that a
// batch goes to the shared lists, and an empty cache takes a batch from
// them. Whatever the thread holds goes back to the shared lists when it
// ends, so records made on one thread may be freed on any other.
class ThreadSlots {
 public:
  ~ThreadSlots() {
    tlsSlotsGone = true;
    RecordSlabs& shared = RecordSlabs::Get();
    for (size_t k = 0; k < kSizes; k++) {
      List& l = lists_[k];
      if (l.head) shared.PutBatch(k, l.head, l.count);
      if (l.spill) shared.PutBatch(k, l.spill, l.spillCount);
    }
    if (next_) shared.PutRoom(next_, end_);
  }

  void* Allocate(size_t slot) {
    const size_t k = slot / kSlotGrain;
    List& l = lists_[k];
    if (!l.head) {
      if (l.spill) {
        l.head = std::exchange(l.spill, nullptr);
        l.count = std::exchange(l.spillCount, 0);
      } else {
        l.head = RecordSlabs::Get().TakeBatch(k, l.count);
      }
    }
    if (l.head) {
      l.count--;
      return popSlot(l.head);
    }
    if (static_cast<size_t>(end_ - next_) < slot) {
      RecordSlabs::Get().PutRoom(next_, end_);
      RecordSlabs::Get().TakeRoom(next_, end_);
    }
    void* p = next_;
    next_ += slot;
    return p;
  }

  void Free(void* p, size_t slot) {
    const size_t k = slot / kSlotGrain;
    auto* f = static_cast<FreeSlot*>(p);
    List& l = lists_[k];
    if (l.count < kBatchSlots) {
      f->setNext(l.head);
      l.head = f;
      l.count++;
      return;
    }
    f->setNext(l.spill);
    l.spill = f;
    if (++l.spillCount == kBatchSlots) {
      RecordSlabs::Get().PutBatch(k, std::exchange(l.spill, nullptr), kBatchSlots);
      l.spillCount = 0;
    }
  }

 private:
  struct List {
    FreeSlot* head = nullptr;
    uint32_t count = 0;
    FreeSlot* spill = nullptr;  // filled once `head` holds kBatchSlots
    uint32_t spillCount = 0;
  };
  List lists_[kSizes];
  char* next_ = nullptr;  // the unused rest of the thread's chunk
  char* end_ = nullptr;
};

// The calling thread's cache; null once it is gone, and on Windows, where
// MinGW may free a thread's emulated TLS before its thread_local
// destructors run (records there take the shared lock each time).
ThreadSlots* threadSlots() {
#ifdef _WIN32
  return nullptr;
#else
  if (tlsSlotsGone) return nullptr;
  thread_local ThreadSlots slots;
  return &slots;
#endif
}

size_t slotBytes(size_t bytes) { return (bytes + kSlotGrain - 1) / kSlotGrain * kSlotGrain; }

void* allocateRecord(size_t bytes) {
  const size_t slot = slotBytes(bytes);
  if (slot > kLargestSlot) return RecordSlabs::Get().AllocateLarge(slot);
  if (ThreadSlots* own = VELK_RECORD_SLABS ? threadSlots() : nullptr) return own->Allocate(slot);
  return RecordSlabs::Get().Allocate(slot);
}

#if !VELK_RECORD_SLABS
// Under the address sanitizer a freed record's slot waits poisoned, as the
// sanitizer's own freed blocks do, so that a use after free is caught; it
// goes back to the shared lists only once kBytes more have been freed, so
// that memory stays bounded in long runs.
class Quarantine {
 public:
  static constexpr size_t kBytes = 64 << 20;

  static void Put(void* p, size_t slot) {
    static Quarantine* q = new Quarantine();  // never destroyed: records may outlive statics
    q->put(p, slot);
  }

 private:
  void put(void* p, size_t slot) {
    ASAN_POISON_MEMORY_REGION(p, slot);
    MutexLock lock(mu_);
    waiting_.push_back({p, slot});
    bytes_ += slot;
    while (bytes_ > kBytes) {
      const Freed f = waiting_.front();
      waiting_.pop_front();
      bytes_ -= f.slot;
      ASAN_UNPOISON_MEMORY_REGION(f.p, f.slot);
      if (f.slot > kLargestSlot) {
        RecordSlabs::Get().FreeLarge(f.p, f.slot);
      } else {
        RecordSlabs::Get().Free(f.p, f.slot);
      }
    }
  }

  struct Freed {
    void* p;
    size_t slot;
  };
  Mutex mu_;
  std::deque<Freed> waiting_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};
#endif

void freeRecord(void* p, size_t bytes) {
  const size_t slot = slotBytes(bytes);
#if !VELK_RECORD_SLABS
  Quarantine::Put(p, slot);
  return;
#endif
  if (slot > kLargestSlot) {
    RecordSlabs::Get().FreeLarge(p, slot);
    return;
  }
  if (ThreadSlots* own = threadSlots()) {
    own->Free(p, slot);
    return;
  }
  RecordSlabs::Get().Free(p, slot);
}

}  // namespace

char* RecordSpace::Take(size_t bytes) {
  static std::once_flag reserved;
  static size_t size = 0;
  std::call_once(reserved, [] {
    // Less where the process may not map that much (an address-space
    // limit): records are fewer then anyway.
    for (size = kBytes; size >= (size_t{256} << 20); size /= 2)
      if (char* p = memory::ReserveSpace(size)) {
        base_ = reinterpret_cast<uintptr_t>(p);
        return;
      }
    size = 0;
  });
  const size_t at = used_.fetch_add(bytes, std::memory_order_relaxed);
  char* p = reinterpret_cast<char*>(base_ + at);
  if (at + bytes > size || !memory::CommitSpace(p, bytes)) throw std::bad_alloc();
  return p;
}

RecordRef NewFileRecord(std::string_view rawPath, int64_t size, int64_t createdAt, int64_t modifiedAt,
                        bool isDir, bool onNetworkMount) {
  // The thread's last folder text came from a cleaned path, so a path in
  // that folder whose name is a plain element is clean too.
  const PathSplit raw = SplitRecordPath(rawPath);
  if (const DirNode* last = lastDir(); raw.hasDir && last && raw.name != ".." && last->PathEquals(raw.dir)) {
#ifdef _WIN32
    bool unc = rawPath.size() >= 2 && path::IsSeparator(rawPath[0]) && path::IsSeparator(rawPath[1]);
#else
    bool unc = false;
#endif
    return NewFileRecordInDir(last, raw.name, size, createdAt, modifiedAt, isDir, unc || onNetworkMount);
  }
  // Paths from a scan or the cache file are nearly always clean already.
  std::string cleanedCopy;
  std::string_view cleaned = rawPath;
  if (!path::KnownClean(rawPath)) {
    cleanedCopy = path::Clean(rawPath);
    cleaned = cleanedCopy;
  }
  PathSplit split = SplitRecordPath(cleaned);
#ifdef _WIN32
  bool unc = cleaned.size() >= 2 && path::IsSeparator(cleaned[0]) && path::IsSeparator(cleaned[1]);
#else
  bool unc = false;
#endif
  RefPtr<const DirNode> dir;
  if (split.hasDir) dir = internCached(split.dir);
  return NewFileRecordInDir(dir.get(), split.name, size, createdAt, modifiedAt, isDir, unc || onNetworkMount);
}

RecordRef NewFileRecordInDir(const DirNode* dir, std::string_view name, int64_t size, int64_t createdAt,
                             int64_t modifiedAt, bool isDir, bool onNetworkMount) {
  return FileRecord::make(dir, name, size, createdAt, modifiedAt, isDir, onNetworkMount, false);
}

DirRefBatch::DirRefBatch(RefPtr<const DirNode> dir, size_t count) : dir_(std::move(dir)), unused_(count) {
  if (dir_ && count > 0) dir_->refs_.fetch_add(static_cast<uint32_t>(count), std::memory_order_relaxed);
}

DirRefBatch::~DirRefBatch() {
  // dir_ still holds a reference of its own, so this never frees the node.
  if (dir_ && unused_ > 0) dir_->refs_.fetch_sub(static_cast<uint32_t>(unused_), std::memory_order_relaxed);
}

RecordRef DirRefBatch::Make(std::string_view name, int64_t size, int64_t createdAt, int64_t modifiedAt,
                            bool isDir, bool onNetworkMount) {
  const bool taken = unused_ > 0;
  if (taken) unused_--;
  return FileRecord::make(dir_.get(), name, size, createdAt, modifiedAt, isDir, onNetworkMount, taken);
}

RecordRef FileRecord::make(const DirNode* dir, std::string_view name, int64_t size, int64_t createdAt,
                           int64_t modifiedAt, bool isDir, bool onNetworkMount, bool dirRefTaken) {
  // An ASCII name's lower form is its letters folded, as cheap to make
  // again as to read back: only other names keep theirs. Folding keeps an
  // ASCII name's length and dots, so it needs no lower form made here.
  const bool ascii = isAscii(name);
  std::string lower;
  bool lowerSame;
  if (ascii) {
    lowerSame = std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  } else {
    lowerSame = text::IsLower(name);
    if (!lowerSame) lower = text::ToLower(name);
  }
  const bool lowerStored = !lowerSame && !ascii;
  // The lower form where one is kept; otherwise the name, whose length and
  // dots an ASCII folding keeps.
  std::string_view nameLower = lowerStored ? std::string_view(lower) : name;

  size_t extLen = 0;
  if (!isDir) {
    size_t dot = nameLower.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < nameLower.size()) extLen = nameLower.size() - dot - 1;
  }

  uint8_t flags = (isDir ? FileRecord::kIsDir : 0) | (lowerSame ? FileRecord::kLowerSame : 0) |
                  (lowerStored ? FileRecord::kLowerStored : 0) |
                  (onNetworkMount ? FileRecord::kIsNetwork : 0);
  if (modifiedAt < 0 || modifiedAt > int64_t{0xFFFFFFFF}) flags |= FileRecord::kWideModified;
  if (createdAt != modifiedAt) flags |= FileRecord::kOwnCreated;
  if (size < 0 || size > int64_t{0xFFFFFFFF}) flags |= FileRecord::kWideSize;
  const size_t lowerBytes = lowerStored ? lower.size() : 0;
  if (name.size() >= FileRecord::kLongLen || lowerStored) flags |= FileRecord::kLensInExtra;

  const size_t bytes = sizeof(FileRecord) + FileRecord::extraBytes(flags) + name.size() + lowerBytes;
  auto* rec = new (allocateRecord(bytes)) FileRecord();
  // The new record's one reference, stored plainly: no other thread sees it yet.
  rec->refs_.store(1, std::memory_order_relaxed);
  rec->flags_ = flags;
  rec->extLen_ = extLen < FileRecord::kLongExt ? static_cast<uint8_t>(extLen) : FileRecord::kLongExt;
  char* d = reinterpret_cast<char*>(rec + 1);
  // The wide fields in the order of their flags' bits (see wide()).
  if (flags & FileRecord::kOwnCreated) {
    std::memcpy(d, &createdAt, sizeof createdAt);
    d += sizeof createdAt;
  }
  if (flags & FileRecord::kWideModified) {
    std::memcpy(d, &modifiedAt, sizeof modifiedAt);
    d += sizeof modifiedAt;
  } else {
    rec->modified32_ = static_cast<uint32_t>(modifiedAt);
  }
  if (flags & FileRecord::kWideSize) {
    std::memcpy(d, &size, sizeof size);
    d += sizeof size;
  } else {
    rec->size32_ = static_cast<uint32_t>(size);
  }
  if (flags & FileRecord::kLensInExtra) {
    const uint32_t lens[2] = {static_cast<uint32_t>(name.size()), static_cast<uint32_t>(nameLower.size())};
    std::memcpy(d, lens, sizeof lens);
    d += sizeof lens;
  } else {
    rec->nameLen_ = static_cast<uint8_t>(name.size());
  }
  name.copy(d, name.size());
  if (lowerStored) lower.copy(d + name.size(), lower.size());
  if (dir) {
    if (!dirRefTaken) dir->AddRef();
    rec->dirId_ = dir->Id();
  }
  return RecordRef::Adopt(rec);
}

std::string_view FileRecord::NameLower(std::string& scratch) const {
  if (flags_ & kLowerSame) return Name();
  if (flags_ & kLowerStored) return storedLower();
  scratch.assign(Name());
  FoldAscii(scratch.data(), scratch.size());
  return scratch;
}

std::string_view FileRecord::Ext(std::string& scratch) const {
  const size_t len = ExtSize();
  if (flags_ & (kLowerSame | kLowerStored)) {
    std::string_view lower = (flags_ & kLowerSame) ? Name() : storedLower();
    return lower.substr(lower.size() - len);
  }
  std::string_view name = Name();
  scratch.assign(name.substr(name.size() - len));
  FoldAscii(scratch.data(), scratch.size());
  return scratch;
}

size_t FileRecord::longExtSize() const {
  std::string scratch;
  std::string_view lower = NameLower(scratch);
  return lower.size() - lower.rfind('.') - 1;
}

size_t FileRecord::FootprintBytes() const {
  size_t bytes =
      sizeof(FileRecord) + extraBytes(flags_) + nameLen() + ((flags_ & kLowerStored) ? nameLowerLen() : 0);
  return slotBytes(bytes);
}

void FileRecord::Release() const {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const DirNode* dir = Dir();
  const size_t bytes =
      sizeof(FileRecord) + extraBytes(flags_) + nameLen() + ((flags_ & kLowerStored) ? nameLowerLen() : 0);
  this->~FileRecord();
  freeRecord(const_cast<FileRecord*>(this), bytes);
  if (dir) dir->Release();
}

void FileRecord::AppendPath(std::string& out) const {
  if (const DirNode* dir = Dir()) {
    dir->AppendPath(out);
    out.push_back(path::kSeparator);
  }
  out.append(Name());
}

std::string FileRecord::Path() const {
  std::string out;
  const DirNode* dir = Dir();
  out.reserve((dir ? dir->PathSize() + 1 : 0) + nameLen());
  AppendPath(out);
  return out;
}

void FileRecord::AppendPathLower(std::string& out) const {
  if (const DirNode* dir = Dir()) {
    dir->AppendPathLower(out);
    out.push_back(path::kSeparator);
  }
  AppendNameLower(out);
}

std::string FileRecord::PathLower() const {
  std::string out;
  AppendPathLower(out);
  return out;
}

bool FileRecord::PathEquals(std::string_view p) const {
  const DirNode* node = Dir();
  if (!node) return p == Name();
  const size_t dir = node->PathSize();
  return p.size() == dir + 1 + nameLen() && p[dir] == path::kSeparator && p.substr(dir + 1) == Name() &&
         node->PathEquals(p.substr(0, dir));
}

uint64_t FileRecord::Hash() const {
  uint64_t nameHash = hashBytes(Name());
  const DirNode* dir = Dir();
  return dir ? combine(dir->Hash(), nameHash) : combine(kNoDirSeed, nameHash);
}

uint64_t FileRecord::PathHash(std::string_view p) {
  PathSplit s = SplitRecordPath(p);
  uint64_t nameHash = hashBytes(s.name);
  return s.hasDir ? combine(hashBytes(s.dir), nameHash) : combine(kNoDirSeed, nameHash);
}

}  // namespace velk
