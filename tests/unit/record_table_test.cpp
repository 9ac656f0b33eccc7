#include "engine/record_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"

namespace velk {
namespace {

std::string pathOf(size_t folder, size_t file) {
  const std::string sep(1, path::kSeparator);
  return sep + "bulk" + sep + "f" + std::to_string(folder) + sep + "Name" + std::to_string(file) + ".txt";
}

// Every entry in table order, as (path, size).
std::vector<std::pair<std::string, int64_t>> listing(const RecordTable& t) {
  std::vector<std::pair<std::string, int64_t>> out;
  t.ForEach([&](const FileRecord* r) { out.emplace_back(r->Path(), r->Size()); });
  return out;
}

// A bulk load stores what Put() stores one record at a time: the same
// entries in the same order, a later record with a path already stored
// replacing that entry in place. Whether the run was told its size, too
// little or nothing, and whether the table held entries before.
TEST(RecordTable, BulkLoadStoresWhatPutStores) {
  // 1500 records in 30 folders; every fifth repeats an earlier path with
  // another size, some of them paths stored before the load.
  std::vector<std::string> paths;
  std::vector<int64_t> sizes;
  for (size_t i = 0; i < 1500; i++) {
    paths.push_back(i % 5 == 4 ? pathOf((i / 7) % 30, i / 3) : pathOf(i % 30, i));
    sizes.push_back(static_cast<int64_t>(i) + 1);
  }
  struct Case {
    const char* what;
    size_t stored;  // entries put before the load
    size_t told;    // BeginBulk's count
  } cases[] = {
      {"empty table, told the size", 0, 1500},  {"empty table, told nothing", 0, 0},
      {"empty table, told too little", 0, 100}, {"stored entries, told the size", 400, 1500},
      {"stored entries, told nothing", 400, 0},
  };
  for (const Case& c : cases) {
    RecordTable plain, bulk;
    for (size_t i = 0; i < c.stored; i++) {
      plain.Put(NewFileRecord(pathOf(i % 30, i / 2), -1, 0, 0, false));
      bulk.Put(NewFileRecord(pathOf(i % 30, i / 2), -1, 0, 0, false));
    }
    bulk.BeginBulk(c.told);
    for (size_t from = 0; from < paths.size(); from += 256) {
      std::vector<RecordRef> part;
      for (size_t i = from; i < paths.size() && i < from + 256; i++) {
        plain.Put(NewFileRecord(paths[i], sizes[i], 0, 0, false));
        part.push_back(NewFileRecord(paths[i], sizes[i], 0, 0, false));
      }
      bulk.PutBulk(part);
    }
    bulk.EndBulk();

    EXPECT_EQ(bulk.Size(), plain.Size()) << c.what;
    EXPECT_EQ(bulk.NameLowerBytes(), plain.NameLowerBytes()) << c.what;
    EXPECT_EQ(listing(bulk), listing(plain)) << c.what;
    for (const std::string& p : paths) {
      const FileRecord* r = bulk.Find(p);
      ASSERT_NE(r, nullptr) << c.what << ": " << p;
      EXPECT_EQ(r->Size(), plain.Find(p)->Size()) << c.what << ": " << p;
    }
    // The slots left behind serve the table's other operations.
    for (size_t i = 0; i < paths.size(); i += 4) {
      EXPECT_EQ(bulk.Erase(paths[i]), plain.Erase(paths[i])) << c.what << ": " << paths[i];
    }
    bulk.Put(NewFileRecord(pathOf(99, 1), 7, 0, 0, false));
    plain.Put(NewFileRecord(pathOf(99, 1), 7, 0, 0, false));
    EXPECT_EQ(listing(bulk), listing(plain)) << c.what;
    for (const auto& [p, size] : listing(plain)) EXPECT_NE(bulk.Find(p), nullptr) << c.what << ": " << p;
  }
}

// A shared list has no emptied entries: Share() squeezes them out of the
// table's list, and every lookup, replacement and removal after it must
// still find the entries that moved down. The shared list stays as it was
// while the table changes on. Holes at the start, at the end, in a run and
// spread out (too few for the table to compact on its own).
TEST(RecordTable, SharingSqueezesOutEmptiedEntriesAndKeepsLookups) {
  const size_t n = 600;
  struct Case {
    const char* what;
    std::function<bool(size_t)> erased;
  } cases[] = {
      {"first entry", [](size_t i) { return i == 0; }},
      {"last entry", [&](size_t i) { return i == n - 1; }},
      {"a run in the middle", [](size_t i) { return i >= 200 && i < 260; }},
      {"every third", [](size_t i) { return i % 3 == 1; }},
  };
  for (const Case& c : cases) {
    RecordTable t;
    for (size_t i = 0; i < n; i++)
      t.Put(NewFileRecord(pathOf(i % 20, i), static_cast<int64_t>(i), 0, 0, false));
    for (size_t i = 0; i < n; i++)
      if (c.erased(i)) {
        ASSERT_TRUE(t.Erase(pathOf(i % 20, i))) << c.what;
      }
    const auto before = listing(t);
    SharedRecords shared = t.Share();
    std::vector<std::pair<std::string, int64_t>> got;
    for (const FileRecord* r : shared) got.emplace_back(r->Path(), r->Size());
    EXPECT_EQ(got, before) << c.what;
    EXPECT_EQ(listing(t), before) << c.what;
    for (size_t i = 0; i < n; i++) {
      const FileRecord* r = t.Find(pathOf(i % 20, i));
      if (c.erased(i)) {
        EXPECT_EQ(r, nullptr) << c.what << ": " << i;
      } else {
        ASSERT_NE(r, nullptr) << c.what << ": " << i;
        EXPECT_EQ(r->Size(), static_cast<int64_t>(i)) << c.what << ": " << i;
      }
    }
    // Changes after the squeeze: replace, remove and add entries that moved.
    for (size_t i = 1; i < n; i += 7) {
      if (c.erased(i)) continue;
      if (i % 2) {
        t.Put(NewFileRecord(pathOf(i % 20, i), -1, 0, 0, false));
        ASSERT_NE(t.Find(pathOf(i % 20, i)), nullptr) << c.what << ": " << i;
        EXPECT_EQ(t.Find(pathOf(i % 20, i))->Size(), -1) << c.what << ": " << i;
      } else {
        EXPECT_TRUE(t.Erase(pathOf(i % 20, i))) << c.what << ": " << i;
        EXPECT_EQ(t.Find(pathOf(i % 20, i)), nullptr) << c.what << ": " << i;
      }
    }
    t.Put(NewFileRecord(pathOf(99, 1), 7, 0, 0, false));
    EXPECT_NE(t.Find(pathOf(99, 1)), nullptr) << c.what;
    got.clear();
    for (const FileRecord* r : shared) got.emplace_back(r->Path(), r->Size());
    EXPECT_EQ(got, before) << c.what << ": the shared list changed with the table";
  }
}

// Random puts, replacements, removals and batches against a plain map, on
// tables small and large: the slots' tags must never hide a stored entry,
// positions must stay clear of the tag bits while emptied entries pile up
// (a small table keeps up to a thousand of them before it compacts), and
// every probe chain must survive removals wherever it wraps around.
TEST(RecordTable, ChurnAgreesWithAMap) {
  struct Case {
    const char* what;
    size_t live;    // paths in play
    size_t rounds;  // operations
    bool share;     // snapshots now and then, which squeeze emptied entries out
  } cases[] = {
      {"a handful of entries, many removals", 12, 6000, false},
      {"a handful of entries, shared now and then", 12, 6000, true},
      {"thousands of entries", 4000, 20000, true},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(7);
    RecordTable t;
    std::map<std::string, int64_t> model;
    SharedRecords held;
    for (size_t round = 0; round < c.rounds; round++) {
      // A path of the current pool; the pool moves on so that old paths go
      // for good and their entries stay emptied.
      const size_t k = round / 4 + rng() % c.live;
      const std::string p = pathOf(k % 50, k);
      const auto size = static_cast<int64_t>(round);
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2:
          t.Put(NewFileRecord(p, size, 0, 0, false));
          model[p] = size;
          break;
        case 3:
        case 4: {
          const std::string gone = pathOf((round / 4 - 1) % 50, round / 4 - 1);
          EXPECT_EQ(t.Erase(p), model.erase(p) == 1) << c.what << ": " << p;
          t.Erase(gone);
          model.erase(gone);
          break;
        }
        case 5: {
          std::vector<RecordRef> batch;
          for (size_t j = 0; j < 9; j++) {
            const size_t b = k + j * 3;
            batch.push_back(NewFileRecord(pathOf(b % 50, b), size, 0, 0, false));
            model[pathOf(b % 50, b)] = size;
          }
          t.PutEach(batch);
          break;
        }
        case 6:
          if (c.share && rng() % 16 == 0) held = t.Share();
          break;
        default: {
          const FileRecord* r = t.Find(p);
          auto it = model.find(p);
          ASSERT_EQ(r != nullptr, it != model.end()) << c.what << ": " << p;
          if (r) {
            EXPECT_EQ(r->Size(), it->second) << c.what << ": " << p;
          }
        }
      }
    }
    ASSERT_EQ(t.Size(), model.size()) << c.what;
    for (const auto& [p, size] : model) {
      const FileRecord* r = t.Find(p);
      ASSERT_NE(r, nullptr) << c.what << ": " << p;
      EXPECT_EQ(r->Size(), size) << c.what << ": " << p;
    }
    size_t listed = 0;
    t.ForEach([&](const FileRecord* r) { listed += model.count(r->Path()); });
    EXPECT_EQ(listed, model.size()) << c.what;
  }
}

}  // namespace
}  // namespace velk
