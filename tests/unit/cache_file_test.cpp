/*
 * Tests the index cache file: what SaveToFile writes byte for byte, what LoadFromFile reads back
 * and merges into an index, which streams it rejects without touching the index, and how saves
 * behave when a step fails or the process dies. Expected streams are built by the local helpers
 * (putU, putI, putS, message and the type-definition builders), which are kept apart from the
 * encoder under test, so a change on either side shows up as a mismatch. Save failures come from
 * SaveFileOps hooks: a FailingFile wrapper around the real temporary file, or a replace step that
 * always fails. The crash tests fork a child that is killed mid-save. Each test works in its own
 * TempDir.
 */
#include "engine/cache_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "engine/cache_codec.h"
#include "platform/paths.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// ---- helpers ----

using velk::testing::TempDir;

// Reads the whole file as raw bytes. A missing file gives an empty result, because the stream
// fails and the iterator range is then empty.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// Creates or truncates the file, then writes the exact bytes. Tests use it to put hand-built
// streams where LoadFromFile will read them.
void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each int becomes one byte, so values from 0x80 to 0xFF are stored as that byte even where char
// is signed.
Bytes hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// A native absolute path from elements: "C:" + sep + "a.txt" is "C:\a.txt"
// on Windows and "C:/a.txt" elsewhere, the same number of bytes.
std::string nativePath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    // A separator goes only between parts, so a leading empty part gives a leading separator: {"",
    // "x", "a.txt"} gives "/x/a.txt" on POSIX.
    if (!out.empty()) out.push_back(path::kSeparator);
    out.append(p);
  }
  return out;
}

// Encoding primitives for hand-built streams (kept independent of the
// encoder under test).
void putU(Bytes& b, uint64_t v) {
  // Values below 128 take a single byte that holds the value itself.
  if (v < 128) {
    b.push_back(static_cast<char>(v));
    return;
  }
  // Larger values are written as their big-endian bytes with no leading zero bytes, preceded by
  // 256 minus the byte count. For example, 300 becomes 0x01 0x2C with the prefix 0xFE.
  Bytes be;
  while (v) {
    be.insert(be.begin(), static_cast<char>(v & 0xFF));
    v >>= 8;
  }
  // At most eight bytes are needed, so the prefix byte is always between 0xF8 and 0xFF, and never
  // below 128 where it could be read as a one-byte value.
  b.push_back(static_cast<char>(256 - be.size()));
  b += be;
}
void putI(Bytes& b, int64_t v) {
  // Non-negative values are shifted left one bit. Negative values store -(v+1) shifted, with the
  // low bit set. So 100 is written as 200, -1 as 1, and -65 as 129. INT64_MIN becomes all ones
  // without overflow, because v+1 is negated rather than v.
  putU(b, v < 0 ? (static_cast<uint64_t>(-(v + 1)) << 1) | 1 : static_cast<uint64_t>(v) << 1);
}
// A string is its byte length followed by the raw bytes, with no terminator.
void putS(Bytes& b, std::string_view s) {
  putU(b, s.size());
  b += s;
}
// Every message is framed by its body length, written as an unsigned value in front of the body.
Bytes message(const Bytes& body) {
  Bytes out;
  putU(out, body.size());
  return out + body;
}

// One field of a hand-built struct definition: its name and the type id the reader is told it has.
struct FieldDesc {
  std::string name;
  int64_t typeId;
};

// Defines type `id` as a list of `elem`. The message opens with the negated id, while a value
// message (see listValue) opens with the positive id. The fixed bytes are laid out the way the
// encoder's preamble has them.
Bytes listTypeDef(int64_t id, int64_t elem) {
  Bytes b;
  putI(b, -id);
  b += hex({0x02, 0x01, 0x02});
  putI(b, id);
  b += hex({0x00, 0x01});
  putI(b, elem);
  b += hex({0x00, 0x00});
  return message(b);
}

// Defines type `id` as the record struct named "diskFileRecord", followed by its field count and
// then each field's name and type id in the given order.
Bytes structTypeDef(int64_t id, const std::vector<FieldDesc>& fields) {
  Bytes b;
  putI(b, -id);
  b += hex({0x03, 0x01, 0x01});
  putS(b, "diskFileRecord");
  b += hex({0x01});
  putI(b, id);
  b += hex({0x00, 0x01});
  putU(b, fields.size());
  for (const FieldDesc& f : fields) {
    // Each field is wrapped in the same fixed bytes before its name, between name and type id, and
    // after the type id.
    b += hex({0x01});
    putS(b, f.name);
    b += hex({0x01});
    putI(b, f.typeId);
    b += hex({0x00});
  }
  // Closing bytes of the struct definition, matching the tail of the record type in the
  // empty-index test.
  b += hex({0x00, 0x00});
  return message(b);
}

// The value message: list id, the zero delta, the count, the elements.
Bytes listValue(int64_t listId, uint64_t count, const Bytes& elements) {
  Bytes b;
  putI(b, listId);
  b += hex({0x00});
  putU(b, count);
  return message(b + elements);
}

// These are the eight fields in the order the encoder writes them. The field numbers that
// element() writes (0 Path, 1 Name, 3 Size, 4 CreatedAt, 5 ModifiedAt) are positions in this list.
// putI writes the type ids 6, 2 and 1 as 0x0C, 0x04 and 0x02, which are the type bytes the
// empty-index test expects.
const std::vector<FieldDesc> kStandardFields = {
    {"Path", 6},      {"Name", 6},       {"Ext", 6},   {"Size", 2},
    {"CreatedAt", 2}, {"ModifiedAt", 2}, {"IsDir", 1}, {"IsNetwork", 1},
};

// The whole file for the given encoded elements, built by hand.
Bytes standardFile(uint64_t count, const Bytes& elements) {
  // Uses the same ids the encoder uses (list 65 of struct 64), so the definitions equal
  // cachefile::Preamble() and only the element bytes differ from a real save.
  return listTypeDef(65, 64) + structTypeDef(64, kStandardFields) + listValue(65, count, elements);
}

// A stored record element: Path, Name, and Size and both times when not
// zero.
Bytes element(std::string_view p, int64_t size, int64_t t) {
  // Fields are written as deltas from the previous field number, starting from -1. Path (0) gets
  // delta 1. Size (3) after Name (1) gets delta 2, which skips Ext. Ext is never written, so these
  // elements also test that the reader derives it from the path.
  Bytes b;
  int last = -1;
  auto field = [&](int f) {
    putU(b, static_cast<uint64_t>(f - last));
    last = f;
  };
  field(0);
  putS(b, p);
  field(1);
  putS(b, path::Base(p));
  // A zero size is left out, as the encoder leaves out zero fields. A record loaded from this
  // element then gets zero for Size.
  if (size) {
    field(3);
    putI(b, size);
  }
  // Both times get the same value. A zero `t` leaves both out.
  if (t) {
    field(4);
    putI(b, t);
    field(5);
    putI(b, t);
  }
  // A zero delta ends the element.
  b += hex({0x00});
  return b;
}

// Returns a fresh index holding `records`. The BatchAdd leaves it marked dirty, which several
// tests rely on.
std::shared_ptr<Index> indexWith(const RecordList& records) {
  auto index = NewIndex();
  index->BatchAdd(records);
  return index;
}

// The eight stored fields and the derived forms, for comparisons.
struct Fields {
  // The stored fields together with the derived ones (lower-case forms, HasContent). The defaulted
  // == lets EXPECT_EQ compare whole maps of them.
  std::string path, name, ext, nameLower, pathLower;
  int64_t size, createdAt, modifiedAt;
  bool isDir, isNetwork, hasContent;
  bool operator==(const Fields&) const = default;
};
// Builds owned strings from Name, Ext and NameLower, so a Fields value stays valid after the
// record is gone.
Fields fieldsOf(const FileRecord& r) {
  return {r.Path(),
          std::string(r.Name()),
          std::string(r.Ext()),
          std::string(r.NameLower()),
          r.PathLower(),
          r.Size(),
          r.CreatedAt(),
          r.ModifiedAt(),
          r.IsDir(),
          r.IsNetwork(),
          r.HasContent()};
}
// Gives gtest readable failure output. It prints the stored fields and HasContent, but leaves out
// the lower-case forms.
std::ostream& operator<<(std::ostream& os, const Fields& f) {
  return os << f.path << " name=" << f.name << " ext=" << f.ext << " size=" << f.size << " c=" << f.createdAt
            << " m=" << f.modifiedAt << " dir=" << f.isDir << " net=" << f.isNetwork
            << " content=" << f.hasContent;
}

// Maps each record's path to its fields. emplace keeps the first record when a path appears twice
// in the slice.
std::map<std::string, Fields> contents(Index& index) {
  std::map<std::string, Fields> out;
  for (const FileRecord* r : *index.GetSlice()) out.emplace(r->Path(), fieldsOf(*r));
  return out;
}

// Makes n records under /data/<tag>, spread over 50 folders. Each record gets its own size
// (i*1000) and times (1600000000+i), so a mix-up between records would show.
RecordList manyRecords(int n, const std::string& tag) {
  RecordList out;
  for (int i = 0; i < n; i++)
    out.push_back(NewFileRecord(
        nativePath({"", "data", tag, "dir" + std::to_string(i % 50), "file" + std::to_string(i) + ".txt"}),
        i * 1000, 1600000000 + i, 1600000000 + i, false));
  return out;
}

// ---- exact bytes ----

TEST(CacheFile, EmptyIndexIs135Bytes) {
  // The empty index is the baseline: its file is the definitions plus an empty list value.
  TempDir dir;
  auto index = NewIndex();
  ASSERT_TRUE(SaveToFile(*index, dir.Path("index.bin")).ok());
  Bytes file = readFile(dir.Path("index.bin"));

  Bytes listType = hex({0x0D, 0xFF, 0x81, 0x02, 0x01, 0x02, 0xFF, 0x82, 0x00, 0x01, 0xFF, 0x80, 0x00, 0x00});
  Bytes recordType = hex({0x73, 0x7F, 0x03, 0x01, 0x01, 0x0E}) + "diskFileRecord" +
                     hex({0x01, 0xFF, 0x80, 0x00, 0x01, 0x08});
  // Each field is a 0x01, a one-byte name length, the name, then 0x01, the type byte and 0x00.
  for (auto [name, type] : {std::pair<std::string, int>{"Path", 0x0C},
                            {"Name", 0x0C},
                            {"Ext", 0x0C},
                            {"Size", 0x04},
                            {"CreatedAt", 0x04},
                            {"ModifiedAt", 0x04},
                            {"IsDir", 0x02},
                            {"IsNetwork", 0x02}}) {
    recordType += hex({0x01, static_cast<int>(name.size())}) + name + hex({0x01, type, 0x00});
  }
  recordType += hex({0x00, 0x00});
  // The 130 definition bytes plus the five bytes of the empty list value add up to the 135 of the
  // test name.
  ASSERT_EQ(listType.size() + recordType.size(), 130u);
  EXPECT_EQ(cachefile::Preamble(), listType + recordType);
  EXPECT_EQ(file, listType + recordType + hex({0x04, 0xFF, 0x82, 0x00, 0x00}));

  auto loaded = NewIndex();
  Result<int64_t> n = LoadFromFile(*loaded, dir.Path("index.bin"));
  ASSERT_TRUE(n.ok()) << n.status().Message();
  EXPECT_EQ(*n, 0);
#ifndef _WIN32
  // It lists names of folders other users may not list: theirs to read no more.
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("index.bin").c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(CacheFile, RecordBytes) {
  // nativePath gives the same byte count on every platform, so the fixed length bytes in the cases
  // below hold everywhere.
  const std::string aTxt = nativePath({"C:", "a.txt"});
  const std::string docs = nativePath({"C:", "docs"});
  // Its UTF-8 byte length differs from its character count, so the case takes the length byte from
  // straße.size() instead of a constant.
  const std::string straße = nativePath({"", "Ünï", "Straße.TXT"});
  struct Case {
    const char* what;
    RecordRef rec;
    Bytes want;
  } cases[] = {
      {"file", NewFileRecord(aTxt, 300, 100, 100, false),
       hex({0x01, 0x08}) + aTxt + hex({0x01, 0x05}) + "a.txt" + hex({0x01, 0x03}) + "txt" +
           hex({0x01, 0xFE, 0x02, 0x58, 0x01, 0xFF, 0xC8, 0x01, 0xFF, 0xC8, 0x00})},
      {"folder", NewFileRecord(docs, 0, 101, 101, true),
       hex({0x01, 0x07}) + docs + hex({0x01, 0x04}) + "docs" +
           hex({0x03, 0xFF, 0xCA, 0x01, 0xFF, 0xCA, 0x01, 0x01, 0x00})},
      {"negative times", NewFileRecord(docs, 0, -1, -65, true),
       hex({0x01, 0x07}) + docs + hex({0x01, 0x04}) + "docs" +
           hex({0x03, 0x01, 0x01, 0xFF, 0x81, 0x01, 0x01, 0x00})},
      {"large sizes", NewFileRecord(docs, int64_t{1} << 40, INT64_MAX, INT64_MIN, false),
       hex({0x01, 0x07}) + docs + hex({0x01, 0x04}) + "docs" +
           hex({0x02, 0xFA, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}) +
           hex({0x01, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}) +
           hex({0x01, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00})},
      {"non-ASCII name, upper-case extension", NewFileRecord(straße, 64, 0, 0, false),
       hex({0x01, static_cast<int>(straße.size())}) + straße + hex({0x01, 0x0B}) + "Straße.TXT" +
           hex({0x01, 0x03}) + "txt" + hex({0x01, 0xFF, 0x80, 0x00})},
      {"network folder: deltas skip zero fields", NewFileRecord(docs, 0, 0, 0, true, true),
       hex({0x01, 0x07}) + docs + hex({0x01, 0x04}) + "docs" + hex({0x05, 0x01, 0x01, 0x01, 0x00})},
  };
  // Each case saves a one-record index into its own folder.
  for (const Case& c : cases) {
    TempDir dir;
    auto index = indexWith({c.rec});
    ASSERT_TRUE(SaveToFile(*index, dir.Path("index.bin")).ok()) << c.what;
    // 0xFF 0x82 is putI(65), the list type id. It is followed by the zero delta and the count 1,
    // then the record's expected bytes.
    Bytes body = hex({0xFF, 0x82, 0x00, 0x01}) + c.want;
    // A single length byte is only correct while the body stays under 128 bytes, which these short
    // paths keep.
    Bytes want = cachefile::Preamble() + hex({static_cast<int>(body.size())}) + body;
    EXPECT_EQ(readFile(dir.Path("index.bin")), want) << c.what;
  }
}

// ---- round trip and merge ----

TEST(CacheFile, RoundTripKeepsStoredFieldsAndRebuildsDerivedOnes) {
  // Covers the root, negative and extreme times and sizes, network entries, a name starting with a
  // dot, a name ending in a dot, and a folder whose name has a dot.
  RecordList records = {
      NewFileRecord(path::DefaultRoot(), 0, 0, 0, true),
      NewFileRecord(nativePath({"", "Users", "Bob", "Report.PDF"}), 1234567, -86400, 1700000000, false),
      NewFileRecord(nativePath({"", "Users", "Bob", "ÄRGER", "Ödland.Tar.GZ"}), INT64_MAX, INT64_MIN, -1,
                    false),
      NewFileRecord(nativePath({"", "mnt", "share", "Docs"}), 0, 5, 5, true, true),
      NewFileRecord(nativePath({"", "mnt", "share", ".profile"}), 12, 5, 5, false, true),
      NewFileRecord(nativePath({"", "tmp", "notes."}), 1, 1, 1, false),
      NewFileRecord(nativePath({"", "tmp", "my.dir"}), 0, 2, 2, true),
  };
  records[1]->SetHasContent(true);  // never stored
  auto index = indexWith(records);
  std::map<std::string, Fields> want = contents(*index);
  // HasContent is not written to the file, so after the round trip the expected value is false for
  // every record.
  for (auto& [path, f] : want) f.hasContent = false;

  TempDir dir;
  // The subfolders do not exist yet, so the save must create them.
  ASSERT_TRUE(SaveToFile(*index, dir.Path("sub/dir/index.bin")).ok());
  // A successful save clears the dirty flag and leaves no temporary file next to the target.
  EXPECT_FALSE(index->IsDiskDirty());
  EXPECT_FALSE(fs::exists(dir.Path("sub/dir/index.bin.tmp")));

  auto loaded = NewIndex();
  Result<int64_t> n = LoadFromFile(*loaded, dir.Path("sub/dir/index.bin"));
  ASSERT_TRUE(n.ok()) << n.status().Message();
  EXPECT_EQ(*n, static_cast<int64_t>(records.size()));
  EXPECT_EQ(contents(*loaded), want);
  // An index filled purely from the file counts as being in step with the disk.
  EXPECT_FALSE(loaded->IsDiskDirty());
}

TEST(CacheFile, LoadMergesIntoExistingEntries) {
  const std::string a = nativePath({"", "x", "a.txt"});
  const std::string b = nativePath({"", "x", "b.txt"});
  const std::string c = nativePath({"", "x", "c.txt"});
  TempDir dir;
  {
    auto saved = indexWith({NewFileRecord(a, 1, 1, 1, false), NewFileRecord(b, 2, 2, 2, false)});
    ASSERT_TRUE(SaveToFile(*saved, dir.Path("index.bin")).ok());
  }
  auto index = indexWith({NewFileRecord(b, 99, 99, 99, false), NewFileRecord(c, 3, 3, 3, false)});
  Snapshot before = index->GetSlice();
  // BatchAdd made it dirty. The test expects the load to clear the flag, even though c.txt stays
  // in the index without being in the file.
  ASSERT_TRUE(index->IsDiskDirty());

  Result<int64_t> n = LoadFromFile(*index, dir.Path("index.bin"));
  ASSERT_TRUE(n.ok()) << n.status().Message();
  EXPECT_EQ(*n, 3);  // the combined count
  auto got = contents(*index);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[a].size, 1);
  EXPECT_EQ(got[b].size, 2);  // the file's record replaces the entry
  EXPECT_EQ(got[c].size, 3);  // entries the file does not hold stay
  EXPECT_FALSE(index->IsDiskDirty());
  EXPECT_NE(index->GetSlice(), before);  // rebuilt
  EXPECT_EQ(before->size(), 2u);         // an old snapshot stays as it was
}

TEST(CacheFile, LaterDuplicateInFileWins) {
  const std::string p = nativePath({"", "dup.txt"});
  const std::string q = nativePath({"", "far", "dup.txt"});
  // Duplicates next to each other and far apart (records are built in
  // batches of thousands).
  Bytes elements =
      element(p, 1, 10) + element(q, 1, 1) + element(nativePath({"", "other"}), 0, 0) + element(p, 2, 0);
  // The 20000 filler elements push the second q past the first load batch.
  for (int i = 0; i < 20000; i++) elements += element(nativePath({"", "many", std::to_string(i)}), 1, 1);
  elements += element(q, 3, 3);
  TempDir dir;
  // The count written in the list value must equal the number of elements: 4 + 20000 + 1 = 20005.
  // Since p and q each appear twice, 20003 distinct paths remain.
  writeFile(dir.Path("index.bin"), standardFile(20005, elements));
  auto index = NewIndex();
  Result<int64_t> n = LoadFromFile(*index, dir.Path("index.bin"));
  ASSERT_TRUE(n.ok()) << n.status().Message();
  EXPECT_EQ(*n, 20003);
  auto got = contents(*index);
  EXPECT_EQ(got[p].size, 2);
  EXPECT_EQ(got[p].modifiedAt, 0);  // left out of the later record: zero
  EXPECT_EQ(got[q].size, 3);
}

#ifndef _WIN32
// Paths as a file may hold them, clean or not, in runs that share a folder
// text and runs that do not: each is restored as NewFileRecord makes it from
// that path alone (the same folder node too), a later one for the same path
// replacing the earlier in its place. A batch boundary of the load falls
// inside the long run.
TEST(CacheFile, LoadedRecordsAreThoseTheirPathsMake) {
  std::vector<std::string> paths = {
      "/",          "/a",       "/a/B.txt", "/a/c", "/a/./c/x", "/a/./c/y", "/a/c/z", "/a/c/..",
      "/a/c/../q",  "/a/c/w",   "//n",      "//m",  "/p//q/r",  "/p//q/s",  "/p/q/t", "rel/a",
      "rel/b",      "rel/../c", "rel/d",    "./e",  "./f",      "/t/",      "/t/u",   "/t/u/",
      "/a/c/Ü.TXT", "/a/c/x",   "..",       "../g", "../h",     "/a/c/.",   "/a/c/v",
  };
  // The run of 5000 paths that share a folder is long enough that a load batch boundary falls
  // inside it.
  for (int i = 0; i < 5000; i++) paths.push_back("/long/F" + std::to_string(i) + ".Txt");
  // These paths repeat earlier ones, directly or through a path that NewFileRecord may resolve to
  // the same one, so a later element replaces an earlier entry.
  for (const char* p : {"/long/../long/end", "/long/last", "/long/F7.Txt", "/a/c/y"}) paths.push_back(p);

  Bytes elements;
  std::map<std::string, Fields> want;
  std::vector<std::string> order;  // first appearance of each clean path
  for (size_t i = 0; i < paths.size(); i++) {
    // Each element has its own size (i+1), so the loaded record shows which of several elements
    // for the same path won.
    const auto size = static_cast<int64_t>(i) + 1;
    elements += element(paths[i], size, 0);
    RecordRef made = NewFileRecord(paths[i], size, 0, 0, false);
    // `order` keeps the first appearance of each resulting path, because a later record for that
    // path takes over the earlier one's place.
    if (!want.count(made->Path())) order.push_back(made->Path());
    // The expected fields are exactly what NewFileRecord makes from the raw path. A later element
    // overwrites an earlier one in `want`, as it should in the index.
    want[made->Path()] = fieldsOf(*made);
  }
  TempDir dir;
  writeFile(dir.Path("index.bin"), standardFile(paths.size(), elements));
  auto index = NewIndex();
  Result<int64_t> n = LoadFromFile(*index, dir.Path("index.bin"));
  ASSERT_TRUE(n.ok()) << n.status().Message();
  EXPECT_EQ(contents(*index), want);

  std::vector<std::string> got;
  for (const FileRecord* r : *index->GetSlice()) {
    got.push_back(r->Path());
    // The folder node must be the same one a fresh record for the same path gets.
    EXPECT_EQ(r->Dir(), NewFileRecord(r->Path(), 0, 0, 0, false)->Dir()) << r->Path();
  }
  EXPECT_EQ(got, order);
}
#endif

// Integers and strings split across buffer refills, both ways.
TEST(CacheFile, BufferSizeDoesNotChangeTheStream) {
  RecordList records = manyRecords(300, "buffers");
  // A path of over 5000 bytes makes one string span many refills of a small buffer.
  records.push_back(NewFileRecord(nativePath({"", std::string(5000, 'x') + ".Long"}), -5, 1, 2, false));
  std::vector<const FileRecord*> order;
  for (const RecordRef& r : records) order.push_back(r.get());

  // Collects everything written in memory. Sync and Close always succeed.
  struct StringFile : fileio::WritableFile {
    Status Write(const char* d, size_t n) override {
      bytes.append(d, n);
      return Status();
    }
    Status Sync() override { return Status(); }
    Status Close() override { return Status(); }
    Bytes bytes;
  };
  // Turns each decoded record into one string, so the record lists from two decodes compare
  // directly.
  struct Collect : cachefile::RecordSink {
    std::vector<std::string> got;
    void OnRecord(const cachefile::StoredRecord& r) override {
      got.push_back(r.path + "|" + r.name + "|" + r.ext + "|" + std::to_string(r.size) + "|" +
                    std::to_string(r.createdAt) + "|" + std::to_string(r.modifiedAt));
    }
  };
  // Flush is needed after Encode to write out the last, partly filled buffer.
  auto encode = [&](size_t buffer) {
    StringFile out;
    cachefile::Encoder enc(out, buffer);
    EXPECT_TRUE(enc.Encode(order).ok());
    EXPECT_TRUE(enc.Flush().ok());
    return out.bytes;
  };
  auto decode = [](const Bytes& bytes, size_t buffer) {
    fileio::MemoryReadableFile in(bytes.data(), bytes.size());
    Collect c;
    Status s = cachefile::Decode(in, c, buffer);
    EXPECT_TRUE(s.ok()) << s.Message();
    return c.got;
  };
  // The stream and records from the default buffer size are the reference that every other size
  // must match exactly.
  const Bytes want = encode(cachefile::kBufferBytes);
  const auto wantRecords = decode(want, cachefile::kBufferBytes);
  ASSERT_EQ(wantRecords.size(), records.size());
  // 16 and 17 are tiny (one even, one odd) and 4099 is not a power of two, so values and strings
  // break across refills at many different offsets.
  for (size_t buffer : {size_t{16}, size_t{17}, size_t{4099}}) {
    EXPECT_EQ(encode(buffer), want) << buffer;
    EXPECT_EQ(decode(want, buffer), wantRecords) << buffer;
  }
}

// ---- what the reader accepts ----

TEST(CacheFile, ReaderTakesTypeIdsAndFieldsFromTheDefinitions) {
  const std::string p = nativePath({"", "data", "Song.MP3"});
  struct Case {
    const char* what;
    Bytes file;
    int64_t size, createdAt, modifiedAt;
  };
  // Fields in another order, with extra ones of every readable predefined
  // type, and under other type ids.
  std::vector<FieldDesc> shuffled = {{"Owner", 6}, {"ModifiedAt", 2}, {"Blob", 5},
                                     {"Path", 6},  {"Ratio", 4},      {"Hidden", 1},
                                     {"Size", 2},  {"Inode", 3},      {"IsDir", 1}};
  // Every delta here is 1 because each field is written in definition order with none skipped. The
  // hand-written values follow the encoding of the type each field is declared with.
  Bytes shuffledElem;
  shuffledElem += hex({0x01});  // Owner
  putS(shuffledElem, "bob");
  shuffledElem += hex({0x01});  // ModifiedAt
  putI(shuffledElem, -7);
  shuffledElem += hex({0x01});  // Blob
  putS(shuffledElem, Bytes("\x00\xFF", 2));
  shuffledElem += hex({0x01});  // Path
  putS(shuffledElem, p);
  shuffledElem += hex({0x01, 0xF8, 0x40, 0, 0, 0, 0, 0, 0, 0});  // Ratio, a float
  shuffledElem += hex({0x01, 0x01});                             // Hidden
  shuffledElem += hex({0x01});                                   // Size
  putI(shuffledElem, 4096);
  shuffledElem += hex({0x01, 0xFE, 0x12, 0x34});  // Inode
  shuffledElem += hex({0x00});

  // Only Path and Size defined: the rest stays zero.
  Bytes sparseElem = hex({0x01});
  putS(sparseElem, p);
  sparseElem += hex({0x01});
  putI(sparseElem, 5);
  sparseElem += hex({0x00});

  // Each case gives the expected Size, CreatedAt and ModifiedAt. Fields a definition lacks, such
  // as CreatedAt in the shuffled case, load as zero.
  Case cases[] = {
      {"standard", standardFile(1, element(p, 10, 20)), 10, 20, 20},
      {"other ids, record type first",
       structTypeDef(300, kStandardFields) + listTypeDef(70, 300) + listValue(70, 1, element(p, 10, 20)), 10,
       20, 20},
      {"shuffled and extra fields",
       listTypeDef(100, 101) + structTypeDef(101, shuffled) + listValue(100, 1, shuffledElem), 4096, 0, -7},
      {"only some fields",
       listTypeDef(65, 64) + structTypeDef(64, {{"Path", 6}, {"Size", 2}}) + listValue(65, 1, sparseElem), 5,
       0, 0},
      {"a list type never used", listTypeDef(90, 64) + standardFile(1, element(p, 10, 20)), 10, 20, 20},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir.Path("index.bin"), c.file);
    auto index = NewIndex();
    Result<int64_t> n = LoadFromFile(*index, dir.Path("index.bin"));
    ASSERT_TRUE(n.ok()) << c.what << ": " << n.status().Message();
    ASSERT_EQ(*n, 1) << c.what;
    // Each case holds exactly one record, so it is the first and only entry of the slice.
    const RecordRef r((*index->GetSlice())[0]);
    EXPECT_EQ(r->Path(), p) << c.what;
    EXPECT_EQ(r->Name(), "Song.MP3") << c.what;
    // Ext is derived in lower case from the name, though no element here stores an Ext and the
    // name's extension is upper case.
    EXPECT_EQ(r->Ext(), "mp3") << c.what;
    EXPECT_EQ(r->NameLower(), "song.mp3") << c.what;
    EXPECT_EQ(r->Size(), c.size) << c.what;
    EXPECT_EQ(r->ModifiedAt(), c.modifiedAt) << c.what;
    EXPECT_EQ(r->CreatedAt(), c.createdAt) << c.what;
    EXPECT_FALSE(r->IsDir()) << c.what;
  }
}

// ---- what the reader rejects ----

TEST(CacheFile, RejectedStreamsLeaveTheIndexUnchanged) {
  const std::string p = nativePath({"", "a.txt"});
  // A small complete stream. Its prefixes of every length become the "cut short" cases below.
  const Bytes good = standardFile(2, element(p, 1, 1) + element(nativePath({"", "b"}), 0, 2));
  const Bytes defs = cachefile::Preamble();
  struct Case {
    const char* what;
    Bytes file;
  };
  // Each stream breaks one rule of the reader: framing, counts and lengths, type ids and
  // definitions, field types, or bytes left over. Every one must fail before anything reaches the
  // index.
  std::vector<Case> cases = {
      {"empty file", ""},
      {"definitions only", defs},
      {"one stray byte", hex({0x00})},
      {"byte after the list value", good + hex({0x00})},
      {"message after the list value", good + listTypeDef(90, 64)},
      {"bytes left over inside the value message", defs + listValue(65, 1, element(p, 1, 1) + hex({0x00}))},
      {"absurd record count",
       defs + message(hex({0xFF, 0x82, 0x00, 0xF8, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))},
      {"absurd message length",
       defs + hex({0xF8, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x82, 0x00, 0x00})},
      {"absurd string length",
       defs + listValue(65, 1, hex({0x01, 0xF8, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))},
      {"integer prefix of nine bytes",
       defs + listValue(65, 1, hex({0x04, 0xF7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}))},
      {"field delta past the last field", defs + listValue(65, 1, hex({0x09, 0x01, 0x00}))},
      {"type id 0", message(hex({0x00, 0x00}))},
      {"empty message", hex({0x00}) + defs},
      {"value of an undefined type", defs + listValue(66, 0, "")},
      {"value of the record type itself", defs + message(hex({0xFF, 0x80, 0x00}))},
      {"list of an undefined element type", listTypeDef(65, 64) + listValue(65, 0, "")},
      {"type defined twice", defs + listTypeDef(65, 64) + listValue(65, 0, "")},
      {"predefined id redefined", listTypeDef(6, 64) + defs + listValue(65, 0, "")},
      {"definition naming another id", listTypeDef(65, 64).replace(6, 2, hex({0xFF, 0x84})) +
                                           structTypeDef(64, kStandardFields) + listValue(65, 0, "")},
      {"Path as an integer", listTypeDef(65, 64) + structTypeDef(64, {{"Path", 2}}) + listValue(65, 0, "")},
      {"field of a defined type",
       listTypeDef(65, 64) + structTypeDef(64, {{"Path", 6}, {"Kids", 65}}) + listValue(65, 0, "")},
      {"field defined twice",
       listTypeDef(65, 64) + structTypeDef(64, {{"Path", 6}, {"Path", 6}}) + listValue(65, 0, "")},
      {"map type definition", message(hex({0xFF, 0x81, 0x04, 0x00, 0x00}))},
  };
  // Every cut of a good file short of its end.
  for (size_t len = 1; len < good.size(); len++) cases.push_back({"cut short", good.substr(0, len)});

  // A record already in the index lets each case show that a rejected load adds, removes and
  // changes nothing.
  const std::string keep = nativePath({"", "keep", "me.txt"});
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir.Path("index.bin"), c.file);
    auto index = indexWith({NewFileRecord(keep, 7, 7, 7, false)});
    auto before = contents(*index);
    Result<int64_t> n = LoadFromFile(*index, dir.Path("index.bin"));
    ASSERT_FALSE(n.ok()) << c.what << " (" << c.file.size() << " bytes)";
    // A decode failure is reported as a wrapped error with the fixed prefix and an underlying
    // cause, not as a bare error.
    EXPECT_EQ(n.status().Message().rfind("failed to decode index: ", 0), 0u)
        << c.what << ": " << n.status().Message();
    EXPECT_FALSE(n.status().Cause().ok()) << c.what;
    // The count is zero on failure, and the index keeps both its records and its dirty flag.
    EXPECT_EQ(*n, 0) << c.what;
    EXPECT_EQ(contents(*index), before) << c.what;
    EXPECT_TRUE(index->IsDiskDirty()) << c.what;
  }
}

// A missing file gives the plain open error, with ENOENT, no cause and no "failed" wording. This
// keeps it apart from a corrupt file.
TEST(CacheFile, MissingFileGivesTheOpenErrorUnwrapped) {
  TempDir dir;
  auto index = indexWith({NewFileRecord(nativePath({"", "keep"}), 0, 0, 0, true)});
  Result<int64_t> n = LoadFromFile(*index, dir.Path("none.bin"));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.status().Errno(), ENOENT);
  EXPECT_TRUE(n.status().Cause().ok());  // not wrapped
  EXPECT_EQ(n.status().Message().find("failed"), std::string::npos);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(index->Count(), 1u);
  EXPECT_TRUE(index->IsDiskDirty());
}

#ifndef _WIN32
TEST(CacheFile, OnlyARegularFileIsRead) {
  // A FIFO would block the start-up restore until some writer came; a
  // device would never end. Both fail at once, like a folder.
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Path("fifo.bin").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Path("folder.bin").c_str(), 0700), 0);
  struct Case {
    std::string path;
    int code;
  } cases[] = {{dir.Path("fifo.bin"), EINVAL}, {"/dev/zero", EINVAL}, {dir.Path("folder.bin"), EISDIR}};
  for (const Case& c : cases) {
    auto index = indexWith({NewFileRecord(nativePath({"", "keep"}), 0, 0, 0, true)});
    Result<int64_t> n = LoadFromFile(*index, c.path);
    ASSERT_FALSE(n.ok()) << c.path;
    EXPECT_EQ(n.status().Errno(), c.code) << c.path;
    EXPECT_EQ(index->Count(), 1u) << c.path;
  }
}
#endif

// ---- save failures ----

// A temporary file that works until a chosen step, then fails.
class FailingFile : public fileio::WritableFile {
 public:
  // kNone never fails. It is used together with the onWrite hook to act in the middle of a save.
  enum Step { kNone, kWrite, kSync, kClose };
  FailingFile(std::unique_ptr<fileio::WritableFile> real, Step failAt, int failWrite,
              std::function<void()> onWrite)
      : real_(std::move(real)), failAt_(failAt), failWrite_(failWrite), onWrite_(std::move(onWrite)) {}
  // onWrite runs before every write, the failing one included. failWrite_ counts writes from zero,
  // because writes_ is compared before it is incremented: 0 fails the first write, 2 the third.
  Status Write(const char* data, size_t n) override {
    if (onWrite_) onWrite_();
    if (failAt_ == kWrite && writes_++ == failWrite_) return Status::FromErrno(ENOSPC, "write");
    return real_->Write(data, n);
  }
  // A failing sync returns without syncing the real file.
  Status Sync() override {
    if (failAt_ == kSync) return Status::FromErrno(EIO, "sync");
    return real_->Sync();
  }
  // The real file is closed first, so it is released even when the close is then reported as
  // failed.
  Status Close() override {
    Status s = real_->Close();
    if (failAt_ == kClose) return Status::FromErrno(EIO, "close");
    return s;
  }

 private:
  std::unique_ptr<fileio::WritableFile> real_;
  Step failAt_;
  int failWrite_;
  int writes_ = 0;
  std::function<void()> onWrite_;
};

// Only createTemp is replaced, so every other step of the save stays real. The lambda captures by
// value because the returned ops outlive this call.
SaveFileOps failingAt(FailingFile::Step step, int failWrite = 0, std::function<void()> onWrite = nullptr) {
  SaveFileOps ops;
  ops.createTemp = [=](const std::string& p, int mode) -> Result<std::unique_ptr<fileio::WritableFile>> {
    auto real = fileio::CreateForWriting(p, mode);
    // Errors from opening the real temporary file are passed on unchanged.
    if (!real.ok()) return real.status();
    return std::unique_ptr<fileio::WritableFile>(new FailingFile(std::move(*real), step, failWrite, onWrite));
  };
  return ops;
}

// Replace fails without renaming anything, so the written temporary file stays on disk.
SaveFileOps renameFailing(int code) {
  SaveFileOps ops;
  ops.replace = [code](const std::string& from, const std::string& to) {
    return Status::FromErrno(code, "rename " + from + " " + to);
  };
  return ops;
}

TEST(CacheFile, FailedSavesLeaveThePreviousFileAndTheFlags) {
  const RecordList big = manyRecords(20000, "big");  // over one 256 KiB buffer
  const RecordList small = manyRecords(3, "small");
  struct Case {
    const char* what;
    const RecordList* records;
    std::function<void(TempDir&)> setup;  // may break the file system
    const char* cachePath;
    SaveFileOps ops;
    std::string wantPrefix;
    int wantCode;
    bool tmpStays;
  };
  // Default-constructed ops use the real file system steps.
  const SaveFileOps real;
  Case cases[] = {
      {"folder is a file", &small, [](TempDir& d) { writeFile(d.Path("blocker"), "x"); },
       "blocker/sub/index.bin", real, "failed to create cache directory: mkdir ", ENOTDIR, false},
      {"temp path is a folder", &small,
       [](TempDir& d) { fs::create_directories(d.Path("c/index.bin.tmp/x")); }, "c/index.bin", real,
       "failed to create temp index file: open ", EISDIR, false},
      {"write fails while encoding", &big, nullptr, "c/index.bin", failingAt(FailingFile::kWrite, 2),
       "failed to encode index: write", ENOSPC, false},
      {"write fails on the last buffer", &small, nullptr, "c/index.bin", failingAt(FailingFile::kWrite, 0),
       "failed to flush buffer: write", ENOSPC, false},
      {"sync fails", &small, nullptr, "c/index.bin", failingAt(FailingFile::kSync),
       "failed to flush buffer: sync", EIO, false},
      {"close fails", &big, nullptr, "c/index.bin", failingAt(FailingFile::kClose),
       "failed to close file: close", EIO, false},
      {"rename fails", &small, nullptr, "c/index.bin", renameFailing(EXDEV), "rename ", EXDEV, true},
      {"rename onto a folder", &small, [](TempDir& d) { fs::create_directories(d.Path("d/index.bin/x")); },
       "d/index.bin", real, "rename ", EISDIR, true},
  };
  // Each case starts with a known previous file in c/ and then checks that this file survives the
  // failure byte for byte.
  for (const Case& c : cases) {
    TempDir dir;
    const Bytes previous = "previous cache file";
    fs::create_directories(dir.Path("c"));
    writeFile(dir.Path("c/index.bin"), previous);
    if (c.setup) c.setup(dir);
    auto index = indexWith(*c.records);
    const std::string target = dir.Path(c.cachePath);

    Status s = SaveToFile(*index, target, c.ops);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.Message().rfind(c.wantPrefix, 0), 0u) << c.what << ": " << s.Message();
    EXPECT_EQ(s.Errno(), c.wantCode) << c.what << ": " << s.Message();
    EXPECT_EQ(readFile(dir.Path("c/index.bin")), previous) << c.what;
    // Failures before the rename remove the temporary file. A failed rename leaves it behind.
    EXPECT_EQ(fs::is_regular_file(target + ".tmp"), c.tmpStays) << c.what;
    EXPECT_TRUE(index->IsDiskDirty()) << c.what;
    EXPECT_EQ(index->Count(), c.records->size()) << c.what;
  }
}

TEST(CacheFile, ChangeDuringSaveKeepsIndexMarkedBehind) {
  TempDir dir;
  auto index = indexWith(manyRecords(10, "a"));
  bool added = false;
  // Adds one record at the first write of the save, and only once.
  auto addOnce = [&] {
    if (!added) index->BatchAdd(manyRecords(1, "late"));
    added = true;
  };
  ASSERT_TRUE(SaveToFile(*index, dir.Path("index.bin"), failingAt(FailingFile::kNone, 0, addOnce)).ok());
  // The file holds only the 10 records from before the add, and the index stays dirty. A second,
  // undisturbed save then clears the flag.
  EXPECT_TRUE(index->IsDiskDirty());  // the late record is not in the file
  auto loaded = NewIndex();
  EXPECT_EQ(*LoadFromFile(*loaded, dir.Path("index.bin")), 10);

  ASSERT_TRUE(SaveToFile(*index, dir.Path("index.bin")).ok());
  EXPECT_FALSE(index->IsDiskDirty());
}

TEST(CacheFile, ConcurrentSavesNeverCollide) {
  TempDir dir;
  auto index = indexWith(manyRecords(5000, "base"));
  std::atomic<bool> stop{false};
  std::thread editor([&] {
    for (int i = 0; !stop && i < 20000; i++)
      index->BatchAdd({NewFileRecord(nativePath({"", "e", std::to_string(i)}), 1, 1, 1, false)});
  });
  std::vector<Status> results(8);
  std::vector<std::thread> savers;
  // Two threads save four times each into the same target, while the editor keeps adding records.
  for (int t = 0; t < 2; t++)
    savers.emplace_back([&, t] {
      // Each save stores its result in its own slot (t*4+i), so the threads never write the same
      // element.
      for (int i = 0; i < 4; i++) results[t * 4 + i] = SaveToFile(*index, dir.Path("index.bin"));
    });
  for (auto& s : savers) s.join();
  // The editor stops only after both savers are done, so edits overlap every save. Its 20000 limit
  // bounds the run if stop never comes.
  stop = true;
  editor.join();
  for (const Status& s : results) EXPECT_TRUE(s.ok()) << s.Message();
  EXPECT_FALSE(fs::exists(dir.Path("index.bin.tmp")));
  auto loaded = NewIndex();
  Result<int64_t> n = LoadFromFile(*loaded, dir.Path("index.bin"));
  ASSERT_TRUE(n.ok()) << n.status().Message();
  // The loaded file must come from one complete save, holding at least the 5000 base records.
  EXPECT_GE(*n, 5000);
}

#ifndef _WIN32  // killing a child at a chosen moment needs fork
// ---- crash safety ----

// A child process saving a new index is killed at a chosen moment; the cache
// file must then still be the previous complete file or the new one.
class KilledSave : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old file holds 1000 records. The new index holds 60000, enough to span many buffers, so
    // a kill can land mid-write.
    path_ = dir_.Path("index.bin");
    auto old = indexWith(manyRecords(1000, "old"));
    ASSERT_TRUE(SaveToFile(*old, path_).ok());
    oldBytes_ = readFile(path_);
    next_ = indexWith(manyRecords(60000, "new"));
  }

  // Loads the cache file and returns its record count (fails the test if
  // it cannot be read).
  int64_t loadCount() {
    // Returns -1 when the file cannot be loaded, a count no case accepts.
    auto loaded = NewIndex();
    Result<int64_t> n = LoadFromFile(*loaded, path_);
    EXPECT_TRUE(n.ok()) << n.status().Message();
    return n.ok() ? *n : -1;
  }

  TempDir dir_;
  std::string path_;
  Bytes oldBytes_;
  std::shared_ptr<Index> next_;
};

TEST_F(KilledSave, MidWriteLeavesThePreviousFile) {
  // A pipe lets the child tell the parent when it has paused mid-write.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // After the first buffer has reached the temporary file, tell the
    // parent and wait to be killed.
    auto pauseMidWrite = [&, n = 0]() mutable {
      // The hook runs before each write. The second call means the first buffer has already been
      // written to the temporary file.
      if (n++ == 1) {
        (void)!write(ready[1], "x", 1);
        // Sleeps until a signal, and keeps looping so that only the SIGKILL ends the child.
        for (;;) pause();
      }
    };
    (void)SaveToFile(*next_, path_, failingAt(FailingFile::kNone, 0, pauseMidWrite));
    // _exit ends the child without running the exit handlers and destructors it shares with the
    // parent's test process.
    _exit(0);
  }
  close(ready[1]);  // the child's end alone is left: its exit ends the read
  pollfd p{ready[0], POLLIN, 0};
  char c;
  // Waits at most kWaitBound. `paused` is true only if the child's byte actually arrived.
  const bool paused =
      ::poll(&p, 1, static_cast<int>(testing::kWaitBound.count())) > 0 && read(ready[0], &c, 1) == 1;
  if (paused) {
    EXPECT_GT(fs::file_size(path_ + ".tmp"), 0u);  // really mid-write
  }
  // The child is killed and reaped before the assertion below, so a failed check never leaves it
  // running.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  ASSERT_TRUE(paused) << "the save never reached its second write";

  // The killed save left the target untouched. Only its temporary file was written.
  EXPECT_EQ(readFile(path_), oldBytes_);
  EXPECT_EQ(loadCount(), 1000);
  // The next save truncates the leftover temporary file and succeeds.
  ASSERT_TRUE(SaveToFile(*next_, path_).ok());
  EXPECT_EQ(loadCount(), 60000);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(KilledSave, AtAnyMomentLeavesAReadableFile) {
  // Each delay kills the looping child at a different moment. A delay of 0 may even kill it before
  // any save starts.
  for (int delayMs : {0, 2, 5, 10, 20, 40, 80}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop never returns. Only the kill below ends the child.
      for (;;) (void)SaveToFile(*next_, path_);
    }
    usleep(static_cast<useconds_t>(delayMs) * 1000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    int64_t n = loadCount();
    // Whatever the moment of the kill, the target holds either the complete old file or a complete
    // new one, never a mix.
    EXPECT_TRUE(n == 1000 || n == 60000) << "killed after " << delayMs << " ms: " << n;
  }
}
#endif

}  // namespace
}  // namespace velk
