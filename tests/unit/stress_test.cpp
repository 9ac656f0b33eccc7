// Everything that touches the index at once: a scan of a real tree, content
// runs and watcher reads, renames, removals, clears, cache saves and loads,
// all while searches run. Bounded by a number of operations per worker and a
// deadline (never a timing assertion), so it also fits under the sanitizers.
// Every answer is checked record by record against the query it answers, and
// the index must settle to exactly what a fresh scan gives.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/cache_file.h"
#include "engine/content.h"
#include "engine/content_run.h"
#include "engine/index.h"
#include "engine/scanner.h"
#include "engine/watcher.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "support/temp_dir.h"

namespace velk {
namespace {

constexpr int kFolders = 30;
constexpr int kFilesPerFolder = 50;
// Enough records besides the tree's for name searches to run in parallel.
constexpr int kSynthetic = 20000;

// The fixture and every path any worker can make of it: the tree's own
// entries, the same under a moved folder name, and synthetic records.
struct Universe {
  std::string root, rootLower;
  std::map<std::string, std::string> texts;  // file path -> its content
  // The same texts under the renamed folders: a cached text follows its file
  // when the index renames it, though no such file is on disk.
  std::map<std::string, std::string> movedTexts;
  std::set<std::string> paths;

  static std::string folder(int i) { return fmt::format("d{}", i); }
  static std::string moved(int i) { return fmt::format("d{}_moved", i); }
  static std::string synthetic(int i) { return fmt::format("synth/s{}.txt", i); }

  explicit Universe(const testing::TempDir& t) : root(t.str()), rootLower(text::ToLower(t.str())) {
    paths.insert(root);
    for (int i = 0; i < kFolders; i++) {
      for (const std::string& d : {folder(i), moved(i)}) paths.insert(path::Join(root, d));
      t.Mkdir(folder(i));
      for (int j = 0; j < kFilesPerFolder; j++) {
        // Mixed case in names, a .log file now and then (excluded by some
        // queries), a word per file and a word per folder in the text.
        std::string name = j % 8 == 7 ? fmt::format("Note{}.log", j) : fmt::format("F{}_{}.txt", i, j);
        std::string content = fmt::format("alpha{} common line\nsecond line word{} end\n", j % 5, i);
        t.Write(folder(i) + "/" + name, content);
        texts[path::Join(root, folder(i) + "/" + name)] = content;
        movedTexts[path::Join(root, moved(i) + "/" + name)] = content;
        paths.insert(path::Join(root, folder(i) + "/" + name));
        paths.insert(path::Join(root, moved(i) + "/" + name));
      }
    }
    for (int i = 0; i < kSynthetic; i++) paths.insert(path::Join(root, synthetic(i)));
    paths.insert(path::Join(root, "synth"));
  }
};

struct Query {
  std::string text;
  bool content;
  std::string scope;  // relative to the root; "" for none
  std::vector<std::string> excludes;
  const char* sortBy;
  bool asc;
  int64_t limit, offset;
};

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Checks one answer. Records must be whole and valid, belong to the
// fixture, and meet every condition of the query; the page must be the
// right size and in order.
void checkAnswer(const Universe& u, const Query& q, const SearchResult& r) {
  SCOPED_TRACE("query \"" + q.text + "\" scope \"" + q.scope + "\"");
  ASSERT_GE(r.total, 0);
  if (!r.results) {
    EXPECT_TRUE(q.offset >= r.total) << "no page although " << r.total << " matched";
    return;
  }
  const auto& hits = *r.results;
  ASSERT_LT(q.offset, r.total);
  EXPECT_EQ(static_cast<int64_t>(hits.size()), std::min(q.limit, r.total - q.offset));

  std::string query = q.text;
  bool content = q.content;
  if (query.rfind("content:", 0) == 0) {
    query = query.substr(8);
    content = true;
  }
  std::vector<std::string> tokens;
  for (size_t pos = 0; pos < query.size();) {
    size_t end = query.find(' ', pos);
    if (end == std::string::npos) end = query.size();
    if (end > pos) tokens.push_back(text::ToLower(query.substr(pos, end - pos)));
    pos = end + 1;
  }
  const std::string scope = q.scope.empty() ? "" : path::Join(u.rootLower, text::ToLower(q.scope));

  for (size_t i = 0; i < hits.size(); i++) {
    const SearchHit& h = hits[i];
    ASSERT_TRUE(h.record);
    const FileRecord& rec = *h.record;
    const std::string path = rec.Path();
    ASSERT_TRUE(u.paths.count(path)) << "a path no worker made: \"" << path << "\"";
    EXPECT_EQ(rec.PathLower(), text::ToLower(path));
    EXPECT_EQ(std::string(rec.Name()), path::Base(path));
    EXPECT_EQ(std::string(rec.NameLower()), text::ToLower(rec.Name()));
    if (!scope.empty()) {
      EXPECT_EQ(rec.PathLower().rfind(scope, 0), 0u) << path;
    }
    for (const std::string& ext : q.excludes) EXPECT_NE(std::string(rec.Ext()), text::ToLower(ext)) << path;
    if (content) {
      // Only a file whose text was read from disk can answer, with a
      // snippet taken from that text.
      EXPECT_FALSE(rec.IsDir()) << path;
      const std::string* text = nullptr;
      if (auto t = u.texts.find(path); t != u.texts.end()) text = &t->second;
      if (auto t = u.movedTexts.find(path); t != u.movedTexts.end()) text = &t->second;
      ASSERT_TRUE(text) << "a content hit without a text: " << path;
      for (const std::string& t : tokens) EXPECT_TRUE(contains(text::ToLower(*text), t)) << path;
      EXPECT_TRUE(h.HasContent());
      EXPECT_FALSE(h.snippet.empty()) << path;
      bool anyToken = false;
      for (const std::string& t : tokens) anyToken |= contains(text::ToLower(h.snippet), t);
      EXPECT_TRUE(anyToken) << h.snippet;
    } else {
      EXPECT_TRUE(h.snippet.empty());
      for (const std::string& t : tokens) {
        if (t.find('*') != std::string::npos) {
          // Only "*.txt" is used: the whole name.
          EXPECT_TRUE(rec.NameLower().size() >= 4 &&
                      rec.NameLower().substr(rec.NameLower().size() - 4) == t.substr(1))
              << path;
        } else if (t.find('/') != std::string::npos) {
          EXPECT_TRUE(contains(rec.PathLower(), t)) << path;
        } else {
          EXPECT_TRUE(contains(rec.NameLower(), t)) << path;
        }
      }
    }
    if (i > 0) {
      EXPECT_FALSE(compareRecords(rec, *hits[i - 1].record, q.sortBy, q.asc))
          << "out of order: " << hits[i - 1].record->Path() << " before " << path;
    }
  }
}

// The paths an index holds now.
std::set<std::string> pathsOf(Index& index) {
  std::set<std::string> out;
  for (const FileRecord* r : *index.GetSlice()) out.insert(r->Path());
  return out;
}

TEST(Stress, ConcurrentScanSearchEditSaveLoad) {
  testing::TempDir t("stress");
  testing::TempDir cacheDir("cache");
  const Universe u(t);
  const std::string cacheFile = path::Join(cacheDir.str(), "index.bin");

  auto index = NewIndex();
  auto scanner = NewScanner(index);
  ContentRuns runs(index, scanner->Progress());
  runs.SetDebugLogging(false);
  // Content runs log whatever the switch says; keep the output readable.
  std::atomic<int> logLines{0};
  SetLogSink([&](std::string_view) { logLines++; });
  struct SinkReset {
    ~SinkReset() { SetLogSink(nullptr); }
  } sinkReset;
  auto addSynthetic = [&] {
    RecordList batch;
    for (int i = 0; i < kSynthetic; i++)
      batch.push_back(NewFileRecord(path::Join(u.root, Universe::synthetic(i)), i, 1, 2, false));
    index->BatchAdd(batch);
  };
  addSynthetic();

  const std::vector<Query> queries = {
      {"", false, "", {"log"}, "name", true, 50, 0},
      {"f1", false, "", {}, "size", false, 30, 0},
      {"d3/", false, "", {}, "path", true, 40, 5},
      {"*.txt", false, "d2", {}, "name", false, 25, 0},
      {"F1_ .txt", false, "", {"LOG"}, "modified", true, 60, 0},
      {"note", false, "", {}, "ext", true, 100, 3},
      {"content:alpha2", false, "", {}, "name", true, 50, 0},
      {"word7 common", true, "d7", {}, "size", true, 20, 0},
      {"second ALPHA4", true, "", {"log"}, "path", false, 10, 10},
  };

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  auto running = [&](int done, int cap) {
    return done == 0 || (done < cap && std::chrono::steady_clock::now() < deadline);
  };
  // Searches go on for as long as anything else does.
  std::atomic<int> writersLeft{5};

  std::atomic<int> scans{0}, contentRuns{0}, watcherReads{0}, renames{0}, removes{0}, removePrefixes{0},
      adds{0}, clears{0}, saves{0}, loads{0}, searches{0}, hitsChecked{0}, liveBatches{0};
  std::vector<std::thread> workers;

  workers.emplace_back([&] {
    for (int n = 0; running(n, 40); n++) {
      // Most scans keep what the index holds (the synthetic records).
      Status st = scanner->ScanEx(u.root, n % 4 == 3, n % 2 == 1);
      EXPECT_TRUE(st.ok()) << st.Message();
      scans++;
    }
    writersLeft--;
  });
  workers.emplace_back([&] {
    for (int n = 0; running(n, 60); n++) {
      if (n % 2 == 0 && runs.TryStartContentIndexing()) {
        ContentRunResult run = runs.RefreshContentIndexEx({u.root});
        EXPECT_GE(run.cached, 0);
        contentRuns++;
      } else {
        EXPECT_GE(runs.ReadUncachedContent({path::Join(u.root, Universe::folder(n % kFolders))}), 0);
        watcherReads++;
      }
    }
    writersLeft--;
  });
  workers.emplace_back([&] {
    for (int n = 0; running(n, 400); n++) {
      const int f = n % kFolders;
      const std::string from = path::Join(u.root, Universe::folder(f)),
                        to = path::Join(u.root, Universe::moved(f));
      switch (n % 6) {
        case 0:
          index->Rename(from, to, true);
          index->Rename(to, from, true);
          renames += 2;
          break;
        case 1:
          index->Remove(fmt::format("{}/F{}_{}.txt", from, f, n % kFilesPerFolder));
          removes++;
          break;
        case 2:
          index->RemovePrefix(n % 12 == 2 ? to : from);
          removePrefixes++;
          break;
        case 3: {
          RecordList batch;
          for (int i = 0; i < 20; i++)
            batch.push_back(
                NewFileRecord(path::Join(u.root, Universe::synthetic((n + i) % kSynthetic)), i, 1, 2, false));
          index->BatchAdd(batch);
          adds++;
          break;
        }
        case 4:
          if (n % 48 == 4) {
            index->Clear();
            clears++;
            addSynthetic();
            adds++;
          }
          break;
        default:
          index->Content().Remove(fmt::format("{}/F{}_{}.txt", from, f, n % kFilesPerFolder));
          break;
      }
      std::this_thread::yield();
    }
    writersLeft--;
  });
  // Live changes as the watcher applies them: paths looked at on disk (a
  // file, a folder walked whole, a path gone from the disk, now and then
  // the whole root), in batches.
  workers.emplace_back([&] {
    for (int n = 0; running(n, 300); n++) {
      const int f = n % kFolders;
      std::vector<std::string> batch = {
          path::Join(u.root, fmt::format("{}/F{}_{}.txt", Universe::folder(f), f, n % kFilesPerFolder)),
          path::Join(u.root, n % 3 == 0 ? Universe::folder(f) : Universe::moved(f)),
          path::Join(u.root, Universe::synthetic(n % kSynthetic))};
      if (n % 50 == 49) batch.push_back(u.root);
      Watcher::RefreshPaths(*index, u.root, batch);
      liveBatches++;
      std::this_thread::yield();
    }
    writersLeft--;
  });
  workers.emplace_back([&] {
    for (int n = 0; running(n, 60); n++) {
      Status st = SaveToFile(*index, cacheFile);
      EXPECT_TRUE(st.ok()) << st.Message();
      saves++;
      if (n % 2 == 1) {
        Result<int64_t> loaded = LoadFromFile(*index, cacheFile);
        EXPECT_TRUE(loaded.ok()) << loaded.status().Message();
        loads++;
      }
      // What a save wrote is a whole file of fixture records.
      auto fresh = NewIndex();
      Result<int64_t> back = LoadFromFile(*fresh, cacheFile);
      EXPECT_TRUE(back.ok()) << back.status().Message();
      for (const std::string& p : pathsOf(*fresh))
        EXPECT_TRUE(u.paths.count(p)) << "saved a path no worker made: " << p;
    }
    writersLeft--;
  });
  for (int k = 0; k < 2; k++) {
    workers.emplace_back([&, k] {
      for (int n = 0; n < 20 || writersLeft > 0; n++) {
        const Query& q = queries[(n + k * 4) % queries.size()];
        const std::string scope = q.scope.empty() ? "" : path::Join(u.root, q.scope) + (n % 2 ? "/" : "");
        SearchResult r =
            index->Search(q.text, q.content, scope, q.excludes, q.sortBy, q.asc, q.limit, q.offset);
        checkAnswer(u, q, r);
        searches++;
        hitsChecked += r.results ? static_cast<int>(r.results->size()) : 0;
        if (::testing::Test::HasFatalFailure()) return;
      }
    });
  }
  for (std::thread& w : workers) w.join();

  std::printf(
      "[ stress   ] scans %d, content runs %d, watcher reads %d, renames %d, removes %d, "
      "prefix removes %d, batch adds %d, clears %d, saves %d, loads %d, live batches %d, searches %d "
      "(%d hits checked)\n",
      scans.load(), contentRuns.load(), watcherReads.load(), renames.load(), removes.load(),
      removePrefixes.load(), adds.load(), clears.load(), saves.load(), loads.load(), liveBatches.load(),
      searches.load(), hitsChecked.load());

  // Quiet now: the state must settle exactly.
  ScanStats idle = scanner->Stats();
  EXPECT_FALSE(idle.isScanning);
  EXPECT_FALSE(idle.isContentIndexing);

  auto reference = NewIndex();
  auto referenceScanner = NewScanner(reference);
  ContentRuns referenceRuns(reference, referenceScanner->Progress());
  referenceRuns.SetDebugLogging(false);
  ASSERT_TRUE(referenceScanner->ScanEx(u.root, true, false).ok());
  ASSERT_TRUE(referenceRuns.TryStartContentIndexing());
  const int64_t referenceTexts = referenceRuns.RefreshContentIndexEx({u.root}).cached;
  EXPECT_EQ(referenceTexts, static_cast<int64_t>(u.texts.size()));

  ASSERT_TRUE(scanner->ScanEx(u.root, true, false).ok());
  EXPECT_EQ(index->Count(), reference->Count());
  EXPECT_EQ(pathsOf(*index), pathsOf(*reference));
  EXPECT_EQ(index->Search("", false, "", {}, "", true, 1, 0).total, static_cast<int64_t>(index->Count()));

  ASSERT_TRUE(runs.TryStartContentIndexing());
  ContentRunResult run = runs.RefreshContentIndexEx({u.root});
  EXPECT_EQ(run.cached, referenceTexts);
  EXPECT_EQ(index->Content().Count(), static_cast<size_t>(referenceTexts));
  ScanStats after = scanner->Stats();
  EXPECT_FALSE(after.isContentIndexing);
  EXPECT_EQ(after.contentIndexed, run.cached);
  EXPECT_EQ(index->Search("common", true, "", {}, "", true, 1, 0).total, referenceTexts);

  ASSERT_TRUE(SaveToFile(*index, cacheFile).ok());
  EXPECT_FALSE(index->IsDiskDirty());
  auto reloaded = NewIndex();
  Result<int64_t> back = LoadFromFile(*reloaded, cacheFile);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, static_cast<int64_t>(index->Count()));
  EXPECT_EQ(pathsOf(*reloaded), pathsOf(*index));
}

}  // namespace
}  // namespace velk
