// File operations on a real Windows file system: nothing is ever replaced,
// a change of letter case is a plain rename, and removal of what is missing
// succeeds.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/fileops.h"
#include "support/temp_dir.h"

namespace velk::fileops {
namespace {

namespace fs = std::filesystem;

class WinFileOps : public ::testing::Test {
 protected:
  std::string p(const std::string& rel) const { return dir_.Path(rel); }
  void write(const std::string& rel, const std::string& content) const { dir_.Write(rel, content); }
  std::string read(const std::string& rel) const { return dir_.Read(rel); }
  testing::TempDir dir_;
};

TEST_F(WinFileOps, RenameNeverReplaces) {
  write("a.txt", "A");
  write("b.txt", "B");
  fs::create_directories(p("d"));
  fs::create_directories(p("empty"));
  struct Case {
    const char* from;
    const char* to;
  } taken[] = {{"a.txt", "b.txt"}, {"a.txt", "B.TXT"}, {"d", "empty"}, {"d", "a.txt"}, {"a.txt", "d"}};
  for (const Case& c : taken) {
    Status st = RenameNoReplace(p(c.from), p(c.to));
    EXPECT_FALSE(st.ok()) << c.from << " -> " << c.to;
    EXPECT_EQ(st.Code(), StatusCode::kExists) << c.from << " -> " << c.to << ": " << st.Message();
    EXPECT_EQ(st.Errno(), EEXIST) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(read("b.txt"), "B");
  EXPECT_TRUE(fs::is_directory(p("empty")));

  // Another letter case of the same name is a plain rename.
  ASSERT_TRUE(RenameNoReplace(p("a.txt"), p("A.TXT")).ok());
  // (Wine keeps the old spelling on a case-sensitive disk; Windows takes the
  // new one. Either way the file is there and nothing was replaced.)
  EXPECT_TRUE(fs::exists(p("A.TXT")));
  EXPECT_EQ(read("A.TXT"), "A");
  EXPECT_TRUE(RenameNoReplace(p("d"), p("moved")).ok());
  EXPECT_TRUE(fs::is_directory(p("moved")));
  EXPECT_TRUE(SameEntry(p("moved"), p("MOVED")));
  EXPECT_FALSE(SameEntry(p("moved"), p("empty")));
}

TEST_F(WinFileOps, CopyRemoveAndMakeDir) {
  write("src.bin", std::string(300000, 'x'));
  write("taken", "keep");
  ASSERT_TRUE(CopyNewFile(p("src.bin"), p("copy.bin")).ok());
  EXPECT_EQ(fs::file_size(p("copy.bin")), 300000u);
  Status copied = CopyNewFile(p("src.bin"), p("taken"));
  EXPECT_FALSE(copied.ok());
  EXPECT_EQ(copied.Code(), StatusCode::kExists) << copied.Message();
  EXPECT_EQ(read("taken"), "keep");
  fs::create_directories(p("folder"));
  EXPECT_NE(CopyNewFile(p("folder"), p("folder.copy")).Code(), StatusCode::kExists);
  EXPECT_FALSE(fs::exists(p("folder.copy")));

  ASSERT_TRUE(MakeDir(p("new")).ok());
  EXPECT_EQ(MakeDir(p("new")).Code(), StatusCode::kExists) << "already there";
  EXPECT_FALSE(MakeDir(p("no\\parent")).ok());
  write("new\\inner.txt", "i");
  fs::permissions(p("new\\inner.txt"), fs::perms::owner_read);  // read-only
  EXPECT_TRUE(RemoveAll(p("new")).ok());
  EXPECT_FALSE(fs::exists(p("new")));
  EXPECT_TRUE(RemoveAll(p("never-there")).ok()) << "missing counts as removed";

  Result<EntryInfo> info = Lstat(p("src.bin"));
  ASSERT_TRUE(info.ok()) << info.status().Message();
  EXPECT_EQ(info->size, 300000);
  EXPECT_FALSE(info->isDir);
  EXPECT_EQ(Lstat(p("never-there")).status().Code(), StatusCode::kNotFound);
}

// A zero byte would cut the path short at it: every operation refuses the
// whole path and leaves the entry before the zero byte alone.
TEST_F(WinFileOps, ZeroByteNamesNothing) {
  write("victim", "keep");
  const std::string bad = p("victim") + std::string(1, '\0') + ".bak";
  const Status refused[] = {RemoveAll(bad), MakeDir(p("new") + std::string(1, '\0') + "x"),
                            RenameNoReplace(bad, p("moved")), CopyNewFile(bad, p("copy")),
                            Lstat(bad).status()};
  for (const Status& s : refused) EXPECT_EQ(s.Code(), StatusCode::kInvalidArgument) << s.Message();
  EXPECT_FALSE(SameEntry(bad, p("victim")));
  EXPECT_EQ(read("victim"), "keep");
  EXPECT_FALSE(fs::exists(dir_.At("new")));
  EXPECT_FALSE(fs::exists(dir_.At("moved")));
  EXPECT_FALSE(fs::exists(dir_.At("copy")));
}

}  // namespace
}  // namespace velk::fileops
