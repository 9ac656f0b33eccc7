// FileRecord: one indexed file or folder, immutable once built except for the
// atomic HasContent flag.
//
// Representation. A record stores its path as (folder, name): the bytes before
// the path's last separator live once in a shared, interned DirNode (itself
// a parent folder and a last element), and the record holds only its own
// last element. Every record of a folder shares the folder, and path
// questions (path tokens, scope prefixes) can be decided once per folder.
// Path() rebuilds the full text on demand. A record is a 20-byte fixed part
// (the folder held as its id), the fields that rarely differ from the usual
// (an own CreatedAt, a time or size beyond 32 bits, a name of 255 bytes or
// more) only when they do, then its name and, when it differs and is not
// plain ASCII, the name's lower-case form (ASCII names are folded when
// asked).
//
// Memory. Records are carved from large chunks in slots of a multiple of 4
// bytes, in the order they are made, rather than one heap block each: no
// per-block header, 4-byte instead of 16-byte granularity, and a folder's
// entries side by side as a scan or a load makes them. A freed record's slot
// goes on the free list of its size for the next record of that size; chunk
// memory is kept for the life of the process. The chunks come from one
// reserved range (RecordSpace), so a record's place in it is a 32-bit number
// (Id), which lists of every record hold instead of a pointer. Each thread
// keeps its own free slots and chunk and trades free slots with the shared
// lists in batches, so threads that make or free records at once (a scan's
// listing threads) rarely meet on a lock; a thread's slots go back to the
// shared lists when it ends.
// Folder nodes come from chunks too, in 8-byte slots under one lock (they
// are made far less often than records).
//
// Ownership. Records and folders are reference counted (RefPtr). A record
// lives while the index map, a result list or any other RefPtr refers to it,
// or a snapshot lists it (a snapshot holds no reference per record: see
// shared_records.h); a folder lives while any record (or RefPtr) refers to it.
// All methods are thread-safe; nothing but HasContent ever changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/dir_ids.h"
#include "engine/ref_ptr.h"

namespace velk {

// A folder shared by the records directly inside it. Its path is the bytes
// of their paths before the last separator ("C:" for "C:\x", "" for "/x").
// A node is a row of the folder tree: it holds its parent folder and its
// last element (the name), and the path is the parent's path, a separator
// and the name; a top node has no parent and its whole text as its name
// ("", "C:", the first "\" of a UNC path, and any text that does not split
// that way). No full path text is stored. Interned: two live DirNodes never
// have the same path.
class DirNode {
 public:
  std::string Path() const;
  void AppendPath(std::string& out) const;
  size_t PathSize() const { return pathLen_; }
  // Path() == text, without building Path().
  bool PathEquals(std::string_view text) const;
  // The lower-cased path, text::ToLower(Path()): each element's lower form
  // (as with a record's name, a plain ASCII element keeps no lower-case
  // copy and is folded when asked). PathLower builds it into `scratch`.
  std::string_view PathLower(std::string& scratch) const;
  void AppendPathLower(std::string& out) const;
  size_t PathLowerSize() const;
  // The folder this one lies in; null for a top node.
  const DirNode* Parent() const { return parent_; }
  // The last element: the bytes after the parent's path and a separator,
  // or the whole path of a top node.
  std::string_view Name() const { return {data(), nameLen()}; }
  // Dense id in [0, IdLimit()); ids of freed folders are reused. Lets a query
  // cache one answer per folder in a plain array.
  uint32_t Id() const { return id_; }
  // The hash of the path text: TextHash(Path()).
  uint64_t Hash() const { return hash_; }
  // The hash Hash() gives for a folder of this text.
  static uint64_t TextHash(std::string_view path);
  // One more than the largest id in use now.
  static uint32_t IdLimit();
  // Interns `path` (exact bytes) and its parent folders, and returns a
  // reference to its node.
  static RefPtr<const DirNode> Intern(std::string_view path);
  // Number of live folders (parents included), for tests and memory figures.
  static size_t LiveCount();
  // Bytes of this node's allocation (its parent not included), for memory figures.
  size_t FootprintBytes() const;

  void AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Releasing the last reference frees the node and releases its parent,
  // in a loop: a deep chain of folders left unused goes without recursion.
  void Release() const;

 private:
  friend class DirTable;
  friend class DirRefBatch;
  DirNode() = default;
  // The bytes asked for this node: the fixed part, the name and the kept lower form.
  size_t allocatedBytes() const {
    return sizeof(DirNode) + nameLen() + (lowerStored_ ? sizeof(uint32_t) + nameLowerLen() : 0);
  }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  char* data() { return reinterpret_cast<char*>(this + 1); }
  size_t nameLen() const { return pathLen_ - (parent_ ? parent_->pathLen_ + 1 : 0); }
  // The kept lower form's length (with lowerStored_ only), kept before it.
  size_t nameLowerLen() const {
    uint32_t len;
    std::memcpy(&len, data() + nameLen(), sizeof len);
    return len;
  }
  std::string_view nameLower() const { return {data() + nameLen() + sizeof(uint32_t), nameLowerLen()}; }

  mutable std::atomic<uint32_t> refs_{0};
  uint32_t id_ = 0;
  uint64_t hash_ = 0;
  const DirNode* parent_ = nullptr;  // owns one reference
  uint32_t pathLen_ = 0;
  bool lowerSame_ = true;     // the name is its own lower form
  bool lowerStored_ = false;  // the name's lower form follows it
  // This node or one above keeps a lower form (else the lower path is as
  // long as the path).
  bool lowerStoredOnPath_ = false;
  // Followed in the same allocation by the name bytes and, when it differs
  // and the name is not plain ASCII, the lower-cased name's length (uint32)
  // and bytes.
};

static_assert(sizeof(DirNode) == 32, "a folder's fixed part is kept small");

// The one reserved range every record is carved from, so that a record can
// be named by a 32-bit number (FileRecord::Id): its offset in 4-byte steps.
// Taken pieces are never given back to it. Thread-safe.
class RecordSpace {
 public:
  static constexpr size_t kBytes = size_t{4} << 32;  // 2^32 steps of 4 bytes
  static uintptr_t Base() { return base_; }
  // `bytes` (a multiple of 64 KiB) of fresh space, readable and writable;
  // throws std::bad_alloc once the range is used up or refused.
  static char* Take(size_t bytes);

 private:
  static inline uintptr_t base_ = 0;  // set once, before the first piece is taken
  static inline std::atomic<size_t> used_{0};
};

class FileRecord;
using RecordRef = RefPtr<const FileRecord>;

class FileRecord {
 public:
  friend RecordRef NewFileRecord(std::string_view path, int64_t size, int64_t createdAt, int64_t modifiedAt,
                                 bool isDir, bool onNetworkMount);
  friend RecordRef NewFileRecordInDir(const DirNode* dir, std::string_view name, int64_t size,
                                      int64_t createdAt, int64_t modifiedAt, bool isDir, bool onNetworkMount);
  friend class DirRefBatch;

  std::string Path() const;
  void AppendPath(std::string& out) const;
  std::string PathLower() const;
  void AppendPathLower(std::string& out) const;
  std::string_view Name() const { return {names(), nameLen()}; }
  // The lower-cased name. A plain ASCII name keeps no lower-case copy: its
  // lower form is folded into `scratch` when asked, and the view points
  // there; any other view points into the record.
  std::string_view NameLower(std::string& scratch) const;
  std::string NameLower() const {
    std::string scratch;
    return std::string(NameLower(scratch));
  }
  void AppendNameLower(std::string& out) const {
    if (flags_ & kLowerStored) {
      out.append(storedLower());
      return;
    }
    const size_t at = out.size();
    out.append(Name());
    if (!(flags_ & kLowerSame)) FoldAscii(out.data() + at, out.size() - at);
  }
  // ASCII lower-casing in place: what text::ToLower does to an ASCII text.
  // Eight bytes at a time: a byte's top bit marks it as one of 'A'..'Z'
  // (below 0x80, at least 'A', not above 'Z'), and 0x20 is added there.
  static void FoldAscii(char* p, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kTops = 0x8080808080808080ULL;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      const uint64_t low = w & ~kTops;
      const uint64_t atLeastA = low + (0x80 - 'A') * kOnes, aboveZ = low + (0x7F - 'Z') * kOnes;
      w |= ((atLeastA ^ aboveZ) & ~w & kTops) >> 2;
      std::memcpy(p + i, &w, 8);
    }
    for (; i < n; i++) p[i] = static_cast<char>(p[i] + ((p[i] >= 'A' && p[i] <= 'Z') ? 32 : 0));
  }
  size_t NameLowerSize() const { return (flags_ & kLowerStored) ? nameLowerLen() : nameLen(); }
  // Lower-cased extension without the dot; "" for folders and names without
  // one. Views as with NameLower(scratch).
  std::string_view Ext(std::string& scratch) const;
  std::string Ext() const {
    std::string scratch;
    return std::string(Ext(scratch));
  }
  size_t ExtSize() const { return extLen_ != kLongExt ? extLen_ : longExtSize(); }
  // The folder part of Path(), or null when Name() is the whole path (roots
  // such as "C:\" or "/", and relative single elements). The record holds
  // the folder's id; the node is looked up without a lock (see dir_ids.h).
  const DirNode* Dir() const { return dirId_ != kNoDirId ? DirIdMap::Find(dirId_) : nullptr; }
  // Dir()->Id() without looking the node up, or kNoDirId for no folder.
  // Equal for two records exactly when their Dir() is the same node.
  uint32_t DirId() const { return dirId_; }
  static constexpr uint32_t kNoDirId = 0xFFFFFFFF;

  int64_t Size() const { return (flags_ & kWideSize) ? wide(kWideSize) : size32_; }
  int64_t CreatedAt() const { return (flags_ & kOwnCreated) ? wide(kOwnCreated) : ModifiedAt(); }
  int64_t ModifiedAt() const { return (flags_ & kWideModified) ? wide(kWideModified) : modified32_; }
  bool IsDir() const { return flags_ & kIsDir; }
  bool IsNetwork() const { return flags_ & kIsNetwork; }
  // The file's text is cached or queued for caching. Set in place, without
  // the index lock, by content indexing; readers accept either value.
  bool HasContent() const { return hasContent_.load(std::memory_order_relaxed); }
  void SetHasContent(bool v) const { hasContent_.store(v, std::memory_order_relaxed); }

  // Path() == p, without building Path().
  bool PathEquals(std::string_view p) const;
  // Hash of Path(); equals PathHash(Path()).
  uint64_t Hash() const;
  static uint64_t PathHash(std::string_view path);

  // Bytes this record occupies in memory (its own allocation, folder not
  // included), for memory figures.
  size_t FootprintBytes() const;

  void AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const;

  // The record's number: its place in RecordSpace in 4-byte steps, so that
  // FromId(Id()) is the record. Lists of every record (the path table's)
  // hold numbers, half the size of pointers.
  uint32_t Id() const {
    return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(this) - RecordSpace::Base()) / 4);
  }
  static const FileRecord* FromId(uint32_t id) {
    return reinterpret_cast<const FileRecord*>(RecordSpace::Base() + uintptr_t{id} * 4);
  }

 private:
  // kLowerSame: the name is its own lower form. kLowerStored: the lower
  // form is kept after the name (names that are not plain ASCII); a name
  // with neither flag folds its ASCII letters when asked. kOwnCreated:
  // CreatedAt differs from ModifiedAt (scanners usually pass the same time
  // for both). kWideModified: ModifiedAt does not fit 32 unsigned bits;
  // kWideSize: Size does not either. kLensInExtra: the name's length and
  // its lower form's are kept as 32-bit values (a name of kLongLen bytes or
  // more, or one that keeps its lower form). Each keeps its value after the
  // fixed fields (see extra()).
  enum : uint8_t {
    kIsDir = 1,
    kIsNetwork = 2,
    kLowerSame = 4,
    kOwnCreated = 8,
    kWideModified = 16,
    kLensInExtra = 32,
    kLowerStored = 64,
    kWideSize = 128,
  };
  static constexpr uint8_t kLongExt = 0xFF;  // Ext() is found again when asked
  static constexpr uint8_t kLongLen = 0xFF;
  FileRecord() = default;
  // NewFileRecordInDir; with `dirRefTaken`, the caller has already taken
  // the record's reference to `dir`.
  static RecordRef make(const DirNode* dir, std::string_view name, int64_t size, int64_t createdAt,
                        int64_t modifiedAt, bool isDir, bool onNetworkMount, bool dirRefTaken);
  size_t longExtSize() const;
  // The lower form's bytes, which only a name with kLowerStored keeps.
  std::string_view storedLower() const { return {names() + nameLen(), nameLowerLen()}; }
  // The optional fields, in this order: the own CreatedAt, the wide
  // ModifiedAt, the wide Size (int64 each), then the lengths of the name and
  // its lower form (uint32 each). Then the name bytes and, with
  // kLowerStored, the lower-cased name.
  const char* extra() const { return reinterpret_cast<const char*>(this + 1); }
  static constexpr uint8_t kWideFields = kWideModified | kOwnCreated | kWideSize;
  // How many of kWideFields `flags` has: three bit tests, where a popcount
  // is a library call on builds for the baseline x86-64.
  static size_t wideCount(uint8_t flags) {
    static_assert(kWideFields == ((1 << 3) | (1 << 4) | (1 << 7)), "the bits tested below");
    return static_cast<size_t>(((flags >> 3) & 1) + ((flags >> 4) & 1) + ((flags >> 7) & 1));
  }
  static size_t extraBytes(uint8_t flags) { return 8 * wideCount(flags) + ((flags & kLensInExtra) ? 8 : 0); }
  // The int64 field `which` (one of kWideFields), after those before it.
  int64_t wide(uint8_t which) const {
    int64_t v;
    const size_t before = wideCount(flags_ & (which - 1));
    std::memcpy(&v, extra() + 8 * before, sizeof v);
    return v;
  }
  uint32_t longLen(size_t k) const {
    uint32_t v;
    std::memcpy(&v, extra() + extraBytes(flags_) - 8 + 4 * k, sizeof v);
    return v;
  }
  size_t nameLen() const { return (flags_ & kLensInExtra) ? longLen(0) : nameLen_; }
  size_t nameLowerLen() const { return (flags_ & kLensInExtra) ? longLen(1) : nameLen_; }
  const char* names() const { return extra() + extraBytes(flags_); }

  // 20 bytes before the optional fields and the name, all at most 4-byte
  // aligned: records lie in 4-byte slots.
  mutable std::atomic<uint32_t> refs_{0};
  uint32_t modified32_ = 0;    // ModifiedAt unless kWideModified
  uint32_t dirId_ = kNoDirId;  // the folder's id; the record owns one reference to it
  uint32_t size32_ = 0;        // Size unless kWideSize
  uint8_t flags_ = 0;
  mutable std::atomic<bool> hasContent_{false};
  uint8_t extLen_ = 0;
  uint8_t nameLen_ = 0;  // unless kLensInExtra
};

static_assert(sizeof(FileRecord) == 20, "the fixed part of a record is kept small");
static_assert(alignof(FileRecord) <= 4, "records lie in 4-byte slots");
static_assert(DirIdMap::kIdLimit <= FileRecord::kNoDirId, "no folder id is taken for the no-folder mark");

// Builds a record: `path` is cleaned (native flavour); Name, Ext and the
// lower-case forms are derived. IsNetwork is true for a UNC path on Windows,
// and wherever the caller says the entry lies on a network mount (the only
// way on Linux, where "//x" cleans to "/x"). Touches no index.
RecordRef NewFileRecord(std::string_view path, int64_t size, int64_t createdAt, int64_t modifiedAt,
                        bool isDir, bool onNetworkMount = false);

// The same record as NewFileRecord(path) for a path that is already clean
// and splits into the folder text dir->Path() and `name` (see
// SplitRecordPath); `dir` null for a path that is its own name. Skips the
// cleaning and the folder lookup: for callers that build paths one element
// at a time, such as a scan.
RecordRef NewFileRecordInDir(const DirNode* dir, std::string_view name, int64_t size, int64_t createdAt,
                             int64_t modifiedAt, bool isDir, bool onNetworkMount = false);

// Makes records in one folder as NewFileRecordInDir does, with the folder
// references of up to `count` of them taken in one step rather than one
// atomic step per record (a scan makes a folder's entries together). The
// references left unused are given back when the batch goes. One thread.
class DirRefBatch {
 public:
  DirRefBatch(RefPtr<const DirNode> dir, size_t count);
  ~DirRefBatch();
  DirRefBatch(const DirRefBatch&) = delete;
  DirRefBatch& operator=(const DirRefBatch&) = delete;

  const DirNode* dir() const { return dir_.get(); }
  // The record NewFileRecordInDir(dir(), ...) makes; past `count` records,
  // the reference is taken as there.
  RecordRef Make(std::string_view name, int64_t size, int64_t createdAt, int64_t modifiedAt, bool isDir,
                 bool onNetworkMount);

 private:
  RefPtr<const DirNode> dir_;
  size_t unused_;
};

// How a cleaned path splits into the folder text and the name: the name is
// the text after the last separator unless that leaves nothing, ".", "/" or
// "\", in which case the name is the whole path and there is no folder.
struct PathSplit {
  bool hasDir;
  std::string_view dir;
  std::string_view name;
};
PathSplit SplitRecordPath(std::string_view path);

}  // namespace velk
