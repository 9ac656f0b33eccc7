// The scan: what the walk records and skips, in which order, in which
// batches, and how scans cancel and replace each other. POSIX trees; the
// Windows walk is tested in windows_walk_test_win.cpp.
#ifndef _WIN32
#include "engine/scanner.h"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/mount_map.h"
#include "platform/paths.h"
#include "platform/walk.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// "f7" and the like. (Built with fmt: GCC 12 misreads "f" + to_string(i).)
std::string numbered(const char* prefix, int i) { return fmt::format("{}{}", prefix, i); }

struct Seen {
  bool isDir;
  int64_t size;
  int64_t createdAt, modifiedAt;
};

// A scanner that remembers every batch it hands to the index, in order.
class RecordingScanner : public Scanner {
 public:
  explicit RecordingScanner(std::shared_ptr<Index> index) : Scanner(index), index_(std::move(index)) {}
  Index* index() const { return index_.get(); }
  std::vector<size_t> batchSizes;
  std::vector<std::string> visited;  // paths in the order the walk produced them
  std::map<std::string, Seen> seen;
  std::function<void(RecordingScanner&)> onBatch;
  using Scanner::scanCancelled;
  void ShareListing(int helpers, size_t aheadEntries, size_t aheadFolders) {
    listingHelpers_ = helpers;
    listAheadEntries_ = aheadEntries;
    listAheadFolders_ = aheadFolders;
  }

 protected:
  void addBatch(const RecordList& batch) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      batchSizes.push_back(batch.size());
      for (const RecordRef& r : batch) {
        visited.push_back(r->Path());
        seen[r->Path()] = {r->IsDir(), r->Size(), r->CreatedAt(), r->ModifiedAt()};
      }
    }
    if (onBatch) onBatch(*this);
    Scanner::addBatch(batch);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Index> index_;
};

TEST(Scan, WalkOrderSkipsAndSizes) {
  // The root is named Temp: an excluded name, but the root is never skipped.
  testing::TempDir t("Temp");
  t.Write("a.txt", "abc");
  t.Write("B.md", "hello");
  t.Write("Sub/keep.txt", "k");
  t.Write("Sub/temp", "a file named temp is kept");
  t.Write("Sub/.git/config", "x");
  t.Write("Sub/node_modules/m.js", "x");
  t.Write("Sub/Installer/setup.txt", "x");
  t.Write("Sub2/TEMP/x", "x");
  t.Write("Sub2/.git", "a file named .git is kept");
  t.Mkdir("empty");
  t.Symlink("Sub", "link");        // a link to a folder: recorded, not entered
  t.Symlink("missing", "broken");  // a dangling link is recorded too
  t.SetMtime("a.txt", 1500000000);

  t.Write("Sub2/\xC3\x84rger.TXT", "");  // non-ASCII, upper case
  RecordingScanner s(NewIndex());
  Status st = s.ScanEx(t.str(), true, false);
  ASSERT_TRUE(st.ok()) << st.Message();

  const std::string r = t.str();
  // Depth first, pre-order, names in byte order (upper case first).
  std::vector<std::string> want = {r,
                                   r + "/B.md",
                                   r + "/Sub",
                                   r + "/Sub/keep.txt",
                                   r + "/Sub/temp",
                                   r + "/Sub2",
                                   r + "/Sub2/.git",
                                   r + "/Sub2/\xC3\x84rger.TXT",
                                   r + "/a.txt",
                                   r + "/broken",
                                   r + "/empty",
                                   r + "/link"};
  EXPECT_EQ(s.visited, want);
  EXPECT_EQ(s.batchSizes, std::vector<size_t>{want.size()});

  struct Case {
    std::string rel;
    bool isDir;
    int64_t size;
  };
  for (const Case& c : std::vector<Case>{{"", true, 0},
                                         {"/Sub", true, 0},  // folders report 0, never 4096
                                         {"/empty", true, 0},
                                         {"/a.txt", false, 3},
                                         {"/Sub/temp", false, 25},
                                         {"/link", false, 3},  // the link's own size: "Sub"
                                         {"/broken", false, 7}}) {
    SCOPED_TRACE(c.rel);
    ASSERT_EQ(s.seen.count(r + c.rel), 1u);
    const Seen& got = s.seen[r + c.rel];
    EXPECT_EQ(got.isDir, c.isDir);
    EXPECT_EQ(got.size, c.size);
    // The birth time where the file system keeps one, else the modification time.
    fswalk::Info info;
    ASSERT_TRUE(fswalk::StatPath(r + c.rel, false, info).ok());
    EXPECT_EQ(got.createdAt, info.btime > 0 ? info.btime : got.modifiedAt);
  }
  EXPECT_EQ(s.seen[r + "/a.txt"].modifiedAt, 1500000000);

  // Records built element by element match records built from the path.
  for (const FileRecord* rec : *s.index()->GetSlice()) {
    RecordRef fromPath = NewFileRecord(rec->Path(), rec->Size(), 0, 0, rec->IsDir());
    EXPECT_EQ(rec->Name(), fromPath->Name());
    EXPECT_EQ(rec->NameLower(), fromPath->NameLower());
    EXPECT_EQ(rec->Ext(), fromPath->Ext());
    EXPECT_EQ(rec->Dir(), fromPath->Dir()) << "the same interned folder";
    EXPECT_EQ(rec->Hash(), fromPath->Hash());
    EXPECT_FALSE(rec->IsNetwork());
  }

  ScanStats stats = s.Stats();
  EXPECT_EQ(stats.scanned, static_cast<int64_t>(want.size()));
  EXPECT_EQ(stats.bytes, 3 + 5 + 1 + 25 + 25 + 3 + 7);
  EXPECT_FALSE(stats.isScanning);
  EXPECT_EQ(stats.rootPath, r);
  EXPECT_FALSE(stats.indexContent);
}

TEST(Scan, RootShapes) {
  struct Case {
    const char* name;
    std::function<std::string(testing::TempDir&)> make;  // returns the root to scan
    std::vector<std::string> wantRel;                    // relative to the returned root
    int64_t bytes;
  };
  std::vector<Case> cases = {
      {"empty folder", [](testing::TempDir& t) { return t.str(); }, {""}, 0},
      {"a file",
       [](testing::TempDir& t) {
         t.Write("only.txt", "12345");
         return t.str() + "/only.txt";
       },
       {""},
       5},
      {"trailing separator and dots",
       [](testing::TempDir& t) {
         t.Write("d/f", "1");
         return t.str() + "/d/./";
       },
       {"", "/f"},
       1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    std::string root = c.make(t);
    RecordingScanner s(NewIndex());
    ASSERT_TRUE(s.ScanEx(root, true, false).ok());
    std::string clean = path::Clean(root);
    std::vector<std::string> want;
    for (const std::string& rel : c.wantRel) want.push_back(clean + rel);
    EXPECT_EQ(s.visited, want);
    EXPECT_EQ(s.Stats().scanned, static_cast<int64_t>(want.size()));
    EXPECT_EQ(s.Stats().bytes, c.bytes);
    EXPECT_EQ(s.Stats().rootPath, root) << "kept as passed, not cleaned";
  }
}

TEST(Scan, RelativeRoots) {
  testing::TempDir t;
  t.Write("d/f", "1");
  t.Write("d/e/g", "2");
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(t.path());
  struct Case {
    const char* root;
    std::vector<std::string> want;
  } cases[] = {
      {".", {".", "d", "d/e", "d/e/g", "d/f"}},
      {"d/e/..", {"d", "d/e", "d/e/g", "d/f"}},
      {"", {".", "d", "d/e", "d/e/g", "d/f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    RecordingScanner s(NewIndex());
    EXPECT_TRUE(s.ScanEx(c.root, true, false).ok());
    EXPECT_EQ(s.visited, c.want);
    for (const FileRecord* rec : *s.index()->GetSlice()) {
      EXPECT_EQ(rec->Dir(), NewFileRecord(rec->Path(), 0, 0, 0, rec->IsDir())->Dir()) << rec->Path();
    }
  }
  std::filesystem::current_path(cwd);
}

TEST(Scan, BatchesOfTwoThousand) {
  testing::TempDir t;
  for (int d = 0; d < 9; d++)
    for (int f = 0; f < 499; f++) t.Write(numbered("d", d) + numbered("/f", f), "");
  // 1 root + 9 folders + 4491 files = 4501: take one file away for 4500.
  fs::remove(t.path() / "d8" / "f0");
  auto index = NewIndex();
  RecordingScanner s(index);
  // What the status shows while the walk goes on.
  std::vector<ScanStats> during;
  std::vector<size_t> countBefore;
  s.onBatch = [&](RecordingScanner& self) {
    during.push_back(self.Stats());
    countBefore.push_back(index->Count());
  };
  ASSERT_TRUE(s.ScanEx(t.str(), true, false).ok());
  EXPECT_EQ(s.batchSizes, (std::vector<size_t>{2000, 2000, 500}));
  EXPECT_EQ(countBefore, (std::vector<size_t>{0, 2000, 4000})) << "searches see each batch as it lands";
  ASSERT_EQ(during.size(), 3u);
  EXPECT_TRUE(during[0].isScanning);
  EXPECT_EQ(during[0].scanned, 2000);
  EXPECT_EQ(during[0].rootPath, t.str());
  EXPECT_EQ(during[0].currentPath.rfind(t.str() + "/d", 0), 0u) << during[0].currentPath;
  EXPECT_TRUE(during[1].isScanning);
  EXPECT_EQ(during[1].scanned, 4000);
  EXPECT_TRUE(during[2].isScanning) << "the last batch lands before the scan ends";
  EXPECT_EQ(during[2].currentPath, t.str() + "/d8");
  EXPECT_FALSE(s.IsScanning());
  EXPECT_EQ(s.Stats().currentPath, t.str() + "/d8") << "kept after the scan";
  EXPECT_EQ(index->Count(), 4500u);
}

TEST(Scan, WithoutClearingReplacesAndKeeps) {
  testing::TempDir t;
  t.Write("a.txt", "1");
  auto index = NewIndex();
  index->BatchAdd({NewFileRecord(t.str() + "/gone.txt", 9, 0, 0, false),
                   NewFileRecord(t.str() + "/a.txt", 99, 0, 0, false)});
  Scanner s(index);
  ASSERT_TRUE(s.ScanEx(t.str(), false, false).ok());
  EXPECT_EQ(index->Count(), 3u) << "root, a.txt, and the stale gone.txt";
  for (const FileRecord* r : *index->GetSlice()) {
    if (r->Name() == "a.txt") {
      EXPECT_EQ(r->Size(), 1) << "replaced by the scanned record";
    }
  }
}

// A clearing scan leaves exactly what it found, however the root turns out
// (a folder, a file, a folder that cannot be listed), with or without
// helpers, and again when it scans the same root a second time (the index
// then makes room for as many records as it held).
TEST(Scan, ClearingScanLeavesOnlyWhatItFound) {
  struct Case {
    const char* name;
    std::function<std::string(testing::TempDir&)> make;  // returns the root to scan
  };
  std::vector<Case> cases = {
      {"folder of more than a batch",
       [](testing::TempDir& t) {
         for (int d = 0; d < 3; d++)
           for (int f = 0; f < 800; f++) t.Write(numbered("d", d) + "/" + numbered("f", f), "");
         return t.str();
       }},
      {"file",
       [](testing::TempDir& t) {
         t.Write("only.txt", "12345");
         return t.str() + "/only.txt";
       }},
      {"not listable",
       [](testing::TempDir& t) {
         t.Write("f", "1");
         return t.str() + "/f/";  // opening a file as a folder fails
       }},
  };
  for (const Case& c : cases) {
    for (int helpers : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", helpers " + std::to_string(helpers));
      testing::TempDir t;
      std::string root = c.make(t);
      auto index = NewIndex();
      index->BatchAdd({NewFileRecord("/elsewhere/stale", 1, 0, 0, false),
                       NewFileRecord(t.str() + "/stale", 1, 0, 0, false)});
      RecordingScanner s(index);
      s.ShareListing(helpers, kListAheadEntries, kListAheadFolders);
      for (int round = 0; round < 2; round++) {
        s.visited.clear();
        ASSERT_TRUE(s.ScanEx(root, true, false).ok());
        std::vector<std::string> indexed;
        for (const FileRecord* r : *index->GetSlice()) indexed.push_back(r->Path());
        EXPECT_EQ(indexed, s.visited) << "round " << round;
        EXPECT_FALSE(s.visited.empty());
      }
    }
  }
}

TEST(Scan, InvalidRoot) {
  testing::TempDir t;
  std::string missing = t.str() + "/nope//";
  for (bool clear : {true, false}) {
    SCOPED_TRACE(clear);
    auto index = NewIndex();
    index->BatchAdd({NewFileRecord("/kept", 1, 0, 0, false)});
    Scanner s(index);
    Status st = s.ScanEx(missing, clear, true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.Message(),
              "invalid root path " + t.str() + "/nope: stat " + t.str() + "/nope: no such file or directory");
    EXPECT_EQ(st.Cause().Message(), "stat " + t.str() + "/nope: no such file or directory");
    EXPECT_FALSE(IsScanCancelled(st));
    EXPECT_EQ(index->Count(), clear ? 0u : 1u);
    ScanStats stats = s.Stats();
    EXPECT_FALSE(stats.isScanning);
    EXPECT_EQ(stats.scanned, 0);
    EXPECT_EQ(stats.rootPath, missing);
    EXPECT_TRUE(stats.indexContent);
  }
}

// The system reads a path only up to a NUL: a root holding one names no
// folder, rather than the one before the NUL.
TEST(Scan, RootWithANulIsInvalid) {
  testing::TempDir t;
  t.Write("a/b/file.txt", "x");
  auto index = NewIndex();
  Scanner s(index);
  const std::string root = t.str() + "/a" + std::string(1, '\0') + "xyz";
  Status st = s.ScanEx(root, true, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Cause().Message(), "stat " + root + ": invalid argument");
  EXPECT_EQ(index->Count(), 0u);
}

// The walk keeps its own stack: a tree thousands of folders deep is scanned
// on a thread whose stack would not hold a call per level.
TEST(Scan, DeepTreeOnASmallStack) {
  testing::TempDir t;
  constexpr int kDepth = 1500;  // the deepest path stays below PATH_MAX, for the clean-up
  std::string rel;
  for (int i = 0; i < kDepth; i++) {
    rel += i ? "/a" : "a";
    ASSERT_EQ(::mkdir((t.str() + "/" + rel).c_str(), 0755), 0) << i;
  }
  t.Write(rel + "/leaf.txt", "x");
  auto index = NewIndex();
  struct Run {
    Index* index;
    std::string root;
    Status st;
  } run{index.get(), t.str(), Status()};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto* r = static_cast<Run*>(arg);
    std::shared_ptr<Index> shared(r->index, [](Index*) {});
    Scanner scanner(shared);
    r->st = scanner.ScanEx(r->root, true, false);
    std::atomic<bool> never{false};
    SubtreeWalk walk;
    Scanner::WalkSubtree(r->root, true, never, walk);
    if (walk.records.size() != r->index->Count()) r->st = Status::Error("the subtree walk differs");
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &run), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(run.st.ok()) << run.st.Message();
  EXPECT_EQ(index->Count(), static_cast<size_t>(kDepth) + 2);
  EXPECT_TRUE(index->Contains(t.str() + "/" + rel + "/leaf.txt"));
}

TEST(Scan, SecondScanCancelsTheFirst) {
  testing::TempDir first, second;
  for (int f = 0; f < 4499; f++) first.Write(numbered("f", f), "");
  second.Write("only.txt", "x");
  auto index = NewIndex();
  RecordingScanner s(index);

  Status secondResult;
  std::thread secondScan;
  std::atomic<bool> started{false};
  s.onBatch = [&](RecordingScanner& self) {
    if (started.exchange(true)) return;
    // The first scan is inside its first batch: start the second and wait
    // until it has told the first to stop.
    secondScan = std::thread([&] { secondResult = s.ScanEx(second.str(), true, false); });
    EXPECT_TRUE(
        testing::WaitFor([&] { return self.scanCancelled(); }, "the second scan to cancel the first"));
  };
  Status firstResult = s.ScanEx(first.str(), true, false);
  secondScan.join();

  EXPECT_TRUE(IsScanCancelled(firstResult)) << firstResult.Message();
  EXPECT_TRUE(secondResult.ok()) << secondResult.Message();
  // The first stopped at the entry after its first batch; its late work did
  // not leak into the second scan's index.
  EXPECT_EQ(s.batchSizes, (std::vector<size_t>{2000, 2}));
  EXPECT_EQ(index->Count(), 2u);
  ScanStats stats = s.Stats();
  EXPECT_FALSE(stats.isScanning);
  EXPECT_EQ(stats.rootPath, second.str());
  EXPECT_EQ(stats.scanned, 2);
}

TEST(Scan, ReservedScansKeepRequestOrder) {
  // Two requests whose tasks start in the opposite order: the later request
  // wins, and the earlier one, run last, changes nothing.
  testing::TempDir first, second;
  first.Write("a.txt", "a");
  second.Write("b.txt", "b");
  second.Write("c.txt", "c");
  auto index = NewIndex();
  RecordingScanner s(index);
  Scanner::ScanTicket early = s.ReserveScan();
  EXPECT_TRUE(s.IsScanning()) << "scanning from the request on";
  Scanner::ScanTicket late = s.ReserveScan();
  EXPECT_TRUE(s.ScanEx(late, second.str(), true, false).ok());
  EXPECT_TRUE(IsScanCancelled(s.ScanEx(early, first.str(), true, false)));
  EXPECT_EQ(index->Count(), 3u);
  EXPECT_EQ(s.Stats().rootPath, second.str());
  EXPECT_FALSE(s.IsScanning());
}

TEST(Scan, StopCancelsAndIsSafeAnyTime) {
  auto index = NewIndex();
  RecordingScanner s(index);
  s.Stop();  // nothing running yet
  testing::TempDir t;
  for (int f = 0; f < 2500; f++) t.Write(numbered("f", f), "");
  s.onBatch = [](RecordingScanner& self) { self.Stop(); };
  Status st = s.ScanEx(t.str(), true, false);
  EXPECT_TRUE(IsScanCancelled(st));
  EXPECT_EQ(s.batchSizes, std::vector<size_t>{2000}) << "stops at the next entry";
  EXPECT_FALSE(s.IsScanning());
  s.Stop();  // after the end
  s.onBatch = nullptr;
  EXPECT_TRUE(s.ScanEx(t.str(), true, false).ok()) << "an old cancel does not stop the next scan";
  EXPECT_EQ(index->Count(), 2501u);
}

TEST(Scan, UnreadableFolderIsRecordedButNotEntered) {
  testing::TempDir t;
  t.Write("a/secret/hidden.txt", "x");
  t.Write("a/z.txt", "x");
  t.Write("b.txt", "x");
  t.Lock("a/secret");
  // Privileged users read any folder: scan in a child that gives up root.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    alarm(60);  // a scan that hangs ends the child, and with it the read below
    if (geteuid() == 0) {
      // nobody/nogroup; the temp tree is world-readable apart from "secret".
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    }
    RecordingScanner s(NewIndex());
    if (!s.ScanEx(t.str(), true, false).ok()) _exit(4);
    std::string lines;
    for (const std::string& p : s.visited) lines += p + "\n";
    if (write(out[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) _exit(5);
    _exit(0);
  }
  close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  const std::string r = t.str();
  EXPECT_EQ(got, r + "\n" + r + "/a\n" + r + "/a/secret\n" + r + "/a/z.txt\n" + r + "/b.txt\n");
}

TEST(Scan, ExcludedNamesCompareLowerCased) {
  // Folder names that lower-case (Unicode simple mapping) to an excluded name.
  testing::TempDir t;
  for (const char* name : {"NODE_MODULES", "System Volume Information", "$Recycle.Bin", "CatRoot2",
                           "\xC4\xB0nstaller",  // capital I with dot above
                           "Pac\xE2\x84\xAA"
                           "age Cache",   // Kelvin sign
                           "Temporary"})  // not excluded
    t.Write(std::string(name) + "/inner", "");
  RecordingScanner s(NewIndex());
  ASSERT_TRUE(s.ScanEx(t.str(), true, false).ok());
  EXPECT_EQ(s.visited,
            (std::vector<std::string>{t.str(), t.str() + "/Temporary", t.str() + "/Temporary/inner"}));
}

// Folders are listed on several threads; what reaches the index, in which
// order and batches, the counters, the progress and where a stop ends the
// walk must not depend on which thread listed what, nor on how far ahead
// of the hand-out the listing may run.
TEST(ScanConcurrent, SharedListingKeepsTheWalkOrder) {
  testing::TempDir t;
  for (int d = 0; d < 6; d++)
    for (int sub = 0; sub < 10; sub++)
      for (int f = 0; f < 40; f++) t.Write(fmt::format("d{}/s{}/f{}.txt", d, sub, f), "x");
  for (int f = 0; f < 300; f++) t.Write(fmt::format("d3/wide/f{}", f), "");  // more than a tight bound
  t.Write("d0/a/b/c/d/e/deep.txt", "x");
  t.Mkdir("d5/empty");
  t.Write("d2/s3/node_modules/m.js", "x");
  t.Symlink("d1", "d4/s9/back");
  t.Write("temp/x", "x");  // excluded, and the last folder the walk meets
  const std::string r = t.str();

  // The reference: the same rules, listed on the calling thread alone.
  SubtreeWalk serial;
  std::atomic<bool> never{false};
  Scanner::WalkSubtree(r, true, never, serial);
  std::vector<std::string> want;
  for (const RecordRef& rec : serial.records) want.push_back(rec->Path());
  // The root, d0-d5, their s0-s9, the files, wide and its files, a-e and
  // deep.txt, empty, the link.
  ASSERT_EQ(want.size(), 1u + 6 + 60 + 2400 + 301 + 6 + 1 + 1);

  struct Setup {
    int helpers;
    size_t aheadEntries, aheadFolders;
  };
  for (const Setup& setup : std::vector<Setup>{{0, kListAheadEntries, kListAheadFolders},
                                               {1, kListAheadEntries, kListAheadFolders},
                                               {3, kListAheadEntries, kListAheadFolders},
                                               {1, 1, kListAheadFolders},  // waits after every folder
                                               {2, kListAheadEntries, 2},  // waits for folders to close
                                               {2, 50, 3}}) {
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(fmt::format("helpers {}, ahead {}/{}, round {}", setup.helpers, setup.aheadEntries,
                               setup.aheadFolders, round));
      auto index = NewIndex();
      RecordingScanner s(index);
      s.ShareListing(setup.helpers, setup.aheadEntries, setup.aheadFolders);
      ASSERT_TRUE(s.ScanEx(r, true, false).ok());
      EXPECT_EQ(s.visited, want);
      EXPECT_EQ(s.batchSizes, (std::vector<size_t>{2000, want.size() - 2000}));
      EXPECT_EQ(index->Count(), want.size());
      ScanStats st = s.Stats();
      EXPECT_EQ(st.scanned, static_cast<int64_t>(want.size()));
      EXPECT_EQ(st.bytes, 2400 + 1 + 2);  // the files and the link ("d1")
      EXPECT_EQ(st.currentPath, r + "/temp") << "the progress follows the walk order";

      // A stop while folders are being listed ends the walk at the next entry.
      RecordingScanner stopped(NewIndex());
      stopped.ShareListing(setup.helpers, setup.aheadEntries, setup.aheadFolders);
      stopped.onBatch = [](RecordingScanner& self) { self.Stop(); };
      EXPECT_TRUE(IsScanCancelled(stopped.ScanEx(r, true, false)));
      EXPECT_EQ(stopped.batchSizes, std::vector<size_t>{2000});
      EXPECT_EQ(stopped.visited, std::vector<std::string>(want.begin(), want.begin() + 2000));
    }
  }
}

// A walk of a folder below the root where a kernel pseudo file system is
// mounted records the folder and does not enter it, as a scan would not.
TEST(Scanner, WalkBelowTheRootRecordsAPseudoMountWithoutEnteringIt) {
  const mounts::MountMap mounts(mounts::Current());
  if (mounts.At("/proc") != mounts::MountMap::Kind::kPseudo) GTEST_SKIP() << "no /proc mount here";
  std::atomic<bool> never{false};
  SubtreeWalk below;
  Scanner::WalkSubtree("/proc", false, never, below);
  ASSERT_EQ(below.records.size(), 1u);
  EXPECT_EQ(below.records[0]->Path(), "/proc");
  EXPECT_TRUE(below.folders.empty());
  // Named as the root, it is walked.
  SubtreeWalk asRoot;
  Scanner::WalkSubtree("/proc", true, never, asRoot, 1);
  EXPECT_GT(asRoot.records.size(), 1u);
  // Below a root reached through a link, it is found by where it lies.
  testing::TempDir t;
  const std::string link = t.str() + "/system";
  ASSERT_EQ(::symlink("/", link.c_str()), 0);
  SubtreeWalk throughLink;
  Scanner::WalkSubtree(link, true, never, throughLink, 2);
  size_t inProc = 0, procSeen = 0;
  for (const RecordRef& r : throughLink.records) {
    const std::string p = r->Path();
    if (p == link + "/proc") procSeen++;
    if (p.rfind(link + "/proc/", 0) == 0) inProc++;
  }
  EXPECT_EQ(procSeen, 1u);
  EXPECT_EQ(inProc, 0u);
}

}  // namespace
}  // namespace velk
#endif  // _WIN32
