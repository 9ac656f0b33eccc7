#include "engine/record.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <pthread.h>
#endif

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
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
  {
    std::vector<std::vector<RecordRef>> toFree(kThreads);
    std::vector<Made> kept;
    for (size_t i = 0; i < live.size(); i++) {
      if (i % 3 == 0) {
        kept.push_back(std::move(live[i]));
      } else {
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
