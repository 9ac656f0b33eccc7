// The root watcher: its registrations, applying events (lost ones included),
// reconciling a restored index; and the mount facts a walk relies on.
#include "engine/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "engine/cache_file.h"
#include "engine/scanner.h"
#include "platform/mount_map.h"
#include "platform/paths.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace velk {
namespace {

TEST(Watcher, StartAndStopTwice) {
  auto index = NewIndex();
  Watcher w(index);
  w.Stop();  // before any Start: nothing happens
  EXPECT_FALSE(w.IsWatching());
  EXPECT_EQ(w.RunningTasks(), 0);

  w.Start("/first");
  w.Start("/second");
  EXPECT_TRUE(w.IsWatching());
  EXPECT_EQ(w.WatchedPath(), "/second");
  EXPECT_TRUE(testing::WaitFor([&] { return w.RunningTasks() == 1; }, "one watcher task"))
      << "the first task ended, one runs";

  w.Stop();
  w.Stop();
  EXPECT_FALSE(w.IsWatching());
  EXPECT_EQ(w.WatchedPath(), "/second");
  EXPECT_TRUE(testing::WaitFor([&] { return w.RunningTasks() == 0; }, "no watcher task"));

  w.Start("/third");
  EXPECT_TRUE(w.IsWatching()) << "watching again after a stop";
  EXPECT_TRUE(testing::WaitFor([&] { return w.RunningTasks() == 1; }, "one watcher task"));
  w.Stop();
  EXPECT_TRUE(testing::WaitFor([&] { return w.RunningTasks() == 0; }, "no watcher task"));
  EXPECT_EQ(index->Count(), 0u) << "nothing to watch, nothing indexed";
}

// A feed the test drives: events are handed over by Push.
class FakeFeed : public changefeed::Feed {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<changefeed::Event> events;
    bool closed = false;
    bool perFolder = false;  // watches nothing: every folder is checked periodically
    // Called with each folder as its watch is added, on the watcher's thread.
    std::function<void(const std::string&)> onAdd;
  };
  explicit FakeFeed(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  const char* Name() const override { return "fake"; }
  Status Start(const std::string&) override { return Status(); }
  bool PerFolder() const override { return s_->perFolder; }
  bool AddFolder(const std::string& f) override {
    if (s_->onAdd) s_->onAdd(f);
    return !s_->perFolder;
  }
  void RemoveFolder(const std::string&) override {}
  int64_t FoldersWatched() const override { return 1; }
  bool Read(std::vector<changefeed::Event>& out, std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait_for(lock, timeout, [&] { return s_->closed || !s_->events.empty(); });
    if (s_->closed) return false;
    while (!s_->events.empty()) {
      out.push_back(s_->events.front());
      s_->events.pop_front();
    }
    return true;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }
  static void Push(Shared& s, changefeed::Event e) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.events.push_back(std::move(e));
    s.cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Watcher options whose feed is a FakeFeed driven through `shared`.
WatcherOptions withFeed(const std::shared_ptr<FakeFeed::Shared>& shared) {
  WatcherOptions options;
  options.makeFeed = [shared] { return std::make_unique<FakeFeed>(shared); };
  return options;
}

// A watcher of `root` on a FakeFeed, started and ready; stopped when it goes.
class FedWatcher {
 public:
  // `setUp` may prepare the feed before the watch starts.
  FedWatcher(std::shared_ptr<Index> index, const std::string& root,
             const std::function<void(FakeFeed::Shared&)>& setUp = {})
      : w_(std::move(index), withFeed(shared_)) {
    if (setUp) setUp(*shared_);
    w_.Start(root);
    ready_ = testing::WaitFor([&] { return w_.Stats().ready; }, "the watch to be ready");
  }
  ~FedWatcher() { w_.Stop(); }
  bool ready() const { return ready_; }
  // Hands `events` to the watcher and waits until it has handled them.
  bool Send(const std::vector<changefeed::Event>& events) {
    const int64_t before = w_.EventsHandled();
    for (const changefeed::Event& e : events) FakeFeed::Push(*shared_, e);
    const auto count = static_cast<int64_t>(events.size());
    return testing::WaitFor([&] { return w_.EventsHandled() >= before + count; }, "the events to be handled");
  }

 private:
  std::shared_ptr<FakeFeed::Shared> shared_ = std::make_shared<FakeFeed::Shared>();
  Watcher w_;
  bool ready_ = false;
};

std::vector<std::string> pathsOf(Index& idx) {
  std::vector<std::string> out;
  for (const FileRecord* r : *idx.GetSlice()) out.push_back(r->Path());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> scanned(const std::string& root) {
  auto idx = NewIndex();
  auto scn = NewScanner(idx);
  EXPECT_TRUE(scn->ScanEx(root, true, false).ok());
  return pathsOf(*idx);
}

// Lost events (a queue overflow) re-walk the root or the named folder; the
// index is brought to the disk without being emptied first.
TEST(LiveWatcher, OverflowRewalksWithoutClearing) {
  testing::TempDir t;
  t.Write("keep.txt", "kept text");
  t.Write("sub/a.txt", "a");
  t.Write("sub/gone.txt", "g");
  auto index = NewIndex();
  auto scanner = NewScanner(index);
  ASSERT_TRUE(scanner->ScanEx(t.str(), true, false).ok());
  const std::string keep = path::Join(t.str(), "keep.txt");
  ASSERT_TRUE(index->Content().StoreContent(keep, "kept text"));

  auto shared = std::make_shared<FakeFeed::Shared>();
  WatcherOptions options = withFeed(shared);
  Watcher w(index, options);
  w.Start(t.str());
  ASSERT_TRUE(testing::WaitFor([&] { return w.Stats().ready; }, "the watch to be ready"));
  EXPECT_EQ(w.Stats().backend, "fake");

  struct Step {
    const char* name;
    std::function<void()> change;
    changefeed::Event lost;
  } steps[] = {
      {"a subtree's events lost",
       [&] {
         t.Write("sub/new.txt", "n");
         std::filesystem::remove(t.path() / "sub" / "gone.txt");
       },
       {path::Join(t.str(), "sub"), "", changefeed::Kind::kRescan}},
      {"the root's events lost",
       [&] {
         t.Write("fresh/deep/x.txt", "x");
         std::filesystem::remove_all(t.path() / "sub");
       },
       {"", "", changefeed::Kind::kRescan}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    const int64_t before = w.EventsHandled();
    FakeFeed::Push(*shared, s.lost);
    ASSERT_TRUE(
        testing::WaitFor([&] { return w.EventsHandled() > before; }, "the lost events to be handled"));
    EXPECT_EQ(pathsOf(*index), scanned(t.str()));
    EXPECT_TRUE(index->Content().HasCached(keep)) << "the index was not emptied";
    EXPECT_TRUE(index->IsDiskDirty());
  }
  w.Stop();
  EXPECT_TRUE(testing::WaitFor([&] { return w.RunningTasks() == 0; }, "no watcher task"));
}

// A change to a text file whose text is cached replaces the text; a removed
// file takes its text along.
TEST(LiveWatcher, CachedTextFollowsTheFile) {
  testing::TempDir t;
  t.Write("note.txt", "old words");
  t.Write("other.txt", "other words");
  auto index = NewIndex();
  auto scanner = NewScanner(index);
  ASSERT_TRUE(scanner->ScanEx(t.str(), true, true).ok());
  const std::string note = path::Join(t.str(), "note.txt"), other = path::Join(t.str(), "other.txt");
  ASSERT_TRUE(index->Content().HasCached(note));
  auto shared = std::make_shared<FakeFeed::Shared>();
  WatcherOptions options = withFeed(shared);
  Watcher w(index, options);
  w.Start(t.str());
  ASSERT_TRUE(testing::WaitFor([&] { return w.Stats().ready; }, "the watch to be ready"));

  t.Write("note.txt", "brand new words");
  std::filesystem::remove(t.path() / "other.txt");
  FakeFeed::Push(*shared, {t.str(), "note.txt", changefeed::Kind::kModified});
  FakeFeed::Push(*shared, {t.str(), "other.txt", changefeed::Kind::kRemoved});
  // The index changes first and the cached text a moment later, so both are
  // waited for.
  ASSERT_TRUE(
      testing::WaitFor([&] { return !index->Contains(other); }, "the removed file to leave the index"));
  EXPECT_TRUE(testing::WaitFor([&] { return index->Content().SearchCachedContent(note, {"brand"}).first; },
                               "the changed file's new text"));
  EXPECT_TRUE(
      testing::WaitFor([&] { return !index->Content().HasCached(other); }, "the removed file's text to go"));
}

// A changed file whose text is cached gets its new text by each route a
// change reaches the index: an event, the listing of the catch-up after a
// scan, and the walk of the whole root after lost events.
TEST(LiveWatcher, EveryRouteReadsAChangedTextAgain) {
  enum Route { kEvent, kCatchUp, kLostEvents };
  for (Route route : {kEvent, kCatchUp, kLostEvents}) {
    SCOPED_TRACE(route);
    testing::TempDir t;
    t.Write("docs/note.txt", "old words");
    auto index = NewIndex();
    ASSERT_TRUE(NewScanner(index)->ScanEx(t.str(), true, true).ok());
    const std::string docs = path::Join(t.str(), "docs"), note = path::Join(docs, "note.txt");
    ASSERT_TRUE(index->Content().HasCached(note));
    t.Write("docs/note.txt", "brand new and longer words");
    auto shared = std::make_shared<FakeFeed::Shared>();
    WatcherOptions options = withFeed(shared);
    Watcher w(index, options);
    w.StartEx(t.str(), route == kCatchUp ? 1 : 0, false);
    ASSERT_TRUE(testing::WaitFor([&] { return w.Stats().ready; }, "the watch to be ready"));
    if (route == kEvent) FakeFeed::Push(*shared, {docs, "note.txt", changefeed::Kind::kModified});
    if (route == kLostEvents) FakeFeed::Push(*shared, {"", "", changefeed::Kind::kRescan});
    EXPECT_TRUE(testing::WaitFor([&] { return index->Content().SearchCachedContent(note, {"brand"}).first; },
                                 "the new text"));
    EXPECT_FALSE(index->Content().SearchCachedContent(note, {"old"}).first);
    w.Stop();
  }
}

// A move reported as one (both halves numbered alike) keeps the cached texts
// of what moved, as the service's own rename does; the index ends as a scan
// of the disk would have it.
TEST(LiveWatcher, MovedEntriesKeepTheirCachedTexts) {
  testing::TempDir t;
  t.Write("note.txt", "alpha words");
  t.Write("sub/deep/inner.txt", "beta words");
  t.Write("over.txt", "gamma words");
  t.Write("target.txt", "delta words");
  t.Write("hidden.txt", "epsilon words");
  std::filesystem::create_directory(t.path() / "moved");
  std::filesystem::create_directory(t.path() / "node_modules");
  auto index = NewIndex();
  auto scanner = NewScanner(index);
  ASSERT_TRUE(scanner->ScanEx(t.str(), true, true).ok());
  auto shared = std::make_shared<FakeFeed::Shared>();
  WatcherOptions options = withFeed(shared);
  Watcher w(index, options);
  w.Start(t.str());
  ASSERT_TRUE(testing::WaitFor([&] { return w.Stats().ready; }, "the watch to be ready"));

  struct Case {
    const char* name;
    const char* from;  // relative to the root, '/'-separated
    const char* to;
    const char* text;  // a word of the moved file's text
    const char* at;    // where that text is then cached; "" nowhere
  } cases[] = {
      {"a file renamed in place", "note.txt", "renamed.txt", "alpha", "renamed.txt"},
      {"a folder moved elsewhere", "sub", "moved/sub2", "beta", "moved/sub2/deep/inner.txt"},
      {"a file moved over another", "over.txt", "target.txt", "gamma", "target.txt"},
      {"into a folder a scan leaves out", "hidden.txt", "node_modules/hidden.txt", "epsilon", ""},
      {"to a name that holds no text", "renamed.txt", "renamed.bin", "alpha", ""},
  };
  uint32_t move = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto native = [&](const char* rel) {
      std::string r = rel;
      std::replace(r.begin(), r.end(), '/', path::kSeparator);
      return path::Join(t.str(), r);
    };
    const std::string from = native(c.from), to = native(c.to);
    std::filesystem::rename(from, to);
    const int64_t before = w.EventsHandled();
    move++;
    FakeFeed::Push(*shared, {path::Dir(from), path::Base(from), changefeed::Kind::kRemoved, move});
    FakeFeed::Push(*shared, {path::Dir(to), path::Base(to), changefeed::Kind::kAdded, move});
    ASSERT_TRUE(testing::WaitFor([&] { return w.EventsHandled() > before; }, "the move to be handled"));
    EXPECT_EQ(pathsOf(*index), scanned(t.str()));
    if (*c.at) {
      EXPECT_TRUE(index->Content().SearchCachedContent(native(c.at), {c.text}).first);
    } else {
      EXPECT_FALSE(index->Content().HasCached(to));
    }
    EXPECT_FALSE(index->Content().HasCached(from));
    for (const FileRecord* r : *index->GetSlice())
      if (!r->IsDir()) EXPECT_EQ(r->HasContent(), index->Content().HasCached(r->Path())) << r->Path();
  }
  w.Stop();
}

// A folder replaced by a file of its name, reported by the file's event
// alone (the events of what lay beneath may name folders already gone), takes
// everything the index held beneath it along.
TEST(LiveWatcher, AFileInPlaceOfAFolderTakesItsEntriesAlong) {
  testing::TempDir t;
  t.Write("x/d/l0/l1/f.txt", "f");
  t.Write("x/d/g.txt", "g");
  auto index = NewIndex();
  ASSERT_TRUE(NewScanner(index)->ScanEx(t.str(), true, false).ok());
  std::filesystem::remove_all(t.path() / "x" / "d");
  t.Write("x/d", "now a file");
  FedWatcher w(index, t.str());
  ASSERT_TRUE(w.ready());
  ASSERT_TRUE(w.Send({{path::Join(t.str(), "x"), "d", changefeed::Kind::kAdded}}));
  EXPECT_EQ(pathsOf(*index), scanned(t.str()));
}

#ifndef _WIN32
// The service's own operations name paths as the user gave them; one that
// leads through a link to a folder is no path a scan records (it records the
// entry under the link's target), so the index takes nothing from it.
TEST(RefreshPaths, APathThroughALinkAddsNothing) {
  testing::TempDir t;
  t.Mkdir("a/deep");
  std::filesystem::create_directory_symlink(t.path() / "a" / "deep", t.path() / "lnk");
  auto index = NewIndex();
  ASSERT_TRUE(NewScanner(index)->ScanEx(t.str(), true, false).ok());
  t.Mkdir("a/deep/made");
  t.Write("top.txt", "t");
  Watcher::RefreshPaths(*index, t.str(),
                        {path::Join(path::Join(t.str(), "lnk"), "made"), path::Join(t.str(), "top.txt")});
  EXPECT_FALSE(index->Contains(path::Join(path::Join(t.str(), "lnk"), "made")));
  EXPECT_TRUE(index->Contains(path::Join(t.str(), "top.txt")));
  EXPECT_TRUE(Watcher::ReachedAsSpelled(t.str(), path::Join(t.str(), "lnk")));  // the link itself
  // A root of "." names its entries relative to the working folder.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(t.path());
  EXPECT_TRUE(Watcher::ReachedAsSpelled(".", "a/deep/made"));
  EXPECT_FALSE(Watcher::ReachedAsSpelled(".", "lnk/made"));
  std::filesystem::current_path(cwd);
}
#endif

// A folder filled as it is made (cp -r): what lands in a folder between the
// walk that first meets it and its watch, which reports nothing from before,
// is found all the same.
TEST(LiveWatcher, AFolderFilledBeforeItsWatchStoodIsWalkedOnceWatched) {
  testing::TempDir t;
  auto index = NewIndex();
  ASSERT_TRUE(NewScanner(index)->ScanEx(t.str(), true, false).ok());
  const std::string copy = path::Join(t.str(), "copy"), a = path::Join(copy, "a"), b = path::Join(a, "b");
  // Each folder, as its watch stands, gains what a copy wrote meanwhile:
  // "a" a folder that only a later walk meets, "b" a file.
  FedWatcher w(index, t.str(), [&](FakeFeed::Shared& feed) {
    feed.onAdd = [&](const std::string& f) {
      if (f == a && !std::filesystem::exists(b)) t.Write("copy/a/b/early.txt", "e");
      if (f == b && !std::filesystem::exists(path::Join(b, "late.txt"))) t.Write("copy/a/b/late.txt", "l");
    };
  });
  ASSERT_TRUE(w.ready());
  t.Write("copy/a/first.txt", "f");
  ASSERT_TRUE(w.Send({{t.str(), "copy", changefeed::Kind::kAdded}}));
  EXPECT_EQ(pathsOf(*index), scanned(t.str()));
}

// A folder that gains or loses an entry has a new modification time, which
// the feeds report no event of: the index takes it as a scan would.
TEST(LiveWatcher, AFolderTakesItsNewTimeWhenItsEntriesChange) {
  testing::TempDir t;
  t.Write("sub/old.txt", "o");
  const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  std::error_code cannotSet;  // under Wine: a later second does as well
  std::filesystem::last_write_time(t.path() / "sub", longAgo, cannotSet);
  if (cannotSet) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto index = NewIndex();
  ASSERT_TRUE(NewScanner(index)->ScanEx(t.str(), true, false).ok());
  auto timeOf = [](Index& idx, const std::string& p) {
    for (const FileRecord* r : *idx.GetSlice())
      if (r->Path() == p) return r->ModifiedAt();
    return int64_t{-1};
  };
  const std::string sub = path::Join(t.str(), "sub");
  const int64_t before = timeOf(*index, sub);
  FedWatcher w(index, t.str());
  ASSERT_TRUE(w.ready());
  t.Write("sub/new.txt", "n");
  ASSERT_TRUE(w.Send({{sub, "new.txt", changefeed::Kind::kAdded}}));
  auto fresh = NewIndex();
  ASSERT_TRUE(NewScanner(fresh)->ScanEx(t.str(), true, false).ok());
  EXPECT_TRUE(index->Contains(path::Join(sub, "new.txt")));
  EXPECT_NE(timeOf(*index, sub), before);
  EXPECT_EQ(timeOf(*index, sub), timeOf(*fresh, sub));
}

// A file whose text is cached and that a folder replaces, seen by a
// listing, takes its text along.
TEST(LiveWatcher, AFolderInPlaceOfAFileWithATextDropsTheText) {
  testing::TempDir t;
  t.Write("docs/note.txt", "old words");
  auto index = NewIndex();
  ASSERT_TRUE(NewScanner(index)->ScanEx(t.str(), true, true).ok());
  const std::string note = path::Join(path::Join(t.str(), "docs"), "note.txt");
  ASSERT_TRUE(index->Content().HasCached(note));
  std::filesystem::remove(note);
  std::filesystem::create_directory(note);
  auto shared = std::make_shared<FakeFeed::Shared>();
  WatcherOptions options = withFeed(shared);
  Watcher w(index, options);
  w.StartEx(t.str(), 1, false);  // the catch-up lists the folders again
  ASSERT_TRUE(testing::WaitFor([&] { return !index->Content().HasCached(note); }, "the text to go"));
  for (const FileRecord* r : *index->GetSlice())
    if (r->Path() == note) EXPECT_TRUE(r->IsDir() && !r->HasContent());
  w.Stop();
}

#ifdef __linux__
// A feed of `backend` started on `root`, or null where it cannot start
// (fanotify needs the right to mark file systems).
std::unique_ptr<changefeed::Feed> startedFeed(const char* backend, const std::string& root) {
  changefeed::Options o;
  o.backend = backend;
  auto feed = changefeed::Open(o);
  if (!feed.ok() || !(*feed)->Start(root).ok()) return nullptr;
  return std::move(*feed);
}

// The Linux feeds number the two halves of a move alike, across folders too
// (fanotify where the process may mark file systems and the kernel reports
// renames as one event).
TEST(ChangeFeed, LinuxFeedsNumberBothHalvesOfAMove) {
  for (const char* backend : {"inotify", "fanotify"}) {
    SCOPED_TRACE(backend);
    testing::TempDir t;
    t.Write("a.txt", "a");
    t.Write("sub/keep.txt", "k");
    auto feed = startedFeed(backend, t.str());
    if (!feed) continue;
    const std::string sub = path::Join(t.str(), "sub");
    ASSERT_TRUE(feed->AddFolder(t.str()));
    ASSERT_TRUE(feed->AddFolder(sub));
    std::filesystem::rename(t.path() / "a.txt", t.path() / "sub" / "b.txt");
    uint32_t removed = 0, added = 0;
    std::vector<changefeed::Event> events;
    for (int i = 0; i < 20 && (removed == 0 || added == 0); i++) {
      feed->Read(events, std::chrono::milliseconds(100));
      for (const changefeed::Event& e : events) {
        if (e.move == 0) continue;
        if (e.kind == changefeed::Kind::kRemoved && e.folder == t.str() && e.name == "a.txt")
          removed = e.move;
        if (e.kind == changefeed::Kind::kAdded && e.folder == sub && e.name == "b.txt") added = e.move;
      }
    }
    if (std::string(backend) == "fanotify" && removed == 0 && added == 0) continue;  // a kernel before 5.17
    EXPECT_NE(removed, 0u);
    EXPECT_EQ(removed, added);
    feed->Close();
  }
}

// A root moved away (or removed) takes its entries out of the index, and
// one made again in its place is followed (inotify: the watches went with
// the moved folder; fanotify: no event names the root's own entry).
TEST(LiveWatcher, ARootMovedAwayAndMadeAgainIsFollowed) {
  for (const char* backend : {"inotify", "fanotify"}) {
    SCOPED_TRACE(backend);
    testing::TempDir parent;
    parent.Write("root/sub/old.txt", "o");
    parent.Write("root/old2.txt", "o");
    const std::string root = parent.Path("root");
    if (!startedFeed(backend, root)) continue;
    auto index = NewIndex();
    ASSERT_TRUE(NewScanner(index)->ScanEx(root, true, false).ok());
    WatcherOptions options;
    options.feed.backend = backend;
    options.pollPeriod = std::chrono::milliseconds(100);  // the root is looked at at each read
    Watcher w(index, options);
    w.Start(root);
    ASSERT_TRUE(testing::WaitFor([&] { return w.Stats().ready; }, "the watch to be ready"));
    std::filesystem::rename(root, parent.Path("root.old"));
    EXPECT_TRUE(testing::WaitFor([&] { return index->Count() == 0; }, "the moved entries to go"));
    parent.Write("root/fresh.txt", "f");
    EXPECT_TRUE(
        testing::WaitFor([&] { return index->Contains(path::Join(root, "fresh.txt")); }, "the new root"));
    parent.Write("root/fresh2.txt", "f");
    EXPECT_TRUE(
        testing::WaitFor([&] { return pathsOf(*index) == scanned(root); }, "the index to be the disk"));
    w.Stop();
  }
}
#endif

// A folder the scan could not read is recorded with nothing beneath it;
// when a change of its own (its permissions) makes it readable, its entries
// join the index as a new folder's would. A folder whose entries are known
// is not walked again for a change of its own.
TEST(LiveWatcher, FolderMadeReadableIsWalkedOthersAreNot) {
  testing::TempDir t;
  t.Write("p/q/secret.txt", "s");
  t.Write("p/q/deeper/x.txt", "x");
  t.Write("p/known.txt", "k");
  auto index = NewIndex();
  auto scanner = NewScanner(index);
  ASSERT_TRUE(scanner->ScanEx(t.str(), true, false).ok());
  // As the scan of an unreadable q leaves it (root may read any folder, so
  // the permission itself is not used).
  const std::string q = path::Join(t.str(), path::Join("p", "q"));
  index->RemovePrefix(q);
  index->BatchAdd({NewFileRecord(q, 0, 1600000000, 1600000000, true, false)});

  FedWatcher w(index, t.str());
  ASSERT_TRUE(w.ready());
  ASSERT_TRUE(w.Send({{path::Join(t.str(), "p"), "q", changefeed::Kind::kModified}}));
  EXPECT_EQ(pathsOf(*index), scanned(t.str()));

  // A folder reported changed as it gains an entry (Windows does so at every
  // add) knows its other entries: only the new one is added, nothing below
  // is walked again (a file written there without an event stays unseen).
  t.Write("p/q/deeper/silent.txt", "s");
  t.Write("p/new.txt", "n");
  ASSERT_TRUE(w.Send({{t.str(), "p", changefeed::Kind::kModified},
                      {path::Join(t.str(), "p"), "new.txt", changefeed::Kind::kAdded}}));
  EXPECT_TRUE(index->Contains(path::Join(t.str(), path::Join("p", "new.txt"))));
  EXPECT_FALSE(index->Contains(
      path::Join(t.str(), path::Join("p", path::Join("q", path::Join("deeper", "silent.txt"))))));
}

// The catch-up after a scan (folders changed since it began listed again)
// and the reconcile after a restore (the root walked again), when the
// service renamed an entry while they read the disk, read it again rather
// than apply what they read over the rename (which no event would then put
// right: this feed sends none).
TEST(LiveWatcher, CatchUpDoesNotUndoAChangeMadeWhileItRead) {
  struct Case {
    const char* name;
    int64_t changedSince;
    bool reconcile;
  } cases[] = {{"catch-up after a scan", 1, false}, {"reconcile after a restore", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    t.Write("old.txt", "x");
    auto index = NewIndex();
    ASSERT_TRUE(NewScanner(index)->ScanEx(t.str(), true, false).ok());
    const std::string from = path::Join(t.str(), "old.txt"), to = path::Join(t.str(), "new.txt");
    auto shared = std::make_shared<FakeFeed::Shared>();
    WatcherOptions options = withFeed(shared);
    std::atomic<int> reads{0};
    options.listed = [&] {
      if (reads++ > 0) return;
      std::filesystem::rename(from, to);
      Watcher::RefreshPaths(*index, t.str(), {from, to});
    };
    Watcher w(index, options);
    w.StartEx(t.str(), c.changedSince, c.reconcile);
    ASSERT_TRUE(
        testing::WaitFor([&] { return w.Stats().ready && !w.Stats().reconciling; }, "the catch-up to end"));
    EXPECT_EQ(reads.load(), 2) << "read again after the rename";
    EXPECT_FALSE(index->Contains(from));
    EXPECT_TRUE(index->Contains(to));
    w.Stop();
    EXPECT_TRUE(testing::WaitFor([&] { return w.RunningTasks() == 0; }, "no watcher task"));
  }
}

// A folder checked periodically has its time read before it is listed: a
// file made while the listing is read is found at the next check, not
// taken as seen. So is a file made in a new polled folder while it was
// walked, and what lies in a folder that replaced a file.
TEST(LiveWatcher, PolledFolderChangedWhileListedIsListedAgain) {
  testing::TempDir t;
  t.Write("first.txt", "1");
  t.Write("x", "a file");
  auto index = NewIndex();
  ASSERT_TRUE(NewScanner(index)->ScanEx(t.str(), true, false).ok());
  auto shared = std::make_shared<FakeFeed::Shared>();
  shared->perFolder = true;
  WatcherOptions options = withFeed(shared);
  options.pollPeriod = std::chrono::milliseconds(20);
  std::atomic<int> listings{0};
  std::atomic<bool> filled{false};
  options.listed = [&] {
    if (listings++ == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a later modification time
      t.Write("during.txt", "2");
    } else if (std::filesystem::exists(t.path() / "n") && !filled.exchange(true)) {
      t.Write("n/late.txt", "l");
    }
  };
  Watcher w(index, options);
  w.Start(t.str());
  ASSERT_TRUE(testing::WaitFor([&] { return w.Stats().ready; }, "the watch to be ready"));
  EXPECT_EQ(w.Stats().foldersPolled, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a later modification time
  t.Write("before.txt", "3");
  EXPECT_TRUE(testing::WaitFor([&] { return index->Contains(path::Join(t.str(), "before.txt")); },
                               "the file made before the listing"));
  EXPECT_TRUE(testing::WaitFor([&] { return index->Contains(path::Join(t.str(), "during.txt")); },
                               "the file made while it was listed"));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a later modification time
  std::filesystem::remove(t.path() / "x");
  t.Write("x/inner.txt", "i");
  t.Mkdir("n");
  const std::string late = path::Join(path::Join(t.str(), "n"), "late.txt");
  EXPECT_TRUE(
      testing::WaitFor([&] { return index->Contains(late); }, "the file made while its folder was walked"));
  EXPECT_TRUE(
      testing::WaitFor([&] { return pathsOf(*index) == scanned(t.str()); }, "the index to be the disk"));
  w.Stop();
  EXPECT_TRUE(testing::WaitFor([&] { return w.RunningTasks() == 0; }, "no watcher task"));
}

// A restart after changes made while the service was down: the restored
// index is reconciled with the disk while the watch is set up.
TEST(LiveWatcher, RestoredIndexIsReconciledWithTheDisk) {
  testing::TempDir t("root");  // the cache file goes beside the root, not in it
  t.Write("stays.txt", "s");
  t.Write("removed/while/down.txt", "d");
  t.Write("changed.txt", "1");
  const std::string cache = path::Join(t.str(), "../index.bin");
  {
    auto index = NewIndex();
    auto scanner = NewScanner(index);
    ASSERT_TRUE(scanner->ScanEx(t.str(), true, false).ok());
    ASSERT_TRUE(SaveToFile(*index, cache).ok());
  }
  std::filesystem::remove_all(t.path() / "removed");
  t.Write("added/while/down.txt", "a");
  t.Write("changed.txt", "12345");
  auto index = NewIndex();
  ASSERT_GT(*LoadFromFile(*index, cache), 0);
  for (const char* backend : {"inotify"}) {
    WatcherOptions options;
    options.feed.backend = backend;
    Watcher w(index, options);
    w.StartEx(t.str(), 0, true);
    ASSERT_TRUE(
        testing::WaitFor([&] { return pathsOf(*index) == scanned(t.str()); }, "the index to match the disk"))
        << backend;
    EXPECT_TRUE(testing::WaitFor([&] { return !w.Stats().reconciling; }, "the reconciling to end"));
    for (const FileRecord* r : *index->GetSlice()) {
      if (r->Name() == "changed.txt") {
        EXPECT_EQ(r->Size(), 5);
      }
    }
#ifndef _WIN32
    // And it stays live afterwards.
    t.Write("after/live.txt", "l");
    EXPECT_TRUE(testing::WaitFor([&] { return index->Contains(path::Join(t.str(), "after/live.txt")); },
                                 "the new file in the index"));
#endif
  }
}

TEST(MountMap, PseudoAndNetworkMounts) {
  std::vector<mounts::Mount> table = {
      {"/", "ext4", "/dev/vda", 0},
      {"/proc", "proc", "proc", 0},
      {"/sys", "sysfs", "sysfs", 0},
      {"/mnt/share", "nfs4", "srv:/export", 0},
      {"/mnt/share/local", "ext4", "/dev/vdb", 0},
      {"/mnt/over", "nfs", "srv:/x", 0},
      {"/mnt/over", "tmpfs", "tmpfs", 0},  // mounted over
  };
  mounts::MountMap m(table);
  using K = mounts::MountMap::Kind;
  struct Case {
    const char* path;
    K at;
    bool onNetwork;
  } cases[] = {
      {"/", K::kOther, false},           {"/proc", K::kPseudo, false},
      {"/sys", K::kPseudo, false},       {"/home", K::kNone, false},
      {"/mnt/share", K::kNetwork, true}, {"/mnt/share/docs/a.txt", K::kNone, true},
      {"/mnt/sharex", K::kNone, false},  {"/mnt/share/local/x", K::kNone, false},
      {"/mnt/over/y", K::kNone, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m.At(c.path), c.at) << c.path;
    EXPECT_EQ(m.OnNetwork(c.path), c.onNetwork) << c.path;
  }
}

}  // namespace
}  // namespace velk
