// The index bookkeeping that deletes and renames rely on (POSIX paths).
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/index.h"

namespace velk {
namespace {

std::vector<std::string> paths(Index& idx) {
  std::vector<std::string> out;
  for (const FileRecord* r : *idx.GetSlice()) out.push_back(r->Path());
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
TEST(IndexBookkeeping, RemoveAndRemovePrefixCompareExactBytes) {
  // The five paths differ from "/data/foo" only in letter case or in what follows it, so each
  // removal shows exactly which bytes are compared.
  auto idx = indexOf({{"/data/foo", true},
                      {"/data/FOO/a.txt", false},
                      {"/data/foo/sub/b", false},
                      {"/data/foobar.txt", false},
                      {"/data/food/x", false}});
  // The dirty flag is cleared first, so the check below shows that Remove sets it again even
  // though no key matched.
  idx->MarkSaved();
  idx->Remove("/data/Foo");  // no such key: nothing goes, the flags are still set
  EXPECT_EQ(idx->Count(), 5u);
  EXPECT_TRUE(idx->IsDiskDirty());
  // The trailing separator keeps "/data/foobar.txt" and "/data/food/x", yet the folder entry
  // "/data/foo" itself goes too, as the expected list shows.
  idx->RemovePrefix("/data/foo/");
  EXPECT_EQ(paths(*idx), (std::vector<std::string>{"/data/FOO/a.txt", "/data/foobar.txt", "/data/food/x"}))
      << "a case-variant sibling is another folder on a case-sensitive file system";
}

// Deletes and renames of one folder among case-variant siblings: only the
// named folder and what lies beneath it change, with its cached texts.
TEST(IndexBookkeeping, CaseVariantSiblingsSurviveRemoveAndRename) {
  // "/R/Cases" and "/R/CASE.txt" share leading bytes with "/R/Case", so every case also checks
  // that matches stop at a name boundary; "/" comes last, and removing it must still empty the
  // index.
  const std::vector<std::pair<std::string, bool>> tree = {{"/R", true},
                                                          {"/R/Case", true},
                                                          {"/R/Case/up.txt", false},
                                                          {"/R/case", true},
                                                          {"/R/case/lower.txt", false},
                                                          {"/R/CASE.txt", false},
                                                          {"/R/Cases/x.txt", false},
                                                          {"/", true}};
  // Each case either renames target to "to" as a folder or removes target as a prefix, then lists
  // the paths that must remain, sorted as paths() returns them.
  struct Case {
    const char* name;
    bool rename;  // else a prefix removal
    const char* target;
    const char* to;
    std::vector<std::string> want;
  } cases[] = {
      {"remove folder",
       false,
       "/R/Case",
       "",
       {"/", "/R", "/R/CASE.txt", "/R/Cases/x.txt", "/R/case", "/R/case/lower.txt"}},
      {"remove lower",
       false,
       "/R/case",
       "",
       {"/", "/R", "/R/CASE.txt", "/R/Case", "/R/Case/up.txt", "/R/Cases/x.txt"}},
      {"remove trailing sep",
       false,
       "/R/Case/",
       "",
       {"/", "/R", "/R/CASE.txt", "/R/Cases/x.txt", "/R/case", "/R/case/lower.txt"}},
      {"remove other case",
       false,
       "/r/case",
       "",
       {"/", "/R", "/R/CASE.txt", "/R/Case", "/R/Case/up.txt", "/R/Cases/x.txt", "/R/case",
        "/R/case/lower.txt"}},
      {"remove root", false, "/", "", {}},
      {"rename folder",
       true,
       "/R/Case",
       "/R/Moved",
       {"/", "/R", "/R/CASE.txt", "/R/Cases/x.txt", "/R/Moved", "/R/Moved/up.txt", "/R/case",
        "/R/case/lower.txt"}},
      {"rename lower",
       true,
       "/R/case",
       "/R/other",
       {"/", "/R", "/R/CASE.txt", "/R/Case", "/R/Case/up.txt", "/R/Cases/x.txt", "/R/other",
        "/R/other/lower.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh index from the same tree for each case keeps one case's changes out of the next.
    auto idx = indexOf(tree);
    // Only files get a text, keyed by their path, so the checks below show whether texts follow a
    // rename and go with a removal.
    for (const auto& [p, isDir] : tree)
      if (!isDir) idx->Content().StoreContent(p, "text of " + p);
    if (c.rename) {
      idx->Rename(c.target, c.to, true);
    } else {
      idx->RemovePrefix(c.target);
    }
    std::vector<std::string> want = c.want;
    EXPECT_EQ(paths(*idx), want);
    // Every file left has its text, under its own path; nothing else is cached.
    size_t files = 0;
    // In this tree only files end in ".txt", so counting them gives the number of texts that must
    // remain; "rename folder" keeps four, one of them under "/R/Moved/up.txt".
    for (const std::string& p : want) {
      if (p.size() < 4 || p.substr(p.size() - 4) != ".txt") continue;
      files++;
      EXPECT_TRUE(idx->Content().HasCached(p)) << p;
    }
    // An equal count shows that no removed file kept its text and no renamed file left one under
    // its old path.
    EXPECT_EQ(idx->Content().Count(), files) << "no orphaned texts";
  }
}

// A batch of live changes: removals under folders (but not of the entries
// the batch brings back), entries added, a folder listed one level.
TEST(IndexBookkeeping, ApplyChangesRemovesAddsAndRelists) {
  auto idx = indexOf({{"/r", true},
                      {"/r/a", true},
                      {"/r/a/old.txt", false},
                      {"/r/a/keep.txt", false},
                      {"/r/b", true},
                      {"/r/b/gone", true},
                      {"/r/b/gone/deep.txt", false},
                      {"/r/b/stay.txt", false},
                      {"/r/c.txt", false}});
  // One text belongs to a file the batch does not bring back, the other to a file under a
  // subfolder missing from the relisted folder.
  idx->Content().StoreContent("/r/a/old.txt", "x");
  idx->Content().StoreContent("/r/b/gone/deep.txt", "y");
  idx->MarkSaved();
  const uint64_t before = idx->Generation();
  // By the expectations, "/r/a" loses old.txt and takes keep.txt and new.txt from the batch, while
  // "/r/b" loses "gone" and everything beneath it but keeps stay.txt; "/r/c.txt" lies outside both
  // folders and stays.
  idx->ApplyChanges({"/r/a"},
                    {NewFileRecord("/r/a", 0, 1, 1, true), NewFileRecord("/r/a/keep.txt", 5, 1, 1, false),
                     NewFileRecord("/r/a/new.txt", 1, 1, 1, false), NewFileRecord("/r/b", 0, 1, 1, true),
                     NewFileRecord("/r/b/stay.txt", 1, 1, 1, false)},
                    {"/r/b"});
  EXPECT_EQ(paths(*idx), (std::vector<std::string>{"/r", "/r/a", "/r/a/keep.txt", "/r/a/new.txt", "/r/b",
                                                   "/r/b/stay.txt", "/r/c.txt"}));
  EXPECT_FALSE(idx->Content().HasCached("/r/a/old.txt"));
  EXPECT_FALSE(idx->Content().HasCached("/r/b/gone/deep.txt"));
  EXPECT_TRUE(idx->IsDiskDirty());
  EXPECT_GT(idx->Generation(), before);
  for (const FileRecord* r : *idx->GetSlice()) {
    if (r->Path() == "/r/a/keep.txt") {
      // Size 5 comes from the batch, so the record that remains is the new one and not the
      // original.
      EXPECT_EQ(r->Size(), 5);
    }
  }
}

TEST(IndexBookkeeping, RenameMovesAFolderAndWhatIsBeneath) {
  // "/r/ab/c" shares leading bytes with "/r/a", and "/r/A/z.txt" differs only in case, so neither
  // may move with the rename.
  auto idx = indexOf({{"/r/a", true}, {"/r/a/x/y.txt", false}, {"/r/ab/c", false}, {"/r/A/z.txt", false}});
  Snapshot before = idx->GetSlice();
  idx->Rename("/r/a", "/r/b", true);
  EXPECT_EQ(paths(*idx), (std::vector<std::string>{"/r/A/z.txt", "/r/ab/c", "/r/b", "/r/b/x/y.txt"}));
  // The snapshot taken before the rename still lists four entries.
  EXPECT_EQ(before->size(), 4u);  // an older snapshot stays as it was
  for (const FileRecord* r : *idx->GetSlice()) {
    if (r->Path() == "/r/b/x/y.txt") {
      EXPECT_EQ(r->Name(), "y.txt");
      EXPECT_EQ(r->Ext(), "txt");
      // The size of 1 comes from indexOf, which shows the record keeps its numbers when it moves.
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
