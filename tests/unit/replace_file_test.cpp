// Replacing a file whole: the new content or the old, never a mix, and no
// temporary file left behind whatever step fails.
#include "platform/replace_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/paths.h"

namespace velk::fileio {
namespace {

namespace fs = std::filesystem;

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("velk-replace-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string p(const std::string& rel) const { return (dir_ / rel).string(); }
  void write(const std::string& rel, const std::string& content) const {
    std::ofstream(dir_ / rel, std::ios::binary) << content;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(dir_ / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Every name in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

using Names = std::vector<std::string>;

// A temporary file that works until a chosen step, then fails there.
class FailingFile : public WritableFile {
 public:
  enum Step { kWrite, kSync, kClose };
  FailingFile(std::unique_ptr<WritableFile> real, Step failAt) : real_(std::move(real)), failAt_(failAt) {}
  Status Write(const char* data, size_t n) override {
    if (failAt_ == kWrite) {
      (void)real_->Write(data, n / 2);  // part of it reached the disk
      return Status::FromErrno(ENOSPC, "write");
    }
    return real_->Write(data, n);
  }
  Status Sync() override { return failAt_ == kSync ? Status::FromErrno(EIO, "sync") : real_->Sync(); }
  Status Close() override {
    Status s = real_->Close();
    return failAt_ == kClose ? Status::FromErrno(EIO, "close") : s;
  }

 private:
  std::unique_ptr<WritableFile> real_;
  Step failAt_;
};

ReplaceOptions failingAt(FailingFile::Step step) {
  ReplaceOptions o;
  o.createTemp = [step](const std::string& path, int mode) -> Result<std::unique_ptr<WritableFile>> {
    auto real = CreateNew(path, mode);
    if (!real.ok()) return real.status();
    return std::unique_ptr<WritableFile>(new FailingFile(std::move(*real), step));
  };
  return o;
}

ReplaceOptions renameFailing(bool keepTemp) {
  ReplaceOptions o;
  o.rename = [](const std::string&, const std::string&) { return Status::FromErrno(EXDEV, "rename"); };
  o.keepTempOnFailedRename = keepTemp;
  return o;
}

TEST_F(ReplaceFile, ContentIsReplacedWhole) {
  // Longer before than after: a write in place would leave the old tail.
  write("settings.json", std::string(5000, 'o'));
  ASSERT_TRUE(ReplaceFileContents(p("settings.json"), "new").ok());
  EXPECT_EQ(read("settings.json"), "new");
  // A file that was not there yet, and an empty content.
  ASSERT_TRUE(ReplaceFileContents(p("fresh.bin"), std::string("a\0b", 3)).ok());
  EXPECT_EQ(read("fresh.bin"), std::string("a\0b", 3));
  ASSERT_TRUE(ReplaceFileContents(p("settings.json"), "").ok());
  EXPECT_EQ(read("settings.json"), "");
  EXPECT_EQ(names(), (Names{"fresh.bin", "settings.json"})) << "no temporary file stays";

  // A fixed temporary name: the leftover of an interrupted write is emptied
  // and reused.
  write("index.bin.tmp", std::string(9000, 'x'));
  ReplaceOptions fixed;
  fixed.tempPath = p("index.bin.tmp");
  ASSERT_TRUE(ReplaceFileContents(p("index.bin"), "records", fixed).ok());
  EXPECT_EQ(read("index.bin"), "records");
  EXPECT_FALSE(fs::exists(p("index.bin.tmp")));
}

TEST_F(ReplaceFile, WritersInterleavedEachReplaceWhole) {
  // Two saves of one file at once never share a temporary file: the last
  // commit wins, whole.
  write("f", "old");
  auto a = ReplacingFile::Create(p("f"));
  auto b = ReplacingFile::Create(p("f"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->TempPath(), (*b)->TempPath());
  ASSERT_TRUE((*a)->Write("first writer", 12).ok());
  ASSERT_TRUE((*b)->Write("second", 6).ok());
  ASSERT_TRUE((*b)->Commit().ok());
  EXPECT_EQ(read("f"), "second");
  ASSERT_TRUE((*a)->Commit().ok());
  EXPECT_EQ(read("f"), "first writer");
  EXPECT_EQ(names(), (Names{"f"}));
}

TEST_F(ReplaceFile, FailuresLeaveTheOldFileAndNoTemporary) {
  struct Case {
    const char* what;
    ReplaceOptions options;
    std::function<void()> setup;
    const char* target;
    int wantErrno;
    Names wantNames;
  };
  ReplaceOptions fixedNameExact;
  fixedNameExact.tempPath = p("f.tmp");
  fixedNameExact.exactMode = true;
  Case cases[] = {
      {"write fails", failingAt(FailingFile::kWrite), nullptr, "f", ENOSPC, {"f"}},
      {"sync fails", failingAt(FailingFile::kSync), nullptr, "f", EIO, {"f"}},
      {"close fails", failingAt(FailingFile::kClose), nullptr, "f", EIO, {"f"}},
      {"rename fails", renameFailing(false), nullptr, "f", EXDEV, {"f"}},
      {"rename onto a folder", {}, [&] { fs::create_directories(p("dir/x")); }, "dir", EISDIR, {"dir", "f"}},
      {"folder missing", {}, nullptr, "missing/f", ENOENT, {"f"}},
      {"exact mode with a fixed name", fixedNameExact, nullptr, "f", 0, {"f"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write("f", "old content");
    if (c.setup) c.setup();
    Status s = ReplaceFileContents(p(c.target), std::string(100000, 'n'), c.options);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.Errno(), c.wantErrno) << s.Message();
    EXPECT_EQ(read("f"), "old content");
    EXPECT_EQ(names(), c.wantNames);
  }
#ifndef _WIN32
  // The errno of a real failure is kept beside its kind.
  Status s = ReplaceFileContents(p("missing/f"), "x");
  EXPECT_EQ(s.Code(), StatusCode::kNotFound) << s.Message();
#endif

  // Asked to, a failed rename leaves the temporary file for a later look.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  write("f", "old content");
  ReplaceOptions keep = renameFailing(true);
  keep.tempPath = p("f.tmp");
  EXPECT_EQ(ReplaceFileContents(p("f"), "new", keep).Errno(), EXDEV);
  EXPECT_EQ(read("f"), "old content");
  EXPECT_EQ(read("f.tmp"), "new");
}

TEST_F(ReplaceFile, AbandonedReplacementTouchesNothing) {
  write("f", "old");
  {
    auto file = ReplacingFile::Create(p("f"));
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->Write("half", 4).ok());
    EXPECT_TRUE(fs::exists((*file)->TempPath()));
  }
  EXPECT_EQ(read("f"), "old");
  EXPECT_EQ(names(), (Names{"f"}));
}

TEST_F(ReplaceFile, FolderIsSyncedAfterTheRename) {
  // The rename lasts only once the folder holding it is synced: that comes
  // after the rename, on the file's own folder, and its failure cannot undo
  // a rename that happened.
  fs::create_directories(p("sub"));
  std::vector<std::string> synced;
  std::string contentWhenSynced;
  ReplaceOptions o;
  o.syncDir = [&](const std::string& dir) {
    synced.push_back(dir);
    contentWhenSynced = read("sub/f");
    return Status::FromErrno(EIO, "sync " + dir);
  };
  ASSERT_TRUE(ReplaceFileContents(p("sub/f"), "new", o).ok());
  EXPECT_EQ(synced, std::vector<std::string>{path::Dir(p("sub/f"))});
  EXPECT_EQ(contentWhenSynced, "new");

  // The real one: a folder syncs; a missing one says so.
  EXPECT_TRUE(SyncDir(p("sub")).ok());
#ifndef _WIN32  // Windows cannot sync a folder: the rename is written through
  EXPECT_EQ(SyncDir(p("none")).Code(), StatusCode::kNotFound);
#endif
}

#ifndef _WIN32
TEST_F(ReplaceFile, ModeLessTheUmaskOrExact) {
  const mode_t old = ::umask(0277);
  ReplaceOptions plain;
  plain.mode = 0644;
  ReplaceOptions exact;
  exact.mode = 0600;
  exact.exactMode = true;
  Status a = ReplaceFileContents(p("plain"), "x", plain);
  Status b = ReplaceFileContents(p("secret"), "x", exact);
  ::umask(old);
  ASSERT_TRUE(a.ok() && b.ok()) << a.Message() << b.Message();
  EXPECT_EQ(fs::status(p("plain")).permissions(), fs::perms::owner_read);
  EXPECT_EQ(fs::status(p("secret")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A file the user set up by hand is changed as a write in place would
// change it: through its link, with its own permissions, or not at all.
TEST_F(ReplaceFile, KeepExistingWritesThroughTheLinkAndKeepsTheMode) {
  ReplaceOptions keep;
  keep.mode = 0644;
  keep.keepExisting = true;
  fs::create_directories(dir_ / "dotfiles");
  write("dotfiles/settings", "old");
  fs::permissions(p("dotfiles/settings"), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("dotfiles/settings", p("settings"));
  Status s = ReplaceFileContents(p("settings"), "new", keep);
  ASSERT_TRUE(s.ok()) << s.Message();
  EXPECT_TRUE(fs::is_symlink(p("settings")));
  EXPECT_EQ(read("dotfiles/settings"), "new");
  EXPECT_EQ(fs::status(p("dotfiles/settings")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names(), (Names{"dotfiles", "settings"}));
  // A link to a file not made yet: the file is made there.
  fs::create_symlink("dotfiles/later", p("later"));
  s = ReplaceFileContents(p("later"), "made", keep);
  ASSERT_TRUE(s.ok()) << s.Message();
  EXPECT_TRUE(fs::is_symlink(p("later")));
  EXPECT_EQ(read("dotfiles/later"), "made");

  // A new file gets the mode asked for, less the umask.
  const mode_t old = ::umask(022);
  s = ReplaceFileContents(p("fresh"), "x", keep);
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.Message();
  EXPECT_EQ(fs::status(p("fresh")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A file that may not be written stays, whole (root may write anything).
  if (::geteuid() == 0) return;
  write("locked", "keep");
  fs::permissions(p("locked"), fs::perms::owner_read);
  s = ReplaceFileContents(p("locked"), "lost", keep);
  EXPECT_EQ(s.Errno(), EACCES) << s.Message();
  EXPECT_EQ(read("locked"), "keep");
}

// Two holders of one folder's lock take turns, even within one process
// (each lock is its own open of the folder).
TEST_F(ReplaceFile, FolderLockMakesTheNextHolderWait) {
  std::atomic<bool> released{false};
  bool secondHeld = false, sawReleased = false;
  std::thread second;
  {
    FolderLock first(dir_.string());
    ASSERT_TRUE(first.Held());
    second = std::thread([&] {
      FolderLock again(dir_.string());
      secondHeld = again.Held();
      sawReleased = released.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room to get in wrongly
    released = true;
  }
  second.join();
  EXPECT_TRUE(secondHeld);
  EXPECT_TRUE(sawReleased) << "the second holder got in while the first held the lock";
}

TEST_F(ReplaceFile, PlantedLinkAtAFreshNameIsNeverFollowed) {
  write("victim", "keep");
  fs::create_symlink(p("victim"), p("link"));
  Result<std::unique_ptr<WritableFile>> created = CreateNew(p("link"), 0600);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.status().Code(), StatusCode::kExists);
  EXPECT_EQ(read("victim"), "keep");
}
#endif

}  // namespace
}  // namespace velk::fileio
