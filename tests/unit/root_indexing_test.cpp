// Which roots the service may restore from the cache file, and what a scan
// cut short leaves in it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/cache_file.h"
#include "engine/indexer.h"
#include "server/server.h"
#include "support/temp_dir.h"

namespace velk {
namespace {

TEST(RootIndexing, OnlyDefaultRootsAreRestored) {
  struct Case {
    const char* root;
    bool restorable;
  } cases[] = {
      {"/", true},     {"", true},    {"C:\\", true},  {"c:\\", false}, {"C:", false}, {"C:/", false},
      {"D:\\", false}, {"//", false}, {"/tmp", false}, {"/.", false},   {" /", false}, {"C:\\\\", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDefaultRoot(c.root), c.restorable) << "\"" << c.root << "\"";
}

// A restore that cuts a scan short leaves the cache file whole: the scan's
// task must not save its part of the index over it afterwards.
TEST(RootIndexing, AScanCutShortByARestoreSavesNothing) {
  testing::TempDir small, big, data;
  small.Write("a.txt", "a");
  small.Write("sub/b.txt", "b");
  for (int i = 0; i < 4000; i++) big.Write("d" + std::to_string(i / 100) + "/f" + std::to_string(i), "");
  const std::string cache = data.Path("index.bin");
  auto index = NewIndex();
  auto scanner = NewScanner(index);
  auto indexer = NewIndexer(index, scanner, nullptr, "", cache);
  auto savedCount = [&] {
    auto loaded = NewIndex();
    Result<int64_t> n = LoadFromFile(*loaded, cache);
    return n.ok() ? *n : -1;
  };
  auto settle = [&] {
    for (int i = 0; i < 400 && (scanner->IsScanning() || !std::filesystem::exists(cache)); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the scan's task saves after it
  };

  indexer->StartRoot(small.str(), true, false);
  settle();
  const int64_t whole = savedCount();
  ASSERT_EQ(whole, 4);  // the root, a.txt, sub, sub/b.txt

  // Whether the save would come before or after the restore is a race; that
  // none comes at all is not.
  const auto written = std::filesystem::last_write_time(cache);
  for (int round = 0; round < 3; round++) {
    indexer->StartRoot(big.str(), true, false);
    indexer->StartRoot("", false, false);  // the default root: restored, overtaking the scan
    EXPECT_EQ(static_cast<int64_t>(index->Count()), whole);
    settle();
    EXPECT_EQ(savedCount(), whole) << "round " << round;
    EXPECT_EQ(std::filesystem::last_write_time(cache), written) << "round " << round;
  }
}

// A cache file holding entries with no absolute path (edited, or written by
// something else) restores only the others: the reconcile walks the root and
// would never drop them. A restore over a running index keeps the cached
// texts of the files it lists.
TEST(RootIndexing, ARestoreKeepsAbsolutePathsAndTheTextsOfItsFiles) {
  testing::TempDir data;
  const std::string cache = data.Path("index.bin");
  const std::string inside = data.Path("kept.txt");
  auto written = NewIndex();
  written->BatchAdd({NewFileRecord(inside, 1, 0, 0, false),
                     NewFileRecord("relative/evil.txt", 1, 0, 0, false),
                     NewFileRecord("bare", 1, 0, 0, false)});
  ASSERT_TRUE(SaveToFile(*written, cache).ok());
  auto index = NewIndex();
  const std::string unlisted = data.Path("unlisted.txt");
  ASSERT_TRUE(index->Content().StoreContent(inside, "kept words"));
  ASSERT_TRUE(index->Content().StoreContent(unlisted, "no file listed"));
  auto indexer = NewIndexer(index, nullptr, nullptr, "", cache);
  indexer->StartRoot("", false, false);
  EXPECT_TRUE(index->Contains(inside));
  EXPECT_FALSE(index->Contains("relative/evil.txt"));
  EXPECT_FALSE(index->Contains("bare"));
  EXPECT_EQ(index->Count(), 1u);
  EXPECT_TRUE(index->Content().HasCached(inside));
  EXPECT_FALSE(index->Content().HasCached(unlisted));
  for (const FileRecord* r : *index->GetSlice()) EXPECT_TRUE(r->HasContent()) << r->Path();
}

}  // namespace
}  // namespace velk
