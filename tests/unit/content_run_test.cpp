// Reading text into the content cache: during a scan, in content-indexing
// runs, and from the content-folder watcher.
// Content runs are driven with POSIX paths and trees; the Windows path
// flavour and walk have their own tests.
#ifndef _WIN32
#include "engine/content_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "engine/content_folder_watcher.h"
#include "engine/scanner.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace velk {
namespace {

// Reads texts from memory: "bad" paths fail, "blank" paths are empty, every
// other path reads as "text of PATH". Counts the reads per path.
struct FakeTexts {
  // Guards reads, since several readers call Read at once.
  std::mutex mu;
  // A multiset so a path read twice shows up twice, which lets the watcher test prove a failed
  // file is tried again.
  std::multiset<std::string> reads;
  // Optional hook run before each read and outside the lock, so a test can stall readers.
  std::function<void()> beforeRead;

  // Each call is recorded before its outcome is chosen, so failed and empty reads count too; "bad"
  // is tested first, so a path holding both words fails.
  TextContent Read(const std::string& path) {
    if (beforeRead) beforeRead();
    {
      std::lock_guard<std::mutex> lock(mu);
      reads.insert(path);
    }
    if (path.find("bad") != std::string::npos) return {"", false, Status::Error("open " + path + ": denied")};
    if (path.find("blank") != std::string::npos) return {"", true, Status()};
    return {"text of " + path, true, Status()};
  }
};

// Routes the scanner's readText to FakeTexts::Read, so scans walk a real tree while texts come
// from memory.
class FakeReadScanner : public Scanner, public FakeTexts {
 public:
  using Scanner::Scanner;

 protected:
  TextContent readText(const std::string& path) override { return Read(path); }
};

// The same override for content runs, built with a fresh ScanProgress so Stats shows only this
// object's counters.
class FakeReadRuns : public ContentRuns, public FakeTexts {
 public:
  explicit FakeReadRuns(std::shared_ptr<Index> index)
      : ContentRuns(std::move(index), std::make_shared<ScanProgress>()) {}
  ScanStats Stats() const { return Progress().Stats(); }

 protected:
  TextContent readText(const std::string& path) override { return Read(path); }
};

// Captures log lines for the life of the object.
class LogCapture {
 public:
  // Lines may come from worker threads, hence the lock; the destructor sets the sink to null
  // rather than restoring an earlier one, and runs before mu_ and lines_ are destroyed.
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  // Returns a copy taken under the lock, so the caller can inspect it while workers may still log.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

RecordRef file(const std::string& p, int64_t size = 10) { return NewFileRecord(p, size, 0, 0, false); }

// fmt::runtime allows a format string not fixed at compile time, e.g. ("/docs/f{}.txt", 7) gives
// "/docs/f7.txt" and ("f{:04}.txt", 7) gives "f0007.txt".
std::string numbered(const char* fmtText, int i) { return fmt::format(fmt::runtime(fmtText), i); }

// Below 1024 whole bytes are shown; each further factor of 1024 moves to the next unit with one
// decimal, and a value just under a boundary stays in the lower unit, e.g. 1048575 is 1024.0 KB,
// not 1.0 MB.
TEST(ContentRun, FormatBytes) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},
               {512, "512 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"},
               {2097152, "2.0 MB"},
               {1073741824, "1.0 GB"},
               {int64_t(5) << 50, "5.0 PB"},
               {int64_t(1) << 62, "4.0 EB"}};
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
}

TEST(ContentRun, FolderFilter) {
  // Entries are trimmed, blanks dropped, paths cleaned and lower-cased, and a trailing separator
  // removed, e.g. "/a//b/../C" becomes "/a/c".
  EXPECT_EQ(ContentFolderFilter({" /Home/Docs/ ", "", " \t ", "/a//b/../C", "\xC3\x89t\xC3\xA9/"}),
            (std::vector<std::string>{"/home/docs", "/a/c", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_TRUE(ContentFolderFilter({}).empty());
  // "~" is the home folder, as in the search's folder scope.
  const std::vector<std::string> home = ContentFolderFilter({"~/Docs"});
  ASSERT_EQ(home.size(), 1u);
  // Checked only when "~" expands to a real path, since without a home folder it may come back
  // empty or unchanged.
  if (!env::ExpandHome("~").empty() && env::ExpandHome("~") != "~") {
    EXPECT_EQ(home[0], text::ToLower(path::Join(env::ExpandHome("~"), "Docs")));
  }
}

TEST(ContentRun, TargetsCountersAndLogLines) {
  auto index = NewIndex();
  index->BatchAdd({
      file("/Docs/a.txt", 3),          // target: filter compares lower-cased
      file("/docs/sub/README", 1536),  // target: no extension counts as text
      file("/docs2/c.md", 5),          // target: a plain prefix, no separator needed
      file("/docs/bad.txt", 7),        // target, read fails: skipped
      file("/docs/blank.txt", 9),      // target, empty text: skipped
      file("/other/d.txt"),            // outside the folders
      file("/docs/big.txt", kMaxTextFileBytes + 1),
      file("/docs/empty.txt", 0),
      file("/docs/img.png"),
      NewFileRecord("/docs/folder.txt", 0, 0, 0, true),
  });
  index->Content().StoreContent("/elsewhere/old.txt", "from an earlier scan");
  FakeReadRuns s(index);
  LogCapture log;
  // The filter cleans to the one folder "/docs", which as a plain prefix also takes "/docs2/c.md"
  // and, compared lower-cased, "/Docs/a.txt".
  ContentRunResult r = s.RefreshContentIndexEx({" /docs/ ", "", "  "});
  // Five targets less the failed read and the empty text leave three cached, while contentIndexed
  // and contentTotal below count all five as processed.
  EXPECT_EQ(r.cached, 3);
  EXPECT_EQ(index->Content().Count(), 3u) << "emptied first, then the three texts";
  EXPECT_FALSE(index->Content().HasCached("/elsewhere/old.txt"));
  // Only records whose text reached the cache are flagged; skipped targets and non-targets stay
  // unflagged.
  for (const FileRecord* rec : *index->GetSlice()) {
    bool want =
        rec->Path() == "/Docs/a.txt" || rec->Path() == "/docs/sub/README" || rec->Path() == "/docs2/c.md";
    EXPECT_EQ(rec->HasContent(), want) << rec->Path();
  }
  ScanStats st = s.Stats();
  EXPECT_FALSE(st.isContentIndexing);
  EXPECT_EQ(st.contentIndexed, 5);
  EXPECT_EQ(st.contentTotal, 5);
  EXPECT_TRUE(st.indexContent);

  std::vector<std::string> lines = log.Lines();
  // Three header lines, one line per target for five, and the closing summary.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "[RefreshContentEx] Total index records: 10. Clean folders filter (1): [/docs]");
  EXPECT_EQ(lines[1], "[RefreshContentEx] Found 5 matching text file targets for content indexing");
  EXPECT_EQ(lines[2],
            "[RefreshContentEx] Starting content indexing: 5 target file(s) with 4 parallel worker(s)");
  // Readers finish in any order; `done` and the percentage go up by file.
  std::set<std::string> perFile(lines.begin() + 3, lines.begin() + 8);
  std::set<std::string> paths = {
      "/Docs/a.txt (3 B) -> Indexed (text cached)", "/docs/sub/README (1.5 KB) -> Indexed (text cached)",
      "/docs2/c.md (5 B) -> Indexed (text cached)", "/docs/bad.txt (7 B) -> Skipped (non-text/empty)",
      "/docs/blank.txt (9 B) -> Skipped (non-text/empty)"};
  std::set<std::string> prefixes = {"[RefreshContent] [1/5 - 20%] ", "[RefreshContent] [2/5 - 40%] ",
                                    "[RefreshContent] [3/5 - 60%] ", "[RefreshContent] [4/5 - 80%] ",
                                    "[RefreshContent] [5/5 - 100%] "};
  for (const std::string& line : perFile) {
    // cut lands on the slash after "] ", splitting e.g. "[RefreshContent] [2/5 - 40%] /docs2/c.md
    // (5 B) -> ..." into its progress prefix and path part; each erase returning 1 proves each
    // prefix and each path appear exactly once.
    size_t cut = line.find("] /") + 2;
    EXPECT_EQ(prefixes.erase(line.substr(0, cut)), 1u) << line;
    EXPECT_EQ(paths.erase(line.substr(cut)), 1u) << line;
  }
  // The duration varies, so the summary is matched against any decimal number followed by ms or s.
  EXPECT_TRUE(
      std::regex_match(lines[8], std::regex(R"(\[RefreshContent\] Completed indexing 5/5 files \(100%\) in )"
                                            R"([0-9.]+(ms|s)\. Total files cached with content: 3)")))
      << lines[8];
}

// An empty list and a list of blanks both clean to no folders, which a run takes as every
// candidate: the .txt and .json files are read and the .exe is not.
TEST(ContentRun, BlankFilterTakesEveryCandidate) {
  for (std::vector<std::string> folders : {std::vector<std::string>{}, std::vector<std::string>{"", " "}}) {
    auto index = NewIndex();
    index->BatchAdd({file("/a/x.txt"), file("/b/y.json"), file("/c/z.exe")});
    FakeReadRuns s(index);
    LogCapture log;
    EXPECT_EQ(s.RefreshContentIndexEx(folders).cached, 2);
    EXPECT_EQ(log.Lines()[0], "[RefreshContentEx] Total index records: 3. Clean folders filter (0): []");
  }
}

TEST(ContentRun, NoTargets) {
  auto index = NewIndex();
  index->BatchAdd({file("/other/a.txt")});
  index->Content().StoreContent("/other/a.txt", "old");
  FakeReadRuns s(index);
  // Marks the run first, so the stats below also show that a run with no targets clears
  // isContentIndexing.
  ASSERT_TRUE(s.TryStartContentIndexing());
  LogCapture log;
  ContentRunResult r = s.RefreshContentIndexEx({"/docs"});
  EXPECT_EQ(r.cached, 0);
  EXPECT_EQ(index->Content().Count(), 0u) << "the cache is emptied even with nothing to read";
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[RefreshContentEx] Total index records: 1. Clean folders filter (1): [/docs]",
                             "[RefreshContentEx] Found 0 matching text file targets for content indexing"}));
  ScanStats st = s.Stats();
  EXPECT_FALSE(st.isContentIndexing);
  EXPECT_EQ(st.contentIndexed, 0);
  EXPECT_EQ(st.contentTotal, 0);
  EXPECT_FALSE(st.indexContent) << "only a run with targets marks content as indexed";
}

// With debug logging, 200 targets log every file and 1000 log every twentieth, 50 lines; without
// it none are logged. The percentage is integer done*100/total, e.g. 7 of 200 gives 3%.
TEST(ContentRun, LargeRunsLogEveryTwentiethFile) {
  struct Case {
    int targets;
    bool debug;
    size_t perFileLines;
  } cases[] = {{200, true, 200}, {1000, true, 50}, {1000, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.targets << " targets, debug " << c.debug);
    auto index = NewIndex();
    RecordList recs;
    for (int i = 0; i < c.targets; i++) recs.push_back(file(numbered("/docs/f{}.txt", i)));
    index->BatchAdd(recs);
    FakeReadRuns s(index);
    s.SetDebugLogging(c.debug);
    LogCapture log;
    s.RefreshContentIndexEx({"/docs"});
    std::set<int> done;
    for (const std::string& line : log.Lines()) {
      int d = 0, total = 0, pct = 0;
      // Only per-file progress lines fill all three fields; headers and the summary are skipped.
      if (std::sscanf(line.c_str(), "[RefreshContent] [%d/%d - %d%%]", &d, &total, &pct) == 3) {
        EXPECT_EQ(total, c.targets);
        EXPECT_EQ(pct, d * 100 / c.targets);
        done.insert(d);
      }
    }
    EXPECT_EQ(done.size(), c.perFileLines);
    // For 200 targets every count from 1 to 200 is logged, so only larger runs are checked for
    // multiples of twenty.
    if (c.targets > 200) {
      for (int d : done) EXPECT_EQ(d % 20, 0) << d;
    }
  }
}

// 10005 targets against a cache that stops at 10000 texts: the five left over still count as
// processed, and only cached files carry the flag.
TEST(ContentRun, MoreTargetsThanTheCacheHolds) {
  const int targets = 10005;
  auto index = NewIndex();
  RecordList recs;
  for (int i = 0; i < targets; i++) recs.push_back(file(numbered("/docs/f{}.txt", i)));
  index->BatchAdd(recs);
  FakeReadRuns s(index);
  s.SetDebugLogging(false);
  ContentRunResult r = s.RefreshContentIndexEx({"/docs"});
  EXPECT_EQ(r.cached, 10000);
  EXPECT_EQ(index->Content().Count(), 10000u);
  EXPECT_EQ(s.Stats().contentIndexed, targets) << "the rest count as processed";
  int flagged = 0;
  for (const FileRecord* rec : *index->GetSlice()) flagged += rec->HasContent();
  EXPECT_EQ(flagged, 10000);
}

TEST(ContentRun, RefreshIsOneTestAndSet) {
  FakeReadRuns s(NewIndex());
  std::atomic<int> won{0};
  std::vector<std::thread> callers;
  // Eight threads race; each bool adds 0 or 1, so won counts the winners.
  for (int i = 0; i < 8; i++) callers.emplace_back([&] { won += s.TryStartContentIndexing(); });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_TRUE(s.Stats().isContentIndexing);
  // A run ends by clearing the mark, so the next call wins again.
  s.RefreshContentIndexEx({});  // clears the flag when it ends
  EXPECT_TRUE(s.TryStartContentIndexing());
}

// ReadUncachedContent reads only uncached files under the folders and returns how many it cached;
// unlike a run, blank folders select nothing.
TEST(ContentWatcher, ReadsOnlyUncachedFilesUnderTheFolders) {
  auto index = NewIndex();
  index->BatchAdd({file("/docs/new.txt"), file("/docs/cached.txt"), file("/docs/bad.txt"),
                   file("/else/x.txt"), file("/docs/pic.png")});
  index->Content().StoreContent("/docs/cached.txt", "old text");
  FakeReadRuns s(index);
  EXPECT_EQ(s.ReadUncachedContent({"", "  "}), 0) << "blank folders: nothing, unlike a run";
  EXPECT_TRUE(s.reads.empty());

  // "/DOCS" matches regardless of case; cached.txt already has text, x.txt is outside and pic.png
  // is not text, leaving new.txt, cached for a count of 1, and bad.txt, whose read fails.
  EXPECT_EQ(s.ReadUncachedContent({"/DOCS"}), 1);
  EXPECT_EQ(s.reads, (std::multiset<std::string>{"/docs/bad.txt", "/docs/new.txt"}));
  // The next tick tries the failed file again and nothing else.
  s.reads.clear();
  // new.txt is cached now and skipped; bad.txt never was, so it is read again and fails again,
  // giving 0.
  EXPECT_EQ(s.ReadUncachedContent({"/docs"}), 0);
  EXPECT_EQ(s.reads, (std::multiset<std::string>{"/docs/bad.txt"}));
  for (const FileRecord* rec : *index->GetSlice())
    EXPECT_EQ(rec->HasContent(), rec->Path() == "/docs/new.txt") << rec->Path();
}

TEST(ContentWatcher, TicksSkipWhileARunIsGoingOn) {
  auto index = NewIndex();
  index->BatchAdd({file("/docs/a.txt")});
  std::atomic<int> asked{0};  // outlives the watcher that counts into it
  auto s = std::make_shared<FakeReadRuns>(index);
  auto watcher = std::make_unique<ContentFolderWatcher>(s);
  // The run is marked before the watcher starts, so each early tick skips reading while still
  // asking for folders, which asked counts.
  ASSERT_TRUE(s->TryStartContentIndexing());
  watcher->Start(
      [&] {
        asked++;
        return std::vector<std::string>{"/docs"};
      },
      std::chrono::milliseconds(10));
  ASSERT_TRUE(testing::WaitFor([&] { return asked >= 5; }, "five watcher ticks"));
  EXPECT_EQ(index->Content().Count(), 0u) << "skipped while the run is marked";
  // A run over "/none" finds no targets, empties the cache and clears the mark, so a later tick
  // reads /docs/a.txt.
  s->RefreshContentIndexEx({"/none"});  // ends the run
  EXPECT_TRUE(testing::WaitFor([&] { return index->Content().HasCached("/docs/a.txt"); },
                               "a tick after the run to read the file"));
  watcher.reset();  // stops and joins the watcher
}

// With content on, the scan reads a file at exactly kMaxTextFileBytes, README with no extension
// and Notes.MD despite its upper-case extension, and skips the oversize, empty, .exe and folder
// entries; with content off nothing is read or flagged.
TEST(ScanContent, WhichFilesAreQueued) {
  testing::TempDir t;
  t.Sized("max.txt", kMaxTextFileBytes);
  t.Sized("over.txt", kMaxTextFileBytes + 1);
  t.Write("empty.txt", "");
  t.Write("README", "r");
  t.Write("tool.exe", "MZ");
  t.Write("Notes.MD", "n");
  t.Mkdir("folder.txt");
  for (bool indexContent : {true, false}) {
    SCOPED_TRACE(indexContent);
    auto index = NewIndex();
    FakeReadScanner s(index);
    ASSERT_TRUE(s.ScanEx(t.str(), true, indexContent).ok());
    std::multiset<std::string> want;
    if (indexContent) want = {t.str() + "/max.txt", t.str() + "/README", t.str() + "/Notes.MD"};
    EXPECT_EQ(s.reads, want);
    for (const FileRecord* rec : *index->GetSlice())
      EXPECT_EQ(rec->HasContent(), want.count(rec->Path()) == 1) << rec->Path();
    EXPECT_EQ(index->Content().Count(), want.size());
    EXPECT_EQ(s.Stats().indexContent, indexContent);
  }
}

TEST(ScanContent, FullQueueDropsWithoutWaiting) {
  testing::TempDir t;
  // Zero-padded names give 1500 distinct files, f0000.txt to f1499.txt.
  for (int i = 0; i < 1500; i++) t.Write(numbered("f{:04}.txt", i), "x");
  auto index = NewIndex();
  FakeReadScanner s(index);
  // Readers stall until the walk is over, so the queue fills up.
  std::mutex mu;
  std::condition_variable cv;
  bool walked = false;
  s.beforeRead = [&] {
    std::unique_lock<std::mutex> lock(mu);
    // Bounded by kWaitBound so a reader cannot wait forever if walked is never set.
    cv.wait_for(lock, testing::kWaitBound, [&] { return walked; });
  };
  std::thread release([&] {
    // Released even when the walk never gets there, so the scan can end.
    EXPECT_TRUE(testing::WaitFor([&] { return s.Stats().scanned >= 1501; }, "the walk to pass every file"));
    std::lock_guard<std::mutex> lock(mu);
    walked = true;
    cv.notify_all();
  });
  // ScanEx returns only after queued reads finish, which the cache count below confirms.
  ASSERT_TRUE(s.ScanEx(t.str(), true, true).ok());
  release.join();
  // 1000 queued plus at most one held by each of the four readers.
  EXPECT_GE(s.reads.size(), 1000u);
  EXPECT_LE(s.reads.size(), 1004u);
  EXPECT_EQ(index->Content().Count(), s.reads.size())
      << "everything queued was read before the scan returned";
  int flagged = 0;
  for (const FileRecord* rec : *index->GetSlice()) flagged += rec->HasContent();
  EXPECT_EQ(flagged, 1500) << "dropped paths keep their flag";
}

}  // namespace
}  // namespace velk
#endif  // _WIN32
