// The Windows change feed on a real file system: what each kind of change
// is reported as, a lost buffer, a root that goes away, and Close from
// another thread.
#include <windows.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "platform/change_feed.h"
#include "platform/paths.h"
#include "platform/win32.h"
#include "support/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using changefeed::Event;
using changefeed::Kind;

// Maps each Kind to a short word for failure messages; the final "?" gives a result for a value
// outside the four listed cases, so every path returns.
const char* kindName(Kind k) {
  switch (k) {
    case Kind::kAdded:
      return "added";
    case Kind::kRemoved:
      return "removed";
    case Kind::kModified:
      return "modified";
    case Kind::kRescan:
      return "rescan";
  }
  return "?";
}

// Builds one indented line per event, its kind and then its folder and name in brackets, so a
// failed expectation can print the wanted and seen lists side by side; an empty list gives an
// empty string.
std::string describe(const std::vector<Event>& events) {
  std::ostringstream s;
  for (const Event& e : events) s << "\n  " << kindName(e.kind) << " [" << e.folder << "] [" << e.name << "]";
  return s.str();
}

// Helpers take paths relative to the root and widen the joined path before each Win32 call; their
// ASSERTs return only from the helper, which is why callers wrap them in ASSERT_NO_FATAL_FAILURE.
class WatchedTree {
 public:
  // The root lies in a folder of its own: tests remove and make it again.
  WatchedTree() : dir_("root"), root_(path::Clean(dir_.str())) {}
  // feed is null when Start was never called or Open failed, hence the check before Close.
  ~WatchedTree() {
    if (feed) feed->Close();
    feed.reset();  // gives the root's handle back before the folder goes
  }
  const std::string& root() const { return root_; }
  // An empty rel names the root itself, which the tests that move and remake the root use;
  // otherwise rel is joined with a backslash, e.g. "sub\\b.txt" becomes root_ + "\\sub\\b.txt".
  std::wstring W(const std::string& rel) const {
    return win32::Widen(rel.empty() ? root_ : root_ + "\\" + rel);
  }

  // Opens a feed with default options and starts it on the root; if Open fails, feed stays null,
  // and if Start fails, feed is set but not watching.
  void Start() {
    auto opened = changefeed::Open({});
    ASSERT_TRUE(opened.ok()) << opened.status().Message();
    feed = std::move(*opened);
    Status st = feed->Start(root_);
    ASSERT_TRUE(st.ok()) << st.Message();
  }

  void Write(const std::string& rel, const std::string& content) const {
    // CREATE_ALWAYS replaces the content of an existing file, which the overwrite step expects to
    // be reported as a modification rather than an addition.
    HANDLE h = CreateFileW(W(rel).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << rel;
    DWORD n = 0;
    WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
    CloseHandle(h);
  }
  void Mkdir(const std::string& rel) const { ASSERT_TRUE(CreateDirectoryW(W(rel).c_str(), nullptr)) << rel; }
  void Move(const std::string& from, const std::string& to) const {
    ASSERT_TRUE(MoveFileExW(W(from).c_str(), W(to).c_str(), 0)) << from;
  }
  void Delete(const std::string& rel) const { ASSERT_TRUE(DeleteFileW(W(rel).c_str())) << rel; }
  // Goes through std::filesystem so a folder and everything beneath it go in one call; this
  // overload throws on failure instead of asserting.
  void RemoveTree(const std::string& rel) const { fs::remove_all(fs::path(W(rel))); }

  // Reads until every wanted event has come (true) or `limit` passes.
  bool ReadUntil(const std::vector<Event>& want, std::vector<Event>& seen,
                 std::chrono::milliseconds limit = 10s) {
    // The deadline bounds the whole wait while each Read waits at most 200ms; a false return from
    // Read ends the loop instead of waiting out the deadline.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!all(want, seen) && std::chrono::steady_clock::now() < deadline)
      if (!feed->Read(seen, 200ms)) break;
    // Checked again after the loop, which can end by deadline or by a false Read even when seen
    // already holds everything wanted.
    return all(want, seen);
  }
  // Reads until nothing more comes for a while.
  void ReadQuiet(std::vector<Event>& seen) {
    // before starts at SIZE_MAX so the first pass always reads; the loop stops after a 1500ms Read
    // that adds nothing, e.g. sizes 0, 40, 40 end after the third Read.
    for (size_t before = SIZE_MAX; before != seen.size();) {
      before = seen.size();
      feed->Read(seen, 1500ms);
    }
  }

  // Public so tests can query FoldersWatched or hand the raw pointer to another thread.
  std::unique_ptr<changefeed::Feed> feed;

 private:
  // Matches on kind, folder and name only, so move numbers are ignored, and seen may hold any
  // number of events beyond those wanted.
  static bool has(const std::vector<Event>& seen, const Event& e) {
    for (const Event& s : seen)
      if (s.kind == e.kind && s.folder == e.folder && s.name == e.name) return true;
    return false;
  }
  // True when each wanted event appears somewhere in seen, in any order; an empty want is always
  // met.
  static bool all(const std::vector<Event>& want, const std::vector<Event>& seen) {
    for (const Event& e : want)
      if (!has(seen, e)) return false;
    return true;
  }

  // Declared before root_ so it is built first, as root_'s initializer reads dir_.str().
  testing::TempDir dir_;
  std::string root_;
};

// Naming the inotify or fanotify backends fails here; the default feed counts one watch for the
// whole tree, so AddFolder succeeds without raising the count, and a missing root leaves it at
// zero.
TEST(WindowsChangeFeed, OpensTheOneSubtreeWatch) {
  auto bad = changefeed::Open({"inotify", -1});
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(changefeed::Open({"fanotify", -1}).ok());

  WatchedTree t;
  auto opened = changefeed::Open({});
  ASSERT_TRUE(opened.ok()) << opened.status().Message();
  changefeed::Feed& feed = **opened;
  EXPECT_STREQ(feed.Name(), "ReadDirectoryChangesW");
  EXPECT_FALSE(feed.PerFolder());
  EXPECT_EQ(feed.FoldersWatched(), 0);
  ASSERT_TRUE(feed.Start(t.root()).ok());
  EXPECT_EQ(feed.FoldersWatched(), 1);
  EXPECT_TRUE(feed.AddFolder(t.root() + "\\anything"));
  EXPECT_EQ(feed.FoldersWatched(), 1);

  auto missing = changefeed::Open({});
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE((*missing)->Start(t.root() + "\\missing").ok());
  EXPECT_EQ((*missing)->FoldersWatched(), 0);
}

// Each case sets both variables, nullptr deleting one, then reads the options back: an unset
// backend gives "", and a budget that is unset, not a whole number or negative gives -1, while
// "250" gives 250.
TEST(WindowsChangeFeed, OptionsFromTheEnvironment) {
  struct Case {
    const wchar_t* backend;
    const wchar_t* budget;
    std::string wantBackend;
    int64_t wantBudget;
  } cases[] = {
      {nullptr, nullptr, "", -1},
      {L"ReadDirectoryChangesW", L"250", "ReadDirectoryChangesW", 250},
      {L"inotify", L"12x", "inotify", -1},  // not a whole number: the default
      {nullptr, L"-5", "", -1},
  };
  for (const Case& c : cases) {
    SetEnvironmentVariableW(L"VELK_WATCH_BACKEND", c.backend);
    SetEnvironmentVariableW(L"VELK_WATCH_BUDGET", c.budget);
    changefeed::Options o = changefeed::OptionsFromEnvironment();
    EXPECT_EQ(o.backend, c.wantBackend);
    EXPECT_EQ(o.budget, c.wantBudget) << win32::Narrow(c.budget ? c.budget : L"(unset)");
  }
  // Deleted afterwards so later tests in the same process see default options.
  SetEnvironmentVariableW(L"VELK_WATCH_BACKEND", nullptr);
  SetEnvironmentVariableW(L"VELK_WATCH_BUDGET", nullptr);
}

// Each change, made on the disk, arrives as the events a watcher needs:
// folder spelled as the root is, one entry name, the right kind.
TEST(WindowsChangeFeed, ReportsEachChangeBeneathTheRoot) {
  WatchedTree t;
  ASSERT_NO_FATAL_FAILURE(t.Start());
  const std::string r = t.root();
  const std::string sub = r + "\\sub";
  const std::string unicode = "\xc3\xbcn\xc3\xaf-\xe6\x97\xa5\xe6\x9c\xac.txt";  // "ünï-日本.txt"
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<Event> want;
    bool numbered = false;  // a rename: both halves share a move number
  } steps[] = {
      {"create a file", [&] { t.Write("a.txt", "one"); }, {{r, "a.txt", Kind::kAdded}}},
      {"create a folder and a file in it",
       [&] {
         t.Mkdir("sub");
         t.Write("sub\\b.txt", "two");
       },
       {{r, "sub", Kind::kAdded}, {sub, "b.txt", Kind::kAdded}}},
      {"deep folders made at once",
       [&] {
         t.Mkdir("sub\\deep");
         t.Mkdir("sub\\deep\\er");
         t.Write("sub\\deep\\er\\x.txt", "x");
       },
       {{sub, "deep", Kind::kAdded},
        {sub + "\\deep", "er", Kind::kAdded},
        {sub + "\\deep\\er", "x.txt", Kind::kAdded}}},
      {"a name outside the ANSI code page",
       [&] { t.Write("sub\\" + unicode, "u"); },
       {{sub, unicode, Kind::kAdded}}},
      {"rename within a folder",
       [&] { t.Move("sub\\b.txt", "sub\\c.txt"); },
       {{sub, "b.txt", Kind::kRemoved}, {sub, "c.txt", Kind::kAdded}},
       true},
      {"move to another folder",
       [&] { t.Move("sub\\c.txt", "c.txt"); },
       {{sub, "c.txt", Kind::kRemoved}, {r, "c.txt", Kind::kAdded}}},
      {"overwrite", [&] { t.Write("c.txt", "longer content"); }, {{r, "c.txt", Kind::kModified}}},
      {"rename a folder",
       [&] { t.Move("sub\\deep", "sub\\deeper"); },
       {{sub, "deep", Kind::kRemoved}, {sub, "deeper", Kind::kAdded}},
       true},
      {"delete a file", [&] { t.Delete("a.txt"); }, {{r, "a.txt", Kind::kRemoved}}},
      {"delete a subtree", [&] { t.RemoveTree("sub\\deeper"); }, {{sub, "deeper", Kind::kRemoved}}},
  };
  // Steps run in order on one tree, each act making what a later step renames or deletes; a fatal
  // failure in an act ends the test rather than running later steps on a tree in the wrong state.
  for (Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_NO_FATAL_FAILURE(s.act());
    std::vector<Event> seen;
    // Only the wanted events must appear; extra events are allowed, but each one is checked below.
    EXPECT_TRUE(t.ReadUntil(s.want, seen)) << "want:" << describe(s.want) << "\nseen:" << describe(seen);
    for (const Event& e : seen) {
      EXPECT_NE(e.kind, Kind::kRescan) << "nothing was lost here";
      EXPECT_FALSE(e.name.empty());
      // The separator is part of the prefix, so for a root "R" a folder "R\\sub" passes while "R2"
      // does not.
      EXPECT_TRUE(e.folder == r || e.folder.rfind(r + "\\", 0) == 0) << e.folder;
    }
    // For a rename the first two wanted events are its removed and added halves; moves[k] takes
    // the move number of the last seen event matching want[k], and both must be equal and
    // non-zero.
    if (s.numbered) {
      uint32_t moves[2] = {};
      for (const Event& e : seen)
        for (size_t k = 0; k < 2; k++)
          if (e.folder == s.want[k].folder && e.name == s.want[k].name && e.kind == s.want[k].kind)
            moves[k] = e.move;
      EXPECT_NE(moves[0], 0u);
      EXPECT_EQ(moves[0], moves[1]);
    }
  }
}

// More changes than the system keeps between two reads: either each one
// is reported or the loss is (one rescan of the whole root), never neither.
TEST(WindowsChangeFeed, NothingIsLostSilently) {
  WatchedTree t;
  ASSERT_NO_FATAL_FAILURE(t.Start());
  // Long names make each notification larger, so 2000 of them are more likely to exceed what is
  // kept between reads.
  const int kFiles = 2000;
  const std::string pad(150, 'p');
  for (int i = 0; i < kFiles; i++) t.Write(pad + std::to_string(i), "");
  std::vector<Event> seen;
  t.ReadQuiet(seen);
  bool rescan = false;
  std::vector<bool> added(kFiles);
  for (const Event& e : seen) {
    if (e.kind == Kind::kRescan) {
      // A loss is reported with an empty folder, standing for the whole root rather than one
      // folder beneath it.
      EXPECT_EQ(e.folder, "");
      rescan = true;
    } else if (e.kind == Kind::kAdded && e.folder == t.root() && e.name.rfind(pad, 0) == 0) {
      // The digits after the pad give the file's index, e.g. pad + "17" marks added[17]; the
      // prefix check keeps other names, such as "after", away from stoi.
      added[std::stoi(e.name.substr(pad.size()))] = true;
    }
  }
  // With a rescan, unreported files are covered by it; without one, each file must have been
  // reported as added.
  if (!rescan) {
    for (int i = 0; i < kFiles; i++)
      ASSERT_TRUE(added[i]) << "file " << i << " neither reported nor rescanned";
  }
  // The feed goes on after a loss.
  t.Write("after", "");
  std::vector<Event> later;
  // A fresh list, so the check needs an event produced after the burst.
  EXPECT_TRUE(t.ReadUntil({{t.root(), "after", Kind::kAdded}}, later)) << describe(later);
}

// The root moved away while watched: the loss is reported and reading goes
// on; once a root is back under that name, its changes come again after a
// rescan.
TEST(WindowsChangeFeed, ARootThatGoesAwayAndComesBack) {
  WatchedTree t;
  ASSERT_NO_FATAL_FAILURE(t.Start());
  // The event the feed gives for the root as a whole, with empty folder and name.
  const Event rescan{"", "", Kind::kRescan};
  // Some systems refuse to move a watched folder: access denied or a sharing violation skips the
  // test, and any other error fails it.
  if (!MoveFileExW(t.W("").c_str(), (t.W("") + L"-moved").c_str(), 0)) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION)
      GTEST_SKIP() << "this system keeps a watched folder from being moved: " << win32::ErrorText(code);
    FAIL() << win32::ErrorText(code);
  }
  std::vector<Event> seen;
  ASSERT_TRUE(t.ReadUntil({rescan}, seen)) << describe(seen);
  // Losing the root also drops its watch, so the count falls to zero.
  EXPECT_EQ(t.feed->FoldersWatched(), 0);

  // Makes a new folder at the root's old path; a second rescan and a count back at one show the
  // feed has found and is watching it.
  t.Mkdir("");
  std::vector<Event> back;
  ASSERT_TRUE(t.ReadUntil({rescan}, back)) << describe(back);
  EXPECT_EQ(t.feed->FoldersWatched(), 1);
  t.Write("new.txt", "n");
  // ReadUntil appends to back, so the rescan already there stays and only new.txt is still
  // awaited.
  ASSERT_TRUE(t.ReadUntil({{t.root(), "new.txt", Kind::kAdded}}, back)) << describe(back);
}

TEST(WindowsChangeFeed, CloseFromAnotherThreadEndsAWaitingRead) {
  WatchedTree t;
  ASSERT_NO_FATAL_FAILURE(t.Start());
  changefeed::Feed* feed = t.feed.get();
  // The reader records whether Close had been asked for when its Read
  // returned: a Read that ends early, with nothing to report, shows.
  std::atomic<bool> closing{false};
  // The reader waits up to 120s, far longer than the 30s the main thread allows, so only Close can
  // end it in time.
  auto reader = std::async(std::launch::async, [feed, &closing] {
    std::vector<Event> events;
    bool got = feed->Read(events, 120s);
    return std::make_pair(got, closing.load());
  });
  std::this_thread::sleep_for(300ms);  // lets the Read start waiting
  // Set before Close, so a Read woken by Close is sure to see true.
  closing = true;
  feed->Close();
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready) << "Close did not wake the Read";
  auto [got, afterClose] = reader.get();
  EXPECT_TRUE(afterClose) << "Read returned with nothing to report";
  EXPECT_FALSE(got);
  std::vector<Event> events;
  // After Close, every later Read returns false.
  EXPECT_FALSE(feed->Read(events, 10s));
  feed->Close();  // twice is harmless
  // A feed closed before it starts reads nothing either.
  auto unstarted = changefeed::Open({});
  ASSERT_TRUE(unstarted.ok());
  (*unstarted)->Close();
  EXPECT_FALSE((*unstarted)->Read(events, 10s));
}

// The cases mark the accepted form: an upper-case base of at most eight characters ending in a
// tilde and digits, with an optional upper-case extension of one to three, e.g. LONGN~12.TXT;
// lower case, no digit after the tilde, a longer base or extension, a second dot, a space or an
// empty base each reject.
TEST(Win32ShortNames, TheFormTheSystemMakesUp) {
  struct Case {
    const wchar_t* name;
    bool shortName;
  } cases[] = {
      {L"PROGRA~1", true},
      {L"LONGN~12.TXT", true},
      {L"AB12C~1.D", true},
      {L"DOCUME~1.DOC", true},
      {L"A~1", true},
      {L"~$report.docx", false},
      {L"file~", false},
      {L"notes~1.txt", false},
      {L"PROGRA~X", false},
      {L"TOOLONGNA~1", false},
      {L"LONGNA~1.TEXT", false},
      {L"LONGNA~12.TXT", false},
      {L"~1", false},
      {L"ABC~1.TXT.BAK", false},
      {L"A B~1", false},
      {L"PROGRAM", false},
      {L"\xc4"
       L"BC~1",
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(win32::LooksLikeShortName(c.name), c.shortName) << win32::Narrow(c.name);
}

}  // namespace
}  // namespace velk
