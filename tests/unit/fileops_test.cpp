// File operations that must never replace or truncate what is already there.
// POSIX links, hard links and FIFOs; Windows: windows_fileops_test_win.cpp.
#ifndef _WIN32
#include "platform/fileops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/temp_dir.h"

namespace velk::fileops {
namespace {

namespace fs = std::filesystem;

class FileOps : public ::testing::Test {
 protected:
  std::string p(const std::string& rel) const { return dir_.Path(rel); }
  void write(const std::string& rel, const std::string& content) const { dir_.Write(rel, content); }
  std::string read(const std::string& rel) const { return dir_.Read(rel); }
  testing::TempDir dir_;
};

using RenameFn = Status (*)(const std::string&, const std::string&);

TEST_F(FileOps, RenameNoReplaceRefusesEveryTakenName) {
  // The same rules hold for the atomic way and for the compatible one.
  const std::pair<const char*, RenameFn> ways[] = {{"atomic", &RenameNoReplace},
                                                   {"compat", &RenameNoReplaceCompat}};
  for (const auto& [way, rename] : ways) {
    SCOPED_TRACE(way);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    write("f", "file");
    write("g", "other");
    write("d/x", "x");
    fs::create_directories(p("empty"));  // rename(2) alone would replace an empty folder
    write("full/y", "y");
    ASSERT_EQ(::link(p("f").c_str(), p("hard").c_str()), 0);  // the same file under another name
    // Another link spelt with other letter case: rename(2) between the two
    // would do nothing and report success.
    ASSERT_EQ(::link(p("f").c_str(), p("F").c_str()), 0);
    struct Case {
      const char* from;
      const char* to;
      bool taken;
    } cases[] = {{"f", "g", true},     {"d", "empty", true},     {"d", "full", true},
                 {"f", "empty", true}, {"empty", "f", true},     {"f", "hard", true},
                 {"f", "F", true},     {"d", "d/inside", false}, {"missing", "new", false}};
    for (const Case& c : cases) {
      Status st = rename(p(c.from), p(c.to));
      EXPECT_FALSE(st.ok()) << c.from << " -> " << c.to;
      EXPECT_EQ(st.Code() == StatusCode::kExists, c.taken)
          << c.from << " -> " << c.to << ": " << st.Message();
      // Replies quote the system's bare text; the errno stays with it.
      EXPECT_EQ(st.Message(), std::strerror(st.Errno())) << c.from << " -> " << c.to;
    }
    EXPECT_EQ(read("f"), "file");
    EXPECT_EQ(read("g"), "other");
    EXPECT_EQ(read("d/x"), "x");
    EXPECT_TRUE(fs::is_directory(p("empty")));
    EXPECT_FALSE(fs::exists(p("d/inside")));

    // Free names work for files, folders and links.
    fs::create_symlink(p("d"), p("link"));
    EXPECT_TRUE(rename(p("f"), p("f2")).ok());
    EXPECT_TRUE(rename(p("d"), p("d2")).ok());
    EXPECT_TRUE(rename(p("link"), p("link2")).ok());
    EXPECT_EQ(read("f2"), "file");
    EXPECT_EQ(read("d2/x"), "x");
    EXPECT_TRUE(fs::is_symlink(p("link2")));
    EXPECT_FALSE(fs::exists(p("f")));
    EXPECT_FALSE(fs::exists(p("d")));
  }
  // Renaming an entry onto its own name replaces nothing and succeeds.
  EXPECT_TRUE(RenameNoReplace(p("f2"), p("f2")).ok());
  EXPECT_TRUE(RenameNoReplace(p("d2"), p("d2/")).ok());
  EXPECT_EQ(read("f2"), "file");
}

TEST_F(FileOps, CopyNewFileNeverOpensATakenName) {
  std::string big(600 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 31) ^ (i >> 9));
  write("src.bin", big);
  write("empty", "");
  write("taken", "KEEP");
  fs::create_directories(p("folder"));
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);

  EXPECT_TRUE(CopyNewFile(p("src.bin"), p("copy.bin")).ok());
  EXPECT_EQ(read("copy.bin"), big);
  // A copy is never more open than its source (a private key stays private),
  // and carries no execute bit.
  const mode_t mask = ::umask(022);
  for (const mode_t mode : {0600, 0644, 0755, 0400}) {
    const std::string src = p("mode-" + std::to_string(mode)), dst = src + ".copy";
    write("mode-" + std::to_string(mode), "m");
    ASSERT_EQ(::chmod(src.c_str(), mode), 0);
    ASSERT_TRUE(CopyNewFile(src, dst).ok()) << mode;
    struct stat st {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode & 0644) << std::oct << mode;
  }
  ::umask(mask);
  EXPECT_TRUE(CopyNewFile(p("empty"), p("empty2")).ok());
  EXPECT_TRUE(fs::is_regular_file(p("empty2")));
  EXPECT_EQ(fs::file_size(p("empty2")), 0u);

  Status st = CopyNewFile(p("src.bin"), p("taken"));
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.Code(), StatusCode::kExists) << st.Message();
  EXPECT_EQ(st.Message(), "File exists");
  EXPECT_EQ(read("taken"), "KEEP");
  // Copying onto itself is a taken name, too, and leaves the source whole.
  EXPECT_FALSE(CopyNewFile(p("src.bin"), p("src.bin")).ok());
  EXPECT_EQ(read("src.bin"), big);

  // Folders, pipes and missing sources fail without leaving a file behind.
  struct Case {
    const char* src;
    StatusCode code;
  } sources[] = {{"folder", StatusCode::kIo},
                 {"fifo", StatusCode::kInvalidArgument},
                 {"missing", StatusCode::kNotFound}};
  for (const auto& [src, code] : sources) {
    st = CopyNewFile(p(src), p(std::string(src) + ".copy"));
    EXPECT_FALSE(st.ok()) << src;
    EXPECT_EQ(st.Code(), code) << src << ": " << st.Message();
    EXPECT_FALSE(fs::exists(p(std::string(src) + ".copy"))) << src;
  }
}

TEST_F(FileOps, RemoveAllRemovesTheLinkNotItsTarget) {
  write("target/keep.txt", "k");
  fs::create_directory_symlink(p("target"), p("link"));
  EXPECT_TRUE(RemoveAll(p("link")).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("link"))));
  EXPECT_EQ(read("target/keep.txt"), "k");
  EXPECT_TRUE(RemoveAll(p("target")).ok());
  EXPECT_FALSE(fs::exists(p("target")));
  EXPECT_TRUE(RemoveAll(p("never-was")).ok());
}

// A zero byte would cut the path short at it: every operation refuses the
// whole path as an invalid argument and leaves the entry before it alone.
TEST_F(FileOps, ZeroByteNamesNothing) {
  write("victim", "keep");
  const std::string bad = p("victim") + std::string(1, '\0') + ".bak";
  const Status refused[] = {RemoveAll(bad),
                            MakeDir(bad),
                            RenameNoReplace(bad, p("moved")),
                            RenameNoReplace(p("victim"), bad),
                            CopyNewFile(bad, p("copy")),
                            CopyNewFile(p("victim"), bad),
                            Lstat(bad).status()};
  for (const Status& s : refused) {
    EXPECT_EQ(s.Code(), StatusCode::kInvalidArgument) << s.Message();
    EXPECT_EQ(s.Errno(), EINVAL) << s.Message();
  }
  EXPECT_EQ(read("victim"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace velk::fileops
#endif  // _WIN32
