#include "engine/cache_codec.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "engine/hot_path.h"
#include "platform/paths.h"

namespace velk::cachefile {
namespace {

// The stored record's fields, in field-number order.
enum Field : int { kPath, kName, kExt, kSize, kCreatedAt, kModifiedAt, kIsDir, kIsNetwork, kFieldCount };

// Predefined type ids. Values of bool, int, uint and float types are one
// unsigned integer each; bytes and strings are a length and the bytes.
// The record uses only some of them; the rest complete the format's list.
constexpr int64_t kBoolId = 1;
constexpr int64_t kIntId = 2;
[[maybe_unused]] constexpr int64_t kUintId = 3;
[[maybe_unused]] constexpr int64_t kFloatId = 4;
constexpr int64_t kBytesId = 5;
constexpr int64_t kStringId = 6;
constexpr int64_t kFirstDefinedId = 64;

struct FieldSpec {
  const char* name;
  int64_t typeId;
};
constexpr FieldSpec kFields[kFieldCount] = {
    {"Path", kStringId},   {"Name", kStringId},    {"Ext", kStringId}, {"Size", kIntId},
    {"CreatedAt", kIntId}, {"ModifiedAt", kIntId}, {"IsDir", kBoolId}, {"IsNetwork", kBoolId},
};

// Field numbers inside type definitions.
constexpr uint64_t kDefListType = 1;    // of a definition: a list type
constexpr uint64_t kDefStructType = 2;  // of a definition: a struct type

constexpr size_t uintLen(uint64_t v) {
  return v < 0x80 ? 1 : 1 + static_cast<size_t>(71 - std::countl_zero(v)) / 8;
}
// Signed integers: the low bit marks a negative value.
constexpr uint64_t zigzag(int64_t i) {
  return i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
}
constexpr int64_t unzigzag(uint64_t u) {
  return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
}

void appendUint(std::string& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  size_t n = uintLen(v) - 1;
  out.push_back(static_cast<char>(256 - n));
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>(v >> (8 * i)));
}
void appendInt(std::string& out, int64_t v) { appendUint(out, zigzag(v)); }
void appendString(std::string& out, std::string_view s) {
  appendUint(out, s.size());
  out.append(s);
}

std::string buildPreamble() {
  // The list type: a description with field 1 set, whose common part holds
  // only the Id (the Name is empty), and the element type id.
  std::string list;
  appendInt(list, -kListTypeId);
  appendUint(list, kDefListType + 1);  // delta from -1
  appendUint(list, 1);                 // common part
  appendUint(list, 2);                 // its Id (the empty Name is left out)
  appendInt(list, kListTypeId);
  appendUint(list, 0);
  appendUint(list, 1);  // Elem
  appendInt(list, kRecordTypeId);
  appendUint(list, 0);  // end of the list description
  appendUint(list, 0);  // end of the definition

  std::string rec;
  appendInt(rec, -kRecordTypeId);
  appendUint(rec, kDefStructType + 1);
  appendUint(rec, 1);  // common part
  appendUint(rec, 1);  // its Name
  appendString(rec, "diskFileRecord");
  appendUint(rec, 1);  // its Id
  appendInt(rec, kRecordTypeId);
  appendUint(rec, 0);
  appendUint(rec, 1);  // the field list
  appendUint(rec, kFieldCount);
  for (const FieldSpec& f : kFields) {
    appendUint(rec, 1);
    appendString(rec, f.name);
    appendUint(rec, 1);
    appendInt(rec, f.typeId);
    appendUint(rec, 0);
  }
  appendUint(rec, 0);  // end of the struct description
  appendUint(rec, 0);  // end of the definition

  std::string out;
  appendUint(out, list.size());
  out += list;
  appendUint(out, rec.size());
  out += rec;
  return out;
}

// Encoded bytes of a string field (delta, length, bytes); 0 when empty.
size_t stringFieldLen(size_t n) { return n == 0 ? 0 : 1 + uintLen(n) + n; }
size_t intFieldLen(int64_t v) { return v == 0 ? 0 : 1 + uintLen(zigzag(v)); }

// Bytes of a record's path before its name: its folder's path and a
// separator, 0 for a record without a folder. Records come folder by
// folder, so the last folder's figure is kept rather than looked up again.
class FolderBytes {
 public:
  size_t Of(const FileRecord& r) {
    if (r.DirId() != id_) {
      id_ = r.DirId();
      const DirNode* dir = r.Dir();
      bytes_ = dir ? dir->PathSize() + 1 : 0;
    }
    return bytes_;
  }

 private:
  uint32_t id_ = FileRecord::kNoDirId;
  size_t bytes_ = 0;
};

// The same figure where `dirText` is r's folder's path.
size_t folderBytes(const FileRecord& r, std::string_view dirText) {
  return r.DirId() != FileRecord::kNoDirId ? dirText.size() + 1 : 0;
}

// `folder`: FolderBytes of r.
size_t recordLen(const FileRecord* r, size_t folder) {
  if (!r) return 1;
  return stringFieldLen(folder + r->Name().size()) + stringFieldLen(r->Name().size()) +
         stringFieldLen(r->ExtSize()) + intFieldLen(r->Size()) + intFieldLen(r->CreatedAt()) +
         intFieldLen(r->ModifiedAt()) + (r->IsDir() ? 2 : 0) + (r->IsNetwork() ? 2 : 0) + 1;
}

char* writeUint(char* d, uint64_t v) {
  if (v < 0x80) {
    *d = static_cast<char>(v);
    return d + 1;
  }
  const size_t n = uintLen(v) - 1;
  *d++ = static_cast<char>(256 - n);
  for (size_t i = n; i-- > 0;) *d++ = static_cast<char>(v >> (8 * i));
  return d;
}

// Writes a record of recordLen(&r, ...) bytes at d without bounds checks: the
// caller has made room. `dirText` is r.Dir()'s path. The same bytes as
// Encoder::putRecord.
char* writeRecord(char* d, const FileRecord& r, std::string_view dirText) {
  int last = -1;
  auto delta = [&](int field) {
    *d++ = static_cast<char>(field - last);  // at most 8: one byte
    last = field;
  };
  const std::string_view name = r.Name();
  const size_t folder = folderBytes(r, dirText);
  if (size_t n = folder + name.size(); n > 0) {
    delta(kPath);
    d = writeUint(d, n);
    if (folder > 0) {
      std::memcpy(d, dirText.data(), dirText.size());
      d += dirText.size();
      *d++ = path::kSeparator;
    }
    std::memcpy(d, name.data(), name.size());
    d += name.size();
  }
  auto putString = [&](int field, std::string_view s) {
    if (s.empty()) return;
    delta(field);
    d = writeUint(d, s.size());
    std::memcpy(d, s.data(), s.size());
    d += s.size();
  };
  putString(kName, name);
  std::string extScratch;
  putString(kExt, r.Ext(extScratch));
  auto putInt = [&](int field, int64_t v) {
    if (v == 0) return;
    delta(field);
    d = writeUint(d, zigzag(v));
  };
  putInt(kSize, r.Size());
  putInt(kCreatedAt, r.CreatedAt());
  putInt(kModifiedAt, r.ModifiedAt());
  if (r.IsDir()) {
    delta(kIsDir);
    *d++ = 1;
  }
  if (r.IsNetwork()) {
    delta(kIsNetwork);
    *d++ = 1;
  }
  *d++ = 0;
  return d;
}

}  // namespace

const std::string& Preamble() {
  static const std::string preamble = buildPreamble();
  return preamble;
}

// ---- Encoder ----

Encoder::Encoder(fileio::WritableFile& out, size_t bufferBytes)
    : out_(out), cap_(std::max(bufferBytes, kMinBufferBytes)), buf_(new char[cap_]) {}

bool Encoder::spill() {
  if (!err_.ok()) return false;
  if (used_ > 0) {
    err_ = out_.Write(buf_.get(), used_);
    used_ = 0;
  }
  return err_.ok();
}

bool Encoder::room(size_t n) { return cap_ - used_ >= n || spill(); }

void Encoder::putBytes(const char* p, size_t n) {
  while (n > 0) {
    if (used_ == cap_ && !spill()) return;
    size_t k = std::min(n, cap_ - used_);
    std::memcpy(buf_.get() + used_, p, k);
    used_ += k;
    written_ += k;
    p += k;
    n -= k;
  }
}

void Encoder::putUint(uint64_t v) {
  if (!room(9)) return;
  char* d = buf_.get() + used_;
  size_t len;
  if (v < 0x80) {
    d[0] = static_cast<char>(v);
    len = 1;
  } else {
    size_t n = uintLen(v) - 1;
    d[0] = static_cast<char>(256 - n);
    for (size_t i = 0; i < n; i++) d[1 + i] = static_cast<char>(v >> (8 * (n - 1 - i)));
    len = n + 1;
  }
  used_ += len;
  written_ += len;
}

void Encoder::putRecord(const FileRecord& r, std::string_view dirText) {
  int last = -1;
  auto delta = [&](int field) {
    putUint(static_cast<uint64_t>(field - last));
    last = field;
  };
  const size_t folder = folderBytes(r, dirText);
  if (size_t n = folder + r.Name().size(); n > 0) {
    delta(kPath);
    putUint(n);
    if (folder > 0) {
      putBytes(dirText.data(), dirText.size());
      const char sep = path::kSeparator;
      putBytes(&sep, 1);
    }
    putBytes(r.Name().data(), r.Name().size());
  }
  auto putString = [&](int field, std::string_view s) {
    if (s.empty()) return;
    delta(field);
    putUint(s.size());
    putBytes(s.data(), s.size());
  };
  putString(kName, r.Name());
  std::string extScratch;
  putString(kExt, r.Ext(extScratch));
  auto putInt = [&](int field, int64_t v) {
    if (v == 0) return;
    delta(field);
    putUint(zigzag(v));
  };
  putInt(kSize, r.Size());
  putInt(kCreatedAt, r.CreatedAt());
  putInt(kModifiedAt, r.ModifiedAt());
  if (r.IsDir()) {
    delta(kIsDir);
    putUint(1);
  }
  if (r.IsNetwork()) {
    delta(kIsNetwork);
    putUint(1);
  }
  putUint(0);
}

Status Encoder::Encode(std::span<const FileRecord* const> records) { return encode(records); }
Status Encoder::Encode(const SharedRecords& records) { return encode(records); }

template <typename List>
Status Encoder::encode(const List& records) {
  const std::string& pre = Preamble();
  putBytes(pre.data(), pre.size());

  // Records are scattered over the heap, so both walks below fetch the
  // records a few steps ahead of their use.
  constexpr size_t kAhead = 16;
  auto prefetch = [&](size_t i) {
    if (i < records.size()) __builtin_prefetch(records[i]);
  };

  // The value message's length comes first, so add up the records' sizes;
  // that walk reads only lengths and numbers, not the path bytes.
  uint64_t body = uintLen(zigzag(kListTypeId)) + 1 + uintLen(records.size());
  FolderBytes folders;
  for (size_t i = 0; i < records.size(); i++) {
    prefetch(i + kAhead);
    const FileRecord* r = records[i];
    body += recordLen(r, r ? folders.Of(*r) : 0);
  }
  putUint(body);
  const uint64_t start = written_;
  putUint(zigzag(kListTypeId));
  putUint(0);  // a value that is not a struct follows a zero field delta
  putUint(records.size());
  // A folder keeps no text of its own: its path is built when the folder
  // changes from one record to the next (records come folder by folder),
  // from the last one's where the new folder lies in it or beside it.
  // The records keep their folders alive, so `textOf` names a live node.
  const DirNode* textOf = nullptr;
  uint32_t textId = FileRecord::kNoDirId;  // textOf's id, compared before looking a folder up
  std::string dirText;
  for (size_t i = 0; i < records.size(); i++) {
    prefetch(i + kAhead);
    if (const FileRecord* r = records[i]) {
      if (const uint32_t id = r->DirId(); id != FileRecord::kNoDirId && id != textId) {
        const DirNode* dir = r->Dir();
        const DirNode* parent = dir->Parent();
        if (textOf && parent && (parent == textOf || parent == textOf->Parent())) {
          dirText.resize(parent->PathSize());
          dirText.push_back(path::kSeparator);
          dirText.append(dir->Name());
        } else {
          dirText.clear();
          dir->AppendPath(dirText);
        }
        textOf = dir;
        textId = id;
      }
      // Most records fit the buffer's free space whole: written in one go.
      const size_t len = recordLen(r, folderBytes(*r, dirText));
      if (cap_ - used_ >= len) {
        char* end = writeRecord(buf_.get() + used_, *r, dirText);
        const size_t wrote = static_cast<size_t>(end - (buf_.get() + used_));
        used_ += wrote;
        written_ += wrote;
      } else {
        putRecord(*r, dirText);
      }
    } else {
      putUint(0);
    }
    if (!err_.ok()) return err_;
  }
  if (!err_.ok()) return err_;
  if (written_ - start != body) return Status::Error("record sizes changed while encoding");
  return Status();
}

Status Encoder::Flush() {
  spill();
  return err_;
}

// ---- Decoder ----

namespace {

struct FieldDef {
  int64_t typeId;
  int slot;  // a Field, or -1 for a field the record does not have
};

struct TypeDef {
  bool isList = false;
  int64_t elem = 0;              // list types
  std::vector<FieldDef> fields;  // struct types
};

class Decoder {
 public:
  Decoder(fileio::ReadableFile& in, RecordSink& sink, size_t bufferBytes)
      : in_(in),
        sink_(sink),
        keepNameAndExt_(sink.WantsNameAndExt()),
        cap_(std::max(bufferBytes, kMinBufferBytes)),
        buf_(new uint8_t[cap_]) {
    p_ = e_ = buf_.get();
  }

  Status Run();

 private:
  bool fail(std::string message) {
    if (err_.ok()) err_ = Status::Error(std::move(message));
    return false;
  }
  [[gnu::cold]] bool badPrefix(uint8_t b) { return fail(fmt::format("invalid integer prefix 0x{:02X}", b)); }
  uint64_t offset() const { return bufStart_ + static_cast<uint64_t>(p_ - buf_.get()); }
  // At least n bytes in the buffer (n <= kMinBufferBytes); fails at the end of
  // the input ("unexpected EOF") or on a read error.
  bool fill(size_t n);
  // True at a clean end of the input; false when bytes follow or on error.
  bool atEnd();
  // readUint and nextField are inlined where they are called: every field
  // of every record goes through them. `v` is 0 after a failure.
  bool readUint(uint64_t& v);
  bool readInt(int64_t& v);
  // A length-prefixed string into `out`, or skipped when out is null.
  bool readString(std::string* out);
  // Reads the next field delta of a struct with fields 0..maxField and
  // moves `field` on; `done` at the struct's end.
  bool nextField(int64_t& field, int64_t maxField, bool& done);

  bool defineType(int64_t id);
  bool readCommon(int64_t id);
  bool readListType(int64_t id, TypeDef& t);
  bool readStructType(int64_t id, TypeDef& t);
  bool readFieldDef(TypeDef& t, bool (&seen)[kFieldCount]);
  bool readValue(int64_t id);
  bool readRecord(const std::vector<FieldDef>& fields);

  fileio::ReadableFile& in_;
  RecordSink& sink_;
  const bool keepNameAndExt_;
  const size_t cap_;
  std::unique_ptr<uint8_t[]> buf_;
  const uint8_t* p_;
  const uint8_t* e_;
  uint64_t bufStart_ = 0;  // stream offset of buf_[0]
  uint64_t msgLeft_ = 0;   // bytes of the current message not yet read
  Status err_;
  std::unordered_map<int64_t, TypeDef> types_;
  StoredRecord rec_;
  std::string scratch_;
};

constexpr const char* kPastMessage = "data runs past the end of its message";

bool Decoder::fill(size_t n) {
  size_t have = static_cast<size_t>(e_ - p_);
  if (have >= n) return true;
  if (!err_.ok()) return false;
  bufStart_ += static_cast<uint64_t>(p_ - buf_.get());
  std::memmove(buf_.get(), p_, have);
  p_ = buf_.get();
  e_ = p_ + have;
  while (static_cast<size_t>(e_ - p_) < n) {
    uint8_t* end = const_cast<uint8_t*>(e_);
    Result<size_t> r = in_.Read(reinterpret_cast<char*>(end), cap_ - have);
    if (!r.ok()) {
      err_ = r.status();
      return false;
    }
    if (*r == 0) return fail("unexpected EOF");
    e_ += *r;
    have += *r;
  }
  return true;
}

bool Decoder::atEnd() {
  if (p_ < e_) return false;
  if (!err_.ok()) return false;
  bufStart_ += static_cast<uint64_t>(p_ - buf_.get());
  p_ = e_ = buf_.get();
  Result<size_t> r = in_.Read(reinterpret_cast<char*>(buf_.get()), cap_);
  if (!r.ok()) {
    err_ = r.status();
    return false;
  }
  e_ += *r;
  return *r == 0;
}

VELK_HOT bool Decoder::readUint(uint64_t& v) {
  v = 0;
  if (msgLeft_ == 0) return fail(kPastMessage);
  if (p_ == e_ && !fill(1)) return false;
  const uint8_t b = *p_;
  if (b < 0x80) {
    ++p_;
    --msgLeft_;
    v = b;
    return true;
  }
  const size_t n = 256u - b;
  if (n > 8) return badPrefix(b);
  if (msgLeft_ < n + 1) return fail(kPastMessage);
  if (static_cast<size_t>(e_ - p_) < n + 1 && !fill(n + 1)) return false;
  uint64_t x = 0;
  for (size_t i = 1; i <= n; i++) x = (x << 8) | p_[i];
  p_ += n + 1;
  msgLeft_ -= n + 1;
  v = x;
  return true;
}

bool Decoder::readInt(int64_t& v) {
  uint64_t u;
  if (!readUint(u)) return false;
  v = unzigzag(u);
  return true;
}

bool Decoder::readString(std::string* out) {
  uint64_t n;
  if (!readUint(n)) return false;
  // Checked before anything is kept, so a false length allocates nothing.
  if (n > msgLeft_) return fail(kPastMessage);
  if (out) out->clear();
  while (n > 0) {
    if (p_ == e_ && !fill(1)) return false;
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(e_ - p_)));
    if (out) out->append(reinterpret_cast<const char*>(p_), k);
    p_ += k;
    msgLeft_ -= k;
    n -= k;
  }
  return true;
}

VELK_HOT bool Decoder::nextField(int64_t& field, int64_t maxField, bool& done) {
  uint64_t delta;
  if (!readUint(delta)) return false;
  done = delta == 0;
  if (done) return true;
  if (delta > static_cast<uint64_t>(maxField - field))
    return fail(fmt::format("field number {} out of range", static_cast<uint64_t>(field) + delta));
  field += static_cast<int64_t>(delta);
  return true;
}

Status Decoder::Run() {
  bool sawMessage = false;
  bool sawValue = false;
  for (;;) {
    if (atEnd()) {
      if (sawValue) return Status();
      if (!sawMessage) return Status::Error("EOF");
      return Status::Error("no index value after the type definitions");
    }
    if (!err_.ok()) return err_;
    if (sawValue) return Status::Error("data after the index value");
    sawMessage = true;

    msgLeft_ = UINT64_MAX;
    uint64_t len;
    if (!readUint(len)) return err_;
    if (len == 0) return Status::Error("empty message");
    const uint64_t rest = in_.Size() > offset() ? in_.Size() - offset() : 0;
    if (len > rest)
      return Status::Error(fmt::format("message of {} bytes is longer than the {} bytes left", len, rest));
    msgLeft_ = len;

    int64_t id;
    if (!readInt(id)) return err_;
    if (id < 0) {
      if (id == INT64_MIN || !defineType(-id)) return err_.ok() ? Status::Error("bad type id") : err_;
    } else if (id == 0) {
      return Status::Error("type id 0");
    } else {
      if (!readValue(id)) return err_;
      sawValue = true;
    }
    if (msgLeft_ != 0)
      return Status::Error(fmt::format("{} bytes left over at the end of a message", msgLeft_));
  }
}

bool Decoder::defineType(int64_t id) {
  if (id < kFirstDefinedId) return fail(fmt::format("type id {} is reserved", id));
  if (types_.count(id)) return fail(fmt::format("type {} defined twice", id));
  TypeDef t;
  int64_t field = -1;
  bool done;
  if (!nextField(field, kDefStructType, done)) return false;
  if (done) return fail(fmt::format("empty definition of type {}", id));
  if (field == static_cast<int64_t>(kDefListType)) {
    if (!readListType(id, t)) return false;
  } else if (field == static_cast<int64_t>(kDefStructType)) {
    if (!readStructType(id, t)) return false;
  } else {
    return fail(fmt::format("type {} is neither a list nor a struct", id));
  }
  uint64_t end;
  if (!readUint(end)) return false;
  if (end != 0) return fail(fmt::format("type {} has more than one description", id));
  types_.emplace(id, std::move(t));
  return true;
}

bool Decoder::readCommon(int64_t id) {
  int64_t field = -1;
  bool done, haveId = false;
  for (;;) {
    if (!nextField(field, 1, done)) return false;
    if (done) break;
    if (field == 0) {
      if (!readString(nullptr)) return false;
    } else {
      int64_t named;
      if (!readInt(named)) return false;
      if (named != id) return fail(fmt::format("definition of type {} names id {}", id, named));
      haveId = true;
    }
  }
  if (!haveId) return fail(fmt::format("definition of type {} names no id", id));
  return true;
}

bool Decoder::readListType(int64_t id, TypeDef& t) {
  t.isList = true;
  int64_t field = -1;
  bool done, haveCommon = false;
  for (;;) {
    if (!nextField(field, 1, done)) return false;
    if (done) break;
    if (field == 0) {
      if (!readCommon(id)) return false;
      haveCommon = true;
    } else {
      if (!readInt(t.elem)) return false;
    }
  }
  if (!haveCommon) return fail(fmt::format("definition of type {} names no id", id));
  if (t.elem <= 0) return fail(fmt::format("list type {} has no element type", id));
  return true;
}

bool Decoder::readStructType(int64_t id, TypeDef& t) {
  int64_t field = -1;
  bool done, haveCommon = false;
  bool seen[kFieldCount] = {};
  for (;;) {
    if (!nextField(field, 1, done)) return false;
    if (done) break;
    if (field == 0) {
      if (!readCommon(id)) return false;
      haveCommon = true;
    } else {
      uint64_t count;
      if (!readUint(count)) return false;
      if (count > msgLeft_) return fail(fmt::format("field count {} exceeds its message", count));
      for (uint64_t i = 0; i < count; i++)
        if (!readFieldDef(t, seen)) return false;
    }
  }
  if (!haveCommon) return fail(fmt::format("definition of type {} names no id", id));
  return true;
}

bool Decoder::readFieldDef(TypeDef& t, bool (&seen)[kFieldCount]) {
  int64_t field = -1, typeId = 0;
  bool done;
  scratch_.clear();
  for (;;) {
    if (!nextField(field, 1, done)) return false;
    if (done) break;
    if (field == 0) {
      if (!readString(&scratch_)) return false;
    } else {
      if (!readInt(typeId)) return false;
    }
  }
  if (typeId < kBoolId || typeId > kStringId)
    return fail(fmt::format("field \"{}\" has unsupported type {}", scratch_, typeId));
  int slot = -1;
  for (int i = 0; i < kFieldCount; i++) {
    if (scratch_ != kFields[i].name) continue;
    if (typeId != kFields[i].typeId)
      return fail(fmt::format("field \"{}\" has type {}, want {}", scratch_, typeId, kFields[i].typeId));
    if (seen[i]) return fail(fmt::format("field \"{}\" defined twice", scratch_));
    seen[i] = true;
    slot = i;
  }
  t.fields.push_back(FieldDef{typeId, slot});
  return true;
}

bool Decoder::readValue(int64_t id) {
  auto it = types_.find(id);
  if (it == types_.end()) return fail(fmt::format("value of undefined type {}", id));
  if (!it->second.isList) return fail("the index value is not a list");
  auto elem = types_.find(it->second.elem);
  if (elem == types_.end() || elem->second.isList)
    return fail(fmt::format("list element type {} is not a defined struct", it->second.elem));
  const std::vector<FieldDef>& fields = elem->second.fields;

  uint64_t delta, count;
  if (!readUint(delta)) return false;
  if (delta != 0) return fail("the index value does not follow a zero field delta");
  if (!readUint(count)) return false;
  // Every record takes at least one byte.
  if (count > msgLeft_) return fail(fmt::format("record count {} exceeds its message", count));
  sink_.OnCount(count);
  for (uint64_t i = 0; i < count; i++) {
    if (!readRecord(fields)) return false;
    sink_.OnRecord(rec_);
  }
  return true;
}

bool Decoder::readRecord(const std::vector<FieldDef>& fields) {
  rec_.path.clear();
  rec_.name.clear();
  rec_.ext.clear();
  rec_.size = rec_.createdAt = rec_.modifiedAt = 0;
  rec_.isDir = rec_.isNetwork = false;
  const int64_t maxField = static_cast<int64_t>(fields.size()) - 1;
  int64_t field = -1;
  bool done;
  for (;;) {
    if (!nextField(field, maxField, done)) return false;
    if (done) return true;
    const FieldDef& f = fields[static_cast<size_t>(field)];
    if (f.typeId == kStringId || f.typeId == kBytesId) {
      std::string* out = nullptr;
      if (f.slot == kPath) out = &rec_.path;
      if (f.slot == kName && keepNameAndExt_) out = &rec_.name;
      if (f.slot == kExt && keepNameAndExt_) out = &rec_.ext;
      if (!readString(out)) return false;
      continue;
    }
    uint64_t u;
    if (!readUint(u)) return false;
    switch (f.slot) {
      case kSize:
        rec_.size = unzigzag(u);
        break;
      case kCreatedAt:
        rec_.createdAt = unzigzag(u);
        break;
      case kModifiedAt:
        rec_.modifiedAt = unzigzag(u);
        break;
      case kIsDir:
        rec_.isDir = u != 0;
        break;
      case kIsNetwork:
        rec_.isNetwork = u != 0;
        break;
      default:
        break;  // a field the record does not have
    }
  }
}

}  // namespace

Status Decode(fileio::ReadableFile& in, RecordSink& sink, size_t bufferBytes) {
  return Decoder(in, sink, bufferBytes).Run();
}

}  // namespace velk::cachefile
