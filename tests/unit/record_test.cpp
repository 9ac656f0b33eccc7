#include "engine/record.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <pthread.h>
#endif

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/sanitizers.h"
#include "platform/unicode.h"

namespace velk {
namespace {

// Times, sizes and name lengths outside the compact fixed part are kept in
// optional fields; every combination must read back exactly, and the name
// bytes behind them must not be overwritten. The lower-case forms read back
// the same whether the record keeps one (names beyond ASCII, where lower-
// casing may change the length) or folds the name when asked (ASCII).
TEST(FileRecord, OptionalFieldsReadBack) {
  const int64_t times[] = {0, 1, 1700000000, 0xFFFFFFFFLL, 0x100000000LL, -1, INT64_MIN, INT64_MAX};
  const std::string longName = std::string(70000, 'N') + ".Ext";
  const std::string longExt = "a." + std::string(300, 'E');
  const std::string longWide =
      std::string(70000, 'N') + "\xC3\x84.Ext";  // a kept lower form of 64 KiB or more
  // 254, 255 and 256 bytes: around the longest length the fixed part keeps.
  const std::string edge = std::string(250, 'n') + ".Txt";
  const std::string names[] = {"a.TXT",       "report.pdf", "\xC3\x84rger.PDF", "\xC3\xA4rger.pdf",
                               "bad\xFF.TXT", edge,         edge + "x",         edge + "xy",
                               longName,      longExt,      longWide,           longExt + "\xC3\x84"};
  const int64_t sizes[] = {0, 0xFFFFFFFFLL, 0x100000000LL, -1, INT64_MAX};
  for (const std::string& name : names) {
    for (int64_t modified : times) {
      for (int64_t created : {modified, int64_t{5}, INT64_MIN}) {
        for (int64_t size : sizes) {
          const std::string what = name.substr(0, 12) + " m=" + std::to_string(modified) +
                                   " c=" + std::to_string(created) + " s=" + std::to_string(size);
          RecordRef r = NewFileRecordInDir(nullptr, name, size, created, modified, false);
          EXPECT_EQ(r->ModifiedAt(), modified) << what;
          EXPECT_EQ(r->CreatedAt(), created) << what;
          EXPECT_EQ(r->Size(), size) << what;
          EXPECT_EQ(r->Name(), name) << what;
          const std::string lower = text::ToLower(name);
          const std::string ext = lower.substr(lower.rfind('.') + 1);
          EXPECT_EQ(r->NameLower(), lower) << what;
          EXPECT_EQ(r->NameLowerSize(), lower.size()) << what;
          EXPECT_EQ(r->Ext(), ext) << what;
          EXPECT_EQ(r->ExtSize(), ext.size()) << what;
          std::string scratch = "stale", appended = "/";
          EXPECT_EQ(r->NameLower(scratch), lower) << what;
          EXPECT_EQ(r->Ext(scratch), ext) << what;
          r->AppendNameLower(appended);
          EXPECT_EQ(appended, "/" + lower) << what;
          EXPECT_GE(r->FootprintBytes(), name.size()) << what;
        }
      }
    }
  }
}

// The word-at-a-time folding changes exactly the bytes 'A'..'Z', whatever
// their neighbours and wherever they sit (in a whole word or in the tail).
TEST(FileRecord, FoldAsciiChangesOnlyCapitals) {
  for (size_t len : {1, 7, 8, 9, 17}) {
    for (size_t at = 0; at < len; at++) {
      for (int b = 0; b < 256; b++) {
        for (char fill : {'\0', 'Z', '@', '[', '\x7F', '\x80', '\xC1', '\xDA', '\xFF'}) {
          std::string text(len, fill);
          text[at] = static_cast<char>(b);
          std::string want = text;
          for (char& c : want)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
          FileRecord::FoldAscii(text.data(), text.size());
          ASSERT_EQ(text, want) << "len " << len << " byte " << b << " at " << at << " among "
                                << static_cast<int>(static_cast<unsigned char>(fill));
        }
      }
    }
  }
}

// POSIX-flavour paths; the Windows flavour is tested in
// windows_paths_test_win.cpp.
#ifndef _WIN32
TEST(FileRecord, Derivation) {
  struct Case {
    const char* in;
    bool isDir;
    const char* path;
    const char* name;
    const char* ext;
    const char* nameLower;
    const char* pathLower;
  } cases[] = {
      {"/", true, "/", "/", "", "/", "/"},
      {"/Temp//Report.PDF", false, "/Temp/Report.PDF", "Report.PDF", "pdf", "report.pdf", "/temp/report.pdf"},
      {"/home/.gitignore", false, "/home/.gitignore", ".gitignore", "gitignore", ".gitignore",
       "/home/.gitignore"},
      {"/src/Makefile", false, "/src/Makefile", "Makefile", "", "makefile", "/src/makefile"},
      {"/x/notes.", false, "/x/notes.", "notes.", "", "notes.", "/x/notes."},
      {"/x/my.dir", true, "/x/my.dir", "my.dir", "", "my.dir", "/x/my.dir"},
      {"/x/archive.tar.GZ", false, "/x/archive.tar.GZ", "archive.tar.GZ", "gz", "archive.tar.gz",
       "/x/archive.tar.gz"},
      {"/x/./y/../Z\xC3\x84.TXT", false, "/x/Z\xC3\x84.TXT", "Z\xC3\x84.TXT", "txt", "z\xC3\xA4.txt",
       "/x/z\xC3\xA4.txt"},
      {"/\xC3\x84/B/C.Md", false, "/\xC3\x84/B/C.Md", "C.Md", "md", "c.md", "/\xC3\xA4/b/c.md"},
      {"/Bad\xFF/X", true, "/Bad\xFF/X", "X", "", "x", "/bad\xEF\xBF\xBD/x"},
      {"rel", false, "rel", "rel", "", "rel", "rel"},
      // A backslash is an ordinary name character on Linux.
      {"/dir/a\\b.txt", false, "/dir/a\\b.txt", "a\\b.txt", "txt", "a\\b.txt", "/dir/a\\b.txt"},
  };
  for (const Case& c : cases) {
    RecordRef r = NewFileRecord(c.in, 5, 10, 20, c.isDir);
    EXPECT_EQ(r->Path(), c.path) << c.in;
    EXPECT_EQ(r->Name(), c.name) << c.in;
    EXPECT_EQ(r->Ext(), c.ext) << c.in;
    EXPECT_EQ(r->NameLower(), c.nameLower) << c.in;
    EXPECT_EQ(r->PathLower(), c.pathLower) << c.in;
    EXPECT_TRUE(r->PathEquals(c.path)) << c.in;
    EXPECT_EQ(r->Hash(), FileRecord::PathHash(c.path)) << c.in;
    EXPECT_EQ(r->IsDir(), c.isDir);
    EXPECT_FALSE(r->IsNetwork());
    EXPECT_FALSE(r->HasContent());
  }
  RecordRef r = NewFileRecord("/a/b", 7, -3, 9, false, /*onNetworkMount=*/true);
  EXPECT_EQ(r->Size(), 7);
  EXPECT_EQ(r->CreatedAt(), -3);
  EXPECT_EQ(r->ModifiedAt(), 9);
  EXPECT_TRUE(r->IsNetwork());
  r->SetHasContent(true);
  EXPECT_TRUE(r->HasContent());
}

// A record in the same folder as the one made before it skips cleaning
// when its name is a plain element; every other spelling is still cleaned.
TEST(FileRecord, PathAfterOneInTheSameFolder) {
  const char* const cases[][2] = {
      {"/a/b/x", "/a/b/y.txt"}, {"/a/b/x", "/a/b/.."}, {"/a/b/x", "/a/b/."},
      {"/a/b/x", "/a/b//y"},    {"/a/b/x", "/a/b/y/"}, {"/a/b/x", "/a/b/./y"},
      {"/a/b/x", "/a/b/../y"},  {"/x", "/.."},         {"/x", "/y"},
      {"a/x", "a/y"},           {"a/x", "a/.."},
  };
  for (const auto& c : cases) {
    RecordRef first = NewFileRecord(c[0], 1, 0, 0, false);
    RecordRef then = NewFileRecord(c[1], 1, 0, 0, false);
    const std::string want = path::Clean(c[1]);
    EXPECT_EQ(then->Path(), want) << c[0] << " then " << c[1];
    EXPECT_TRUE(then->PathEquals(want)) << c[0] << " then " << c[1];
    EXPECT_EQ(then->Hash(), FileRecord::PathHash(want)) << c[0] << " then " << c[1];
  }
}

TEST(FileRecord, FoldersAreSharedAndFreed) {
  const RefPtr<const DirNode> top = DirNode::Intern("");  // the folder's parent
  size_t before = DirNode::LiveCount();
  {
    RecordRef a = NewFileRecord("/shared-folder-test/a.txt", 1, 0, 0, false);
    RecordRef b = NewFileRecord("/shared-folder-test/b.txt", 1, 0, 0, false);
    ASSERT_NE(a->Dir(), nullptr);
    EXPECT_EQ(a->Dir(), b->Dir());
    EXPECT_EQ(a->Dir()->Path(), "/shared-folder-test");
    EXPECT_LT(a->Dir()->Id(), DirNode::IdLimit());
  }
  // The thread's last-folder cache may keep one folder alive.
  EXPECT_LE(DirNode::LiveCount(), before + 1);
}
#endif

// Records of every length around the slot sizes, with and without the
// optional fields, live side by side: each keeps its own bytes, also after
// every other one is freed and its slot taken by a record of another length.
TEST(FileRecord, RecordsOfEveryLengthKeepTheirBytes) {
  struct Made {
    RecordRef rec;
    std::string name;
    int64_t size, modified;
  };
  auto make = [](size_t len, int variant, char fill) {
    std::string name(len, fill);
    name += variant % 2 ? ".Ab" : ".ab";         // an ASCII name folded when asked, or its own lower form
    if (variant == 3) name = "\xC3\x84" + name;  // keeps a lower form
    const int64_t size =
        variant >= 2 ? (int64_t{1} << 40) + static_cast<int64_t>(len) : static_cast<int64_t>(len);
    const int64_t modified = variant == 1 ? -static_cast<int64_t>(len) : static_cast<int64_t>(len);
    return Made{NewFileRecordInDir(nullptr, name, size, modified, modified, false), name, size, modified};
  };
  auto check = [](const std::vector<Made>& all) {
    for (const Made& m : all) {
      ASSERT_EQ(m.rec->Name(), m.name);
      ASSERT_EQ(m.rec->NameLower(), text::ToLower(m.name));
      ASSERT_EQ(m.rec->Size(), m.size) << m.name;
      ASSERT_EQ(m.rec->ModifiedAt(), m.modified) << m.name;
      ASSERT_EQ(m.rec->DirId(), FileRecord::kNoDirId) << m.name;
    }
  };
  std::vector<Made> all;
  for (size_t len = 0; len < 560; len++)
    for (int variant = 0; variant < 4; variant++) all.push_back(make(len, variant, 'a'));
  // Past a chunk of record memory: such a record takes chunks of its own.
  for (size_t len : {size_t{70000}, size_t{140000}}) all.push_back(make(len, 3, 'b'));
  check(all);
  for (size_t i = 0; i < all.size(); i += 2) all[i].rec = nullptr;
  for (size_t i = 0; i < all.size(); i += 2) all[i] = make((i * 7) % 560, static_cast<int>(i % 3), 'z');
  all.back() = make(70000, 3, 'c');  // the freed one of that size again
  check(all);
}

// Folder nodes are carved from shared chunks by size, their slots reused
// once freed: nodes of every name length (small, at and past the largest
// slot; ASCII, folded when asked, and keeping a lower form), half of them
// freed and replaced by nodes of other lengths, all keep their own text.
TEST(DirNode, FoldersOfEveryLengthKeepTheirBytes) {
  const RefPtr<const DirNode> parent = DirNode::Intern("folder-slab-test");
  struct Made {
    RefPtr<const DirNode> node;
    std::string path;
  };
  auto make = [](size_t len, int variant, char fill) {
    std::string name(len + 1, fill);
    if (variant == 1) name[0] = 'Q';
    if (variant == 2) name = "\xC3\x84" + name;
    std::string path = "folder-slab-test/" + name;
    return Made{DirNode::Intern(path), path};
  };
  auto check = [](const std::vector<Made>& all) {
    for (const Made& m : all) {
      ASSERT_EQ(m.node->Path(), m.path);
      ASSERT_EQ(m.node->Hash(), DirNode::TextHash(m.path)) << m.path;
      std::string scratch;
      ASSERT_EQ(m.node->PathLower(scratch), text::ToLower(m.path));
    }
  };
  std::vector<Made> all;
  for (size_t len = 0; len < 560; len++)
    for (int variant = 0; variant < 3; variant++) all.push_back(make(len, variant, 'a'));
  check(all);
  for (size_t i = 0; i < all.size(); i += 2) all[i].node = nullptr;
  for (size_t i = 0; i < all.size(); i += 2) all[i] = make((i * 7) % 560, static_cast<int>(i % 3), 'z');
  check(all);
}

// A record holds its folder by id. The no-folder mark, the first id, an id
// freed and given to another folder, and ids beyond the first chunk of the
// id map all find their own folder; records in two folders that once had
// the same id never see each other's.
TEST(FileRecord, FolderIdsFindTheirFolders) {
  const std::string base = std::string("/folder-id-test") + path::kSeparator;
  RecordRef rootless = NewFileRecordInDir(nullptr, "alone", 1, 0, 0, true);
  EXPECT_EQ(rootless->Dir(), nullptr);
  EXPECT_EQ(rootless->DirId(), FileRecord::kNoDirId);
  EXPECT_EQ(rootless->Path(), "alone");

  // Every id now free is taken again (by these folders or their parents)
  // and more past the first chunk; then the first id is in use, by one of
  // them or by a folder held elsewhere, and that folder is tested too.
  std::vector<RefPtr<const DirNode>> nodes;
  const size_t more = DirNode::IdLimit() + 5000;
  for (size_t i = 0; i < more; i++) nodes.push_back(DirNode::Intern(base + std::to_string(i)));
  nodes.push_back(RefPtr<const DirNode>(DirIdMap::Find(0)));
  ASSERT_NE(nodes.back(), nullptr);
  std::vector<RecordRef> recs;
  for (const auto& n : nodes) recs.push_back(NewFileRecordInDir(n.get(), "f", 1, 0, 0, false));
  for (size_t i = 0; i < nodes.size(); i++) {
    ASSERT_EQ(recs[i]->DirId(), nodes[i]->Id());
    ASSERT_EQ(recs[i]->Dir(), nodes[i].get());
    ASSERT_EQ(recs[i]->Path(), nodes[i]->Path() + path::kSeparator + "f");
  }

  // A folder freed with its last record; its id goes to the next new folder.
  // Texts of different lengths: the new node is not put where the old one was.
  const std::string oldText = base + "old", newText = base + "new" + std::string(200, 'n');
  uint32_t oldId;
  {
    RecordRef gone = NewFileRecord(oldText + path::kSeparator + "x", 1, 0, 0, false);
    NewFileRecord(base + "elsewhere", 1, 0, 0, false);  // the thread's last folder is another one
    oldId = gone->DirId();
  }
  RefPtr<const DirNode> reused = DirNode::Intern(newText);
  ASSERT_EQ(reused->Id(), oldId) << "a freed id is given again";
  RecordRef now = NewFileRecordInDir(reused.get(), "y", 1, 0, 0, false);
  EXPECT_EQ(now->Dir(), reused.get());
  EXPECT_EQ(now->Path(), newText + path::kSeparator + "y");
  EXPECT_TRUE(now->PathEquals(newText + path::kSeparator + "y"));
  EXPECT_FALSE(now->PathEquals(oldText + path::kSeparator + "y"));
  EXPECT_EQ(now->Hash(), FileRecord::PathHash(newText + path::kSeparator + "y"));
}

// A folder's references taken for several records at once: each record
// made holds one (also past the count taken), the unused ones are given
// back, and the folder lives exactly as long as its last record.
TEST(DirNode, ReferencesTakenInOneStepLastAsLongAsTheRecords) {
  struct Case {
    size_t taken;
    size_t made;
  };
  for (Case c : std::vector<Case>{{0, 2}, {3, 3}, {5, 2}, {1, 3}, {4, 0}}) {
    SCOPED_TRACE("taken " + std::to_string(c.taken) + ", made " + std::to_string(c.made));
    const std::string text = "/dir-ref-batch-test";
    const RefPtr<const DirNode> top = DirNode::Intern("");  // the folder's parent on Linux
    const size_t before = DirNode::LiveCount();
    std::vector<RecordRef> recs;
    {
      DirRefBatch batch(DirNode::Intern(text), c.taken);
      for (size_t i = 0; i < c.made; i++) {
        recs.push_back(batch.Make("f" + std::to_string(i), 1, 0, 0, false, false));
        EXPECT_EQ(recs.back()->Path(), text + path::kSeparator + "f" + std::to_string(i));
        EXPECT_EQ(recs.back()->Dir(), batch.dir());
      }
    }
    while (!recs.empty()) {
      EXPECT_EQ(DirNode::LiveCount(), before + 1);
      EXPECT_EQ(DirNode::Intern(text).get(), recs.back()->Dir());
      recs.pop_back();
    }
    EXPECT_EQ(DirNode::LiveCount(), before);
  }
}

// The intern table through its growth and through deletions in the middle
// of probe chains: every live folder is still found as the same node, and a
// freed one comes back as a new node.
TEST(DirNode, InternFindsLiveFoldersAfterGrowthAndRemovals) {
  // Their shared parent, held so that the counts below are the children's.
  const RefPtr<const DirNode> parent = DirNode::Intern("intern-table-test");
  const size_t before = DirNode::LiveCount();
  std::vector<RefPtr<const DirNode>> nodes;
  auto text = [](size_t i) { return "intern-table-test/" + std::to_string(i); };
  for (size_t i = 0; i < 5000; i++) nodes.push_back(DirNode::Intern(text(i)));
  EXPECT_EQ(DirNode::LiveCount(), before + nodes.size());
  for (size_t i = 0; i < nodes.size(); i += 3) nodes[i] = nullptr;
  for (size_t i = 0; i < nodes.size(); i++) {
    RefPtr<const DirNode> again = DirNode::Intern(text(i));
    EXPECT_EQ(again->Path(), text(i));
    if (nodes[i]) {
      EXPECT_EQ(again.get(), nodes[i].get()) << text(i);
    } else {
      nodes[i] = again;
    }
  }
  EXPECT_EQ(DirNode::LiveCount(), before + nodes.size());
  nodes.clear();
  EXPECT_EQ(DirNode::LiveCount(), before);
}

// Folders keep no path text: each is its parent, a separator and its name,
// or a whole text in a top node where a text does not split that way. Every
// folder text, the odd ones included, must come back byte for byte through
// interning, with the lower form and hash the whole text has, and compare
// equal to its own text only; a record inside it must too.
TEST(DirNode, FolderTextsRoundTripThroughInterning) {
  std::string deep;
  for (int i = 0; i < 300; i++) deep += std::string(1, path::kSeparator) + (i % 2 ? "Ab" : "\xC3\x84");
  const std::string longElement(300, 'L');
  const std::vector<std::string> texts = {
#ifdef _WIN32
      "C:",
      "c:\\Users\\Ana\\Docs",
      "C:\\\xC3\x84rger\\B\xC3\x96se\\x",
      "\\\\server\\share",
      "\\\\Server\\Share\\Dir\\Sub",
      "\\\\?\\C:\\Long\\Path",
      "C:/Slash/Kept",  // a slash is not where a folder splits: kept whole
      "C:\\a/b\\c",
      "C:\\a\\\\b",
      "C:\\",
      "rel\\Dir",
#else
      "",
      "/",
      "//",
      "/a",
      "/Home/Ana/Docs",
      "/\xC3\x84rger/b\xC3\xB6se/\xC3\x9F/CAPS",
      "/Bad\xFF/X",  // the lower form is longer than the text
      "/a//b",
      "//x/y",
      "/a/./b",
      "/a/.",
      "/a/..",
      "x/",
      "rel",
      "rel/Dir",
      "/dir/a\\B",
      "/Mixed Case/with space/Tab\t",
#endif
      deep,
      std::string(1, path::kSeparator) + longElement + path::kSeparator + longElement,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const RefPtr<const DirNode> node = DirNode::Intern(text);
    EXPECT_EQ(node->Path(), text);
    EXPECT_EQ(node->PathSize(), text.size());
    std::string appended = "pre";
    node->AppendPath(appended);
    EXPECT_EQ(appended, "pre" + text);
    const std::string lower = text::ToLower(text);
    std::string scratch = "stale";
    EXPECT_EQ(node->PathLower(scratch), lower);
    EXPECT_EQ(node->PathLowerSize(), lower.size());
    std::string appendedLower = "PRE";
    node->AppendPathLower(appendedLower);
    EXPECT_EQ(appendedLower, "PRE" + lower);
    EXPECT_EQ(node->Hash(), DirNode::TextHash(text));
    EXPECT_EQ(DirNode::Intern(text).get(), node.get()) << "interned once";
    // The chain up to its top node spells the text again.
    std::string rebuilt(node->Name());
    for (const DirNode* p = node->Parent(); p; p = p->Parent())
      rebuilt = std::string(p->Name()) + path::kSeparator + rebuilt;
    EXPECT_EQ(rebuilt, text);

    EXPECT_TRUE(node->PathEquals(text));
    EXPECT_FALSE(node->PathEquals(text + "a"));
    EXPECT_FALSE(node->PathEquals(text + path::kSeparator));
    if (!text.empty()) {
      EXPECT_FALSE(node->PathEquals(text.substr(0, text.size() - 1)));
      EXPECT_FALSE(node->PathEquals(text.substr(1)));
    }
    for (size_t i = 0; i < text.size(); i++) {
      std::string changed = text;
      changed[i] = static_cast<char>(changed[i] ^ 1);  // a separator becomes another byte too
      ASSERT_FALSE(node->PathEquals(changed)) << "byte " << i;
    }

    const std::string path = text + path::kSeparator + "Name.TXT";
    const RecordRef rec = NewFileRecordInDir(node.get(), "Name.TXT", 1, 0, 0, false);
    EXPECT_EQ(rec->Path(), path);
    EXPECT_EQ(rec->PathLower(), text::ToLower(path));
    EXPECT_TRUE(rec->PathEquals(path));
    EXPECT_FALSE(rec->PathEquals(path.substr(1) + "T"));
    EXPECT_EQ(rec->Hash(), FileRecord::PathHash(path));
  }
}

// A parent is one node shared by every folder below it, and lives exactly as
// long as they do: the last record of a deep folder takes the chain of
// parents nothing else holds with it, and leaves the rest.
TEST(DirNode, ParentsAreSharedAndGoWithTheirLastChild) {
  const std::string s(1, path::kSeparator);
  const std::string top = s + "parents-test";
  auto live = [base = DirNode::LiveCount()] { return DirNode::LiveCount() - base; };
  // Records made in interned folders: the thread's last-folder cache of
  // NewFileRecord would keep one more folder alive.
  auto fileIn = [](const std::string& dir, const char* name) {
    return NewFileRecordInDir(DirNode::Intern(dir).get(), name, 1, 0, 0, false);
  };
  {
    RecordRef deepFile = fileIn(top + s + "a" + s + "b" + s + "c", "f");
    const size_t chain = live();  // parents-test, a, b, c, and the top node above unless it was live
    EXPECT_GE(chain, 4u);
    RecordRef sibling = fileIn(top + s + "a" + s + "d", "g");
    EXPECT_EQ(live(), chain + 1) << "only a/d is new";
    const DirNode* a = deepFile->Dir()->Parent()->Parent();
    EXPECT_EQ(a->Path(), top + s + "a");
    EXPECT_EQ(sibling->Dir()->Parent(), a);
    EXPECT_EQ(DirNode::Intern(top + s + "a").get(), a);
    // Ids of live folders are distinct.
    std::set<uint32_t> ids;
    for (const DirNode* d = deepFile->Dir(); d; d = d->Parent()) EXPECT_TRUE(ids.insert(d->Id()).second);
    EXPECT_TRUE(ids.insert(sibling->Dir()->Id()).second);
    for (uint32_t id : ids) EXPECT_LT(id, DirNode::IdLimit());

    deepFile = nullptr;  // a/b/c and a/b go; a stays for a/d
    EXPECT_EQ(live(), chain - 1);
    EXPECT_EQ(sibling->Dir()->Parent()->Path(), top + s + "a");
    RefPtr<const DirNode> again = DirNode::Intern(top + s + "a" + s + "b" + s + "c");
    EXPECT_EQ(again->Parent()->Parent(), sibling->Dir()->Parent());
    EXPECT_EQ(live(), chain + 1);
  }
  EXPECT_EQ(live(), 0u) << "every folder of the test freed";
}

#ifndef _WIN32
// Runs `f` on a thread with a small stack (128 KiB).
void onSmallStack(void (*f)(void*), void* arg) {
  struct Call {
    void (*f)(void*);
    void* arg;
  } call{f, arg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* c = static_cast<Call*>(p);
                  c->f(c->arg);
                  return nullptr;
                },
                &call),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// A chain of ten thousand folders, each new, interned and freed with a
// stack far too small to go down the chain one call per folder.
TEST(DirNode, DeepChainsInternedAndFreedWithoutRecursion) {
  const size_t before = DirNode::LiveCount();
  std::string text = "/deep-chain-test";
  for (int i = 0; i < 10000; i++) text += "/d";
  struct Job {
    std::string text;
    RefPtr<const DirNode> node;
    RecordRef rec;
  } job{text, nullptr, nullptr};
  onSmallStack(
      [](void* p) {
        auto* j = static_cast<Job*>(p);
        j->node = DirNode::Intern(j->text);
        j->rec = NewFileRecordInDir(j->node.get(), "f", 1, 0, 0, false);
      },
      &job);
  ASSERT_NE(job.node, nullptr);
  EXPECT_GE(DirNode::LiveCount(), before + 10001);
  EXPECT_TRUE(job.node->PathEquals(text));
  EXPECT_EQ(job.rec->Hash(), FileRecord::PathHash(text + "/f"));
  onSmallStack(
      [](void* p) {
        auto* j = static_cast<Job*>(p);
        j->node = nullptr;
        j->rec = nullptr;  // the last reference to the deepest folder
      },
      &job);
  EXPECT_EQ(DirNode::LiveCount(), before);
}
#endif

// Threads that intern the same new folders at the same moment get one node
// per text, and the nodes go once the last reference does. Long texts
// beyond ASCII with capitals take a while to build: the threads meet often.
TEST(RecordsConcurrent, FoldersInternedAtOnceAreOneNode) {
  constexpr int kThreads = 4;
  constexpr int kFolders = 5000;
  std::string longText;
  for (int i = 0; i < 40; i++)
    longText +=
        "\xC3\x84"
        "bc"
        "\xC3\x89"
        "f";
  auto text = [&](int i) { return "/intern-race-test/" + longText + std::to_string(i); };
  const RefPtr<const DirNode> parent = DirNode::Intern("/intern-race-test");
  const size_t before = DirNode::LiveCount();
  std::vector<std::vector<RefPtr<const DirNode>>> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (int i = 0; i < kFolders; i++) got[t].push_back(DirNode::Intern(text(i)));
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(DirNode::LiveCount(), before + kFolders);
  for (int i = 0; i < kFolders; i++) {
    for (int t = 1; t < kThreads; t++) ASSERT_EQ(got[t][i].get(), got[0][i].get()) << i;
  }
  got.clear();
  EXPECT_EQ(DirNode::LiveCount(), before);
}

// Threads that intern folders whose parents are new, and drop them again,
// at once: a parent being freed by one thread while another interns a
// folder below it is either found alive or built again, never revived or
// lost, and each node's chain spells its text. Every folder goes at the end.
TEST(RecordsConcurrent, FolderChainsInternedAndFreedAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  constexpr int kFolders = 120;
  const std::string s(1, path::kSeparator);
  auto text = [&](int i) {
    return s + "chain-race-test" + s + "P" + std::to_string(i % 6) + s + "\xC3\x84q" + std::to_string(i % 4) +
           s + "r" + std::to_string(i);
  };
  const RefPtr<const DirNode> top = DirNode::Intern(s + "chain-race-test");
  const size_t before = DirNode::LiveCount();
  std::atomic<int> bad{0}, ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (int round = 0; round < kRounds; round++) {
        std::vector<RefPtr<const DirNode>> held;
        for (int k = 0; k < kFolders; k++) {
          const int i = (k + round) % kFolders;  // all in one order: they meet on the same folders
          held.push_back(DirNode::Intern(text(i)));
          const DirNode* n = held.back().get();
          if (n->Path() != text(i) || n->Parent()->Parent()->Parent() != top.get()) bad.fetch_add(1);
        }
        // Half dropped, a different half on each thread: parents go while
        // others come.
        for (size_t k = static_cast<size_t>(t % 2); k < held.size(); k += 2) held[k] = nullptr;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(DirNode::LiveCount(), before);
}

// Threads that make folders and records while others free theirs: ids are
// given, freed and given again, the id map grows by chunks (each round
// holds more folders than the one before), and every record finds its own
// folder throughout. Some records pass at once to another thread, which
// reads their folders again and again while the map grows.
TEST(RecordsConcurrent, FolderIdsHoldWhileFoldersComeAndGo) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  constexpr int kFolders = 1500;  // per thread, times the round's number
  std::mutex mu;
  std::vector<std::pair<RecordRef, std::string>> handed;  // guarded by mu
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<std::pair<RecordRef, std::string>> kept;
    while (!done.load()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        for (auto& h : handed) kept.push_back(std::move(h));
        handed.clear();
      }
      if (kept.empty()) std::this_thread::yield();
      for (const auto& [rec, want] : kept) ASSERT_EQ(rec->Path(), want);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<RecordRef, std::string>> mine;
      for (int round = 1; round <= kRounds; round++) {
        mine.clear();  // the last round's folders go, their ids free
        for (int i = 0; i < kFolders * round; i++) {
          const std::string dir =
              "/id-race-test/" + std::to_string(t) + "/" + std::to_string(round) + "/" + std::to_string(i);
          RefPtr<const DirNode> node = DirNode::Intern(dir);
          mine.emplace_back(NewFileRecordInDir(node.get(), "f", 1, 0, 0, false),
                            dir + path::kSeparator + "f");
          if (i % 64 == 0) {
            std::lock_guard<std::mutex> lock(mu);
            handed.push_back(mine.back());
          }
        }
        for (const auto& [rec, want] : mine) ASSERT_EQ(rec->Path(), want);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  done.store(true);
  reader.join();
}

// Records made on threads that then end, freed on other threads that end
// too, their slots taken again by new records on yet other threads: each
// live record keeps its own bytes, whichever thread's free slots or unused
// room it was made from. Names of several lengths use several slot sizes,
// and each thread frees enough of a size to pass slots on in batches.
TEST(RecordsConcurrent, SlotsPassBetweenThreadsThatEnd) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  struct Made {
    RecordRef rec;
    std::string name;
    int64_t size;
  };
  auto nameOf = [](int thread, int i, int round) {
    // 1 to 4 groups of eight characters: four slot sizes.
    return std::string(static_cast<size_t>(8 * (1 + i % 4)), static_cast<char>('a' + round)) + "-" +
           std::to_string(thread) + "-" + std::to_string(i);
  };
  auto makeOn = [&](int round) {
    std::vector<std::vector<Made>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; i++) {
          std::string name = nameOf(t, i, round);
          const int64_t size = (int64_t{round} << 40) | (t << 20) | i;
          made[t].push_back(
              {NewFileRecord("/slots-test/" + std::to_string(t) + "/" + name, size, 0, 0, false), name,
               size});
        }
      });
    }
    for (std::thread& th : threads) th.join();
    std::vector<Made> all;
    for (auto& m : made)
      for (Made& x : m) all.push_back(std::move(x));
    return all;
  };

  std::vector<Made> live = makeOn(0);
  // Other threads free two thirds of them, spread over every maker.
  std::set<const FileRecord*> freed;
  {
    std::vector<std::vector<RecordRef>> toFree(kThreads);
    std::vector<Made> kept;
    for (size_t i = 0; i < live.size(); i++) {
      if (i % 3 == 0) {
        kept.push_back(std::move(live[i]));
      } else {
        freed.insert(live[i].rec.get());
        toFree[i % kThreads].push_back(std::move(live[i].rec));
      }
    }
    live = std::move(kept);
    std::vector<std::thread> threads;
    for (auto& list : toFree) threads.emplace_back([&list] { list.clear(); });
    for (std::thread& th : threads) th.join();
  }
  for (int round = 1; round <= 2; round++) {
    std::vector<Made> more = makeOn(round);
    // The first new round takes the freed slots back: a thread whose own
    // lists are empty finds them on the shared ones. (Under the address
    // sanitizer they wait in a far larger quarantine first.)
    if (round == 1 && !VELK_ASAN) {
      size_t reused = 0;
      for (const Made& m : more) reused += freed.count(m.rec.get());
      EXPECT_GE(reused, freed.size() / 2);
    }
    for (Made& m : more) live.push_back(std::move(m));
  }
  std::vector<Made> here = {{NewFileRecord("/slots-test/here", 7, 0, 0, false), "here", 7}};
  live.push_back(std::move(here[0]));

  std::set<const FileRecord*> slots;
  for (const Made& m : live) {
    EXPECT_TRUE(slots.insert(m.rec.get()).second) << m.name << " shares its slot";
    ASSERT_EQ(m.rec->Name(), m.name);
    ASSERT_EQ(m.rec->Size(), m.size) << m.name;
  }
}

}  // namespace
}  // namespace velk
