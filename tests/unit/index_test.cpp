#include "engine/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "platform/paths.h"
#include "support/wait.h"

namespace velk {
namespace {

[[maybe_unused]] std::vector<std::string> paths(const Snapshot& s) {
  std::vector<std::string> out;
  for (const FileRecord* r : *s) out.push_back(r->Path());
  std::sort(out.begin(), out.end());
  return out;
}

RecordRef file(const std::string& p) { return NewFileRecord(p, 1, 0, 0, false); }
RecordRef dir(const std::string& p) { return NewFileRecord(p, 0, 0, 0, true); }

TEST(Index, FlagsFollowEveryOperation) {
  Index idx(NewContentManager());
  EXPECT_FALSE(idx.IsDiskDirty());
  idx.BatchAdd({});
  EXPECT_FALSE(idx.IsDiskDirty()) << "an empty batch changes nothing";
  idx.BatchAdd({nullptr});
  EXPECT_TRUE(idx.IsDiskDirty()) << "a batch whose entries are all skipped still sets the flags";
  EXPECT_EQ(idx.Count(), 0u);

  idx.MarkSaved();
  idx.Remove("/missing");
  EXPECT_TRUE(idx.IsDiskDirty()) << "removing a missing key still sets the flags";
  idx.MarkSaved();
  idx.Rename("/missing", "/other", true);
  EXPECT_TRUE(idx.IsDiskDirty());
  idx.MarkSaved();
  idx.RemovePrefix("/missing");
  EXPECT_TRUE(idx.IsDiskDirty());

  idx.BatchAdd({file("/a")});
  idx.MarkSaved();
  idx.Clear();
  EXPECT_EQ(idx.Count(), 0u);
  EXPECT_TRUE(idx.IsDiskDirty());
  EXPECT_TRUE(idx.GetSlice()->empty());
}

// A scan adds batches of thousands while the table grows under them; a
// record met again (in the same batch or a later one) replaces the first in
// its place, and the snapshot keeps the order records were first added.
TEST(Index, BatchesGrowTheTableAndReplaceInPlace) {
  for (size_t expected : {size_t{0}, size_t{100000}}) {
    SCOPED_TRACE(expected);
    Index idx(NewContentManager());
    idx.BatchAdd({file("/old")});
    idx.Clear(expected);
    std::vector<std::string> order;
    std::vector<int64_t> sizes;
    for (int b = 0; b < 6; b++) {
      RecordList batch;
      for (int i = 0; i < 5000; i++) {
        batch.push_back(file("/d" + std::to_string(i % 40) + "/f" + std::to_string(b * 5000 + i)));
        order.push_back(batch.back()->Path());  // in the platform's form
        sizes.push_back(1);
      }
      // Again within the batch and from the batch before, with a new size.
      batch.push_back(NewFileRecord(order[order.size() - 17], 7, 0, 0, false));
      sizes[order.size() - 17] = 7;
      if (b > 0) {
        batch.push_back(NewFileRecord(order[order.size() - 5003], 9, 0, 0, false));
        sizes[order.size() - 5003] = 9;
      }
      batch.push_back(nullptr);
      idx.BatchAdd(batch);
    }
    EXPECT_FALSE(idx.Contains("/old"));
    Snapshot s = idx.GetSlice();
    ASSERT_EQ(s->size(), order.size());
    ASSERT_EQ(idx.Count(), order.size());
    for (size_t i = 0; i < order.size(); i++) {
      ASSERT_EQ((*s)[i]->Path(), order[i]) << i;
      ASSERT_EQ((*s)[i]->Size(), sizes[i]) << order[i];
      ASSERT_TRUE(idx.Contains(order[i])) << order[i];
    }
  }
}

// Readers (the page's live results) poll the generation to learn that
// something changed; reads and saves must not move it.
TEST(Index, GenerationGrowsWithEveryChangeAndNothingElse) {
  Index idx(NewContentManager());
  const struct {
    const char* what;
    std::function<void()> op;
    bool changes;
  } cases[] = {
      {"empty batch", [&] { idx.BatchAdd({}); }, false},
      {"batch",
       [&] {
         idx.BatchAdd({file("/a"), dir("/d"), file("/d/x")});
       },
       true},
      {"snapshot", [&] { idx.GetSlice(); }, false},
      {"count", [&] { idx.Count(); }, false},
      {"mark saved", [&] { idx.MarkSaved(); }, false},
      {"search", [&] { idx.Search("a", false, "", {}, "name", true, 10, 0); }, false},
      {"remove", [&] { idx.Remove("/a"); }, true},
      {"rename", [&] { idx.Rename("/d", "/e", true); }, true},
      {"remove prefix", [&] { idx.RemovePrefix("/e"); }, true},
      {"merge loaded", [&] { idx.MergeLoaded({file("/b")}); }, true},
      {"clear", [&] { idx.Clear(); }, true},
  };
  for (const auto& c : cases) {
    uint64_t before = idx.Generation();
    c.op();
    EXPECT_EQ(idx.Generation() > before, c.changes) << c.what;
  }
}

// POSIX-flavour paths; the Windows flavour is tested in
// windows_paths_test_win.cpp.
#ifndef _WIN32
TEST(Index, AddReplaceRemove) {
  auto content = NewContentManager();
  Index idx(content);
  idx.BatchAdd({file("/foo"), dir("/d"), file("/d/x.txt")});
  EXPECT_EQ(idx.Count(), 3u);
  idx.BatchAdd({NewFileRecord("/foo", 99, 0, 0, false)});
  EXPECT_EQ(idx.Count(), 3u) << "same path replaces";
  for (const FileRecord* r : *idx.GetSlice()) {
    if (r->Path() == "/foo") {
      EXPECT_EQ(r->Size(), 99);
    }
  }

  content->StoreContent("/foo", "text");
  idx.Remove("/Foo");
  EXPECT_EQ(idx.Count(), 3u) << "Remove compares exactly";
  idx.Remove("/foo");
  EXPECT_EQ(idx.Count(), 2u);
  EXPECT_FALSE(content->HasCached("/foo")) << "Remove forgets the cached text";
}

TEST(Index, RemovePrefixComparesExactBytesAndStopsAtNameBoundaries) {
  Index idx(NewContentManager());
  idx.BatchAdd({dir("/foo"), file("/FOO/a.txt"), file("/foo/sub/b"), file("/foobar.txt"), file("/food/x"),
                file("/other")});
  idx.RemovePrefix("/foo/");
  EXPECT_EQ(paths(idx.GetSlice()),
            (std::vector<std::string>{"/FOO/a.txt", "/foobar.txt", "/food/x", "/other"}));
}

TEST(Index, RenameMovesFolderContentsCaseSensitively) {
  Index idx(NewContentManager());
  idx.BatchAdd({dir("/a"), file("/a/x/y.txt"), dir("/a/x"), file("/ab/c"), file("/A/z.txt")});
  idx.Rename("/a", "/b", true);
  EXPECT_EQ(paths(idx.GetSlice()),
            (std::vector<std::string>{"/A/z.txt", "/ab/c", "/b", "/b/x", "/b/x/y.txt"}));
  for (const FileRecord* r : *idx.GetSlice()) {
    if (r->Path() == "/b/x/y.txt") {
      EXPECT_EQ(r->Name(), "y.txt");
      EXPECT_EQ(r->Ext(), "txt");
      EXPECT_FALSE(r->IsDir());
    }
    if (r->Path() == "/b") {
      EXPECT_TRUE(r->IsDir());
    }
  }
  // A file rename moves only the entry itself.
  idx.Rename("/ab/c", "/ab/C.MD", false);
  bool found = false;
  for (const FileRecord* r : *idx.GetSlice()) found |= r->Path() == "/ab/C.MD" && r->Ext() == "md";
  EXPECT_TRUE(found);
}
#endif

TEST(Index, SnapshotsAreStableAndRebuiltOncePerChange) {
  Index idx(NewContentManager());
  idx.BatchAdd({file("/1"), file("/2")});
  Snapshot first = idx.GetSlice();
  EXPECT_EQ(idx.GetSlice(), first) << "an unchanged index is not rebuilt";
  idx.BatchAdd({file("/3")});
  EXPECT_EQ(first->size(), 2u) << "an old snapshot stays as it was";
  Snapshot second = idx.GetSlice();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->size(), 3u);
  idx.Clear();
  EXPECT_EQ(second->size(), 3u);
  EXPECT_EQ((*second)[0]->Size(), 1) << "records outlive the map";
}

// Snapshots share the index's record list and hold no reference per record:
// a record the index drops must stay whole while any snapshot taken before
// the drop is held, whichever order the snapshots go in, and must be freed
// once none is left. Snapshots are taken across replacements, removals (one
// entry, a folder, a batch of changes), renames, clears and adds, some with
// two changes between them, and released oldest, newest or middle first,
// at the end or while the changes go on. Freed records' slots go to the new
// records made by the next steps, so a record freed too early reads as
// another path or size here even without the address sanitizer.
TEST(Index, SnapshotsKeepTheirRecordsUntilTheLastOneGoes) {
  const std::string sep(1, path::kSeparator);
  const std::string root = sep + "life";
  auto folder = [&](const std::string& f) { return root + sep + f; };
  auto files = [&](const std::string& f, int64_t size, int count) {
    RecordList out{NewFileRecord(folder(f), 0, 0, 0, true)};
    for (int i = 0; i < count; i++)
      out.push_back(NewFileRecord(folder(f) + sep + "Name" + std::to_string(i) + ".txt", size, 0, 0, false));
    return out;
  };
  struct Step {
    const char* what;
    std::function<void(Index&)> change;
    bool snapshotAfter;
  };
  const std::vector<Step> steps = {
      {"replace a folder's files", [&](Index& x) { x.BatchAdd(files("a", 2, 40)); }, true},
      {"remove one file", [&](Index& x) { x.Remove(folder("b") + sep + "Name3.txt"); }, false},
      {"rename a folder", [&](Index& x) { x.Rename(folder("b"), folder("b2"), true); }, true},
      {"remove a folder", [&](Index& x) { x.RemovePrefix(folder("c")); }, true},
      {"apply changes", [&](Index& x) { x.ApplyChanges({folder("a")}, files("a", 3, 20)); }, false},
      {"add a folder", [&](Index& x) { x.BatchAdd(files("d", 4, 40)); }, true},
      {"clear", [&](Index& x) { x.Clear(); }, true},
      {"add after clearing", [&](Index& x) { x.BatchAdd(files("a", 5, 40)); }, true},
      {"replace again", [&](Index& x) { x.BatchAdd(files("a", 6, 40)); }, true},
  };
  constexpr size_t kAtTheEnd = 100;
  struct Plan {
    const char* what;
    std::function<size_t(size_t)> pick;  // which of n held snapshots goes next
    size_t fromStep;                     // release one after each step from here on
  };
  const std::vector<Plan> plans = {
      {"oldest first, at the end", [](size_t) { return size_t{0}; }, kAtTheEnd},
      {"newest first, at the end", [](size_t n) { return n - 1; }, kAtTheEnd},
      {"middle first, at the end", [](size_t n) { return n / 2; }, kAtTheEnd},
      {"oldest, while changing", [](size_t) { return size_t{0}; }, 2},
      {"newest, while changing", [](size_t n) { return n - 1; }, 2},
      {"middle, while changing", [](size_t n) { return n / 2; }, 1},
  };
  struct Held {
    Snapshot snap;
    std::vector<std::pair<std::string, int64_t>> want;
    std::string takenAfter;
  };
  // A folder text the thread's last-folder cache can hold at the start and the end alike.
  RecordRef probe = NewFileRecord(sep + "probe", 1, 0, 0, false);
  const size_t foldersBefore = DirNode::LiveCount();
  for (const Plan& plan : plans) {
    SCOPED_TRACE(plan.what);
    {
      Index idx(NewContentManager());
      for (const char* f : {"a", "b", "c"}) idx.BatchAdd(files(f, 1, 40));
      std::vector<Held> held;
      auto take = [&](const std::string& after) {
        Held h{idx.GetSlice(), {}, after};
        for (const FileRecord* r : *h.snap) h.want.emplace_back(r->Path(), r->Size());
        held.push_back(std::move(h));
      };
      auto check = [&](const std::string& now) {
        for (const Held& h : held) {
          ASSERT_EQ(h.snap->size(), h.want.size());
          for (size_t i = 0; i < h.want.size(); i++) {
            const FileRecord* r = (*h.snap)[i];
            ASSERT_EQ(r->Path(), h.want[i].first)
                << "snapshot taken after " << h.takenAfter << ", now " << now;
            ASSERT_EQ(r->Size(), h.want[i].second)
                << "snapshot taken after " << h.takenAfter << ", now " << now;
          }
        }
      };
      take("filling");
      for (size_t k = 0; k < steps.size(); k++) {
        steps[k].change(idx);
        ASSERT_NO_FATAL_FAILURE(check(steps[k].what));
        if (k >= plan.fromStep && held.size() > 1) {
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(plan.pick(held.size())));
          ASSERT_NO_FATAL_FAILURE(check(std::string("a release after ") + steps[k].what));
        }
        if (steps[k].snapshotAfter) take(steps[k].what);
      }
      while (!held.empty()) {
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(plan.pick(held.size())));
        ASSERT_NO_FATAL_FAILURE(check("a release at the end"));
      }
      // The index's own snapshot lists them until the next one replaces it.
      idx.RemovePrefix(root);
      idx.GetSlice();
      probe = NewFileRecord(sep + "probe", 1, 0, 0, false);
      EXPECT_EQ(DirNode::LiveCount(), foldersBefore)
          << "dropped records go with the last snapshot listing them";
    }
    EXPECT_EQ(DirNode::LiveCount(), foldersBefore) << "every record was freed";
  }
}

// Searchers take snapshots and read records while writers add, rename,
// remove and clear. Run under ThreadSanitizer in the sanitizer variant.
TEST(Index, ConcurrentReadersAndWriters) {
  Index idx(NewContentManager());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<long> seen{0};
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Snapshot s = idx.GetSlice();
        for (const FileRecord* r : *s) {
          // Every record a snapshot holds is whole.
          std::string p = r->Path();
          if (p.empty() || r->Name().empty() || p.find(r->Name()) == std::string::npos) std::abort();
          seen++;
        }
        (void)idx.Count();
        (void)idx.IsDiskDirty();
      }
    });
  }
  for (int round = 0; round < 200; round++) {
    RecordList batch;
    for (int i = 0; i < 50; i++)
      batch.push_back(file("/w/d" + std::to_string(round % 7) + "/f" + std::to_string(i)));
    batch.push_back(dir("/w/d" + std::to_string(round % 7)));
    idx.BatchAdd(batch);
    idx.Rename("/w/d" + std::to_string(round % 7), "/w/r" + std::to_string(round), true);
    idx.RemovePrefix("/w/r" + std::to_string(round - 1));
    idx.Remove("/w/r" + std::to_string(round) + "/f3");
    // Halfway, with records in the index, the readers must have read some:
    // otherwise a fast writer can finish before they ever run.
    if (round == 100) {
      EXPECT_TRUE(testing::WaitFor([&] { return seen.load() > 0; }, "a reader to read a record"));
    }
    if (round % 50 == 49) idx.Clear();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(idx.GetSlice()->size(), idx.Count());
}

}  // namespace
}  // namespace velk
