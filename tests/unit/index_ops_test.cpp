// The index bookkeeping that deletes and renames rely on (POSIX paths).
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/index.h"

namespace velk {
namespace {

std::vector<std::string> paths(Index& idx) {
  std::vector<std::string> out;
  for (const RecordRef& r : *idx.GetSlice()) out.push_back(r->Path());
  std::sort(out.begin(), out.end());
  return out;
}

std::shared_ptr<Index> indexOf(const std::vector<std::pair<std::string, bool>>& entries) {
  auto idx = NewIndex();
  RecordList batch;
  for (const auto& [p, isDir] : entries) batch.push_back(NewFileRecord(p, 1, 2, 3, isDir));
  idx->BatchAdd(batch);
  return idx;
}

// POSIX-flavour paths; the Windows flavour is in windows_paths_test_win.cpp.
#ifndef _WIN32
TEST(IndexBookkeeping, RemoveIsExactRemovePrefixIgnoresCase) {
  auto idx = indexOf({{"/data/foo", true},
                      {"/data/FOO/a.txt", false},
                      {"/data/foo/sub/b", false},
                      {"/data/foobar.txt", false},
                      {"/data/food/x", false}});
  idx->MarkSaved();
  idx->Remove("/data/Foo");  // no such key: nothing goes, the flags are still set
  EXPECT_EQ(idx->Count(), 5u);
  EXPECT_TRUE(idx->IsDiskDirty());
  idx->RemovePrefix("/data/Foo/");
  EXPECT_EQ(paths(*idx), (std::vector<std::string>{"/data/foobar.txt", "/data/food/x"}));
}

TEST(IndexBookkeeping, RenameMovesAFolderAndWhatIsBeneath) {
  auto idx = indexOf({{"/r/a", true}, {"/r/a/x/y.txt", false}, {"/r/ab/c", false}, {"/r/A/z.txt", false}});
  Snapshot before = idx->GetSlice();
  idx->Rename("/r/a", "/r/b", true);
  EXPECT_EQ(paths(*idx), (std::vector<std::string>{"/r/A/z.txt", "/r/ab/c", "/r/b", "/r/b/x/y.txt"}));
  EXPECT_EQ(before->size(), 4u);  // an older snapshot stays as it was
  for (const RecordRef& r : *idx->GetSlice()) {
    if (r->Path() == "/r/b/x/y.txt") {
      EXPECT_EQ(r->Name(), "y.txt");
      EXPECT_EQ(r->Ext(), "txt");
      EXPECT_EQ(r->Size(), 1);
      EXPECT_FALSE(r->IsDir());
    }
  }
  // A file rename moves one entry only.
  idx->Rename("/r/ab/c", "/r/ab/C.MD", false);
  EXPECT_EQ(paths(*idx), (std::vector<std::string>{"/r/A/z.txt", "/r/ab/C.MD", "/r/b", "/r/b/x/y.txt"}));
}

#endif

}  // namespace
}  // namespace velk
