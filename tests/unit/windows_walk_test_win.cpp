// The scan on a real Windows file system: order, skipped folders, sizes and
// times, names outside the ANSI code page, and links recorded but not entered.
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "engine/index.h"
#include "engine/scanner.h"
#include "platform/walk.h"
#include "platform/win32.h"
#include "support/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// Wraps a testing::TempDir and builds the test tree under it; each path is joined with backslashes
// and widened before the wide-API call, so names outside the ANSI code page reach the file system
// unchanged.
class WinTree {
 public:
  explicit WinTree(const std::string& name) : dir_(name) {}
  std::string str() const { return dir_.str(); }
  // Writes through the wide API, so that any name can be made.
  void Write(const std::string& rel, const std::string& content, int64_t mtime = 0) const {
    std::string full = str() + "\\" + rel;
    // Creates the missing parent folders first, so a call like Write("Sub\\keep.txt") also makes
    // Sub without a separate Mkdir.
    fs::create_directories(fs::path(win32::Widen(full)).parent_path());
    HANDLE h = CreateFileW(win32::Widen(full).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // ASSERT_NE in a void helper returns only from Write, not from the calling test, so the test
    // continues and later checks report the missing file.
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << full;
    DWORD n = 0;
    WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
    if (mtime != 0) {
      // Converts Unix seconds to FILETIME ticks of 100 ns counted from 1601 by adding the
      // Unix-epoch offset: 1500000000 becomes 15000000000000000 + 116444736000000000 =
      // 131444736000000000.
      uint64_t t = static_cast<uint64_t>(mtime) * 10000000ULL + 116444736000000000ULL;
      FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
      // Only the last-write time is set; an mtime of 0 keeps the time the write itself left.
      SetFileTime(h, nullptr, nullptr, &ft);
    }
    CloseHandle(h);
  }
  void Mkdir(const std::string& rel) const { dir_.Mkdir(rel); }
  // A folder link; false where the system makes none (Wine answers success
  // and makes nothing).
  bool Link(const std::string& target, const std::string& rel) const {
    std::wstring link = win32::Widen(str() + "\\" + rel);
    CreateSymbolicLinkW(link.c_str(), win32::Widen(str() + "\\" + target).c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    // Success is judged by whether the link path exists afterwards, not by the CreateSymbolicLinkW
    // result.
    return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

 private:
  testing::TempDir dir_;
};

// Scans into a fresh index and keys each record by its path; std::map keeps the keys byte-sorted,
// so the result does not depend on the order of the walk.
std::map<std::string, RecordRef> scan(const std::string& root) {
  auto index = NewIndex();
  auto scanner = NewScanner(index);
  Status st = scanner->ScanEx(root, true, false);
  EXPECT_TRUE(st.ok()) << st.Message();
  std::map<std::string, RecordRef> out;
  for (const FileRecord* r : *index->GetSlice()) out[r->Path()] = RecordRef(r);
  return out;
}

TEST(WindowsWalk, RecordsWhatTheWalkFinds) {
  WinTree t("Temp");  // an excluded name, but the root is never skipped
  t.Write("a.txt", "abc", 1500000000);
  t.Write("B.md", "hello");
  t.Write("Sub\\keep.txt", "k");
  t.Write("Sub\\temp", "a file named temp is kept");
  t.Write("Sub\\node_modules\\m.js", "x");
  t.Write("Sub\\$Recycle.Bin\\gone.txt", "x");
  t.Write("Sub2\\TEMP\\x", "x");
  t.Write("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt", "12");  // "été €.txt"
  t.Mkdir("empty");
  bool linked = t.Link("Sub", "link");

  std::map<std::string, RecordRef> got = scan(t.str());
  const std::string r = t.str();
  // Expected records: the contents of node_modules and $Recycle.Bin are skipped, Sub2 is recorded
  // but its TEMP folder is skipped regardless of case, and the file named temp stays. Byte order
  // puts "B.md" and "Sub" before "a.txt".
  std::vector<std::string> want = {r,
                                   r + "\\B.md",
                                   r + "\\Sub",
                                   r + "\\Sub\\keep.txt",
                                   r + "\\Sub\\temp",
                                   r + "\\Sub2",
                                   r + "\\a.txt",
                                   r + "\\empty",
                                   r + "\\\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt"};
  if (linked) want.push_back(r + "\\link");
  std::sort(want.begin(), want.end());
  std::vector<std::string> paths;
  for (auto& [p, rec] : got) paths.push_back(p);
  EXPECT_EQ(paths, want);

  // Stops here if either record is missing, because operator[] below would otherwise insert empty
  // entries.
  ASSERT_TRUE(got.count(r + "\\a.txt") && got.count(r + "\\Sub"));
  EXPECT_EQ(got[r + "\\a.txt"]->Size(), 3);
  EXPECT_EQ(got[r + "\\a.txt"]->ModifiedAt(), 1500000000);
  EXPECT_EQ(got[r + "\\a.txt"]->Ext(), "txt");
  EXPECT_TRUE(got[r + "\\Sub"]->IsDir());
  // Folders are recorded with size 0.
  EXPECT_EQ(got[r + "\\Sub"]->Size(), 0);
  EXPECT_FALSE(got[r + "\\Sub"]->IsNetwork());
  if (linked) {
    ASSERT_TRUE(got.count(r + "\\link"));
    EXPECT_FALSE(got[r + "\\link"]->IsDir()) << "a link is recorded as a non-folder and not entered";
  } else {
    std::printf("note: no folder links on this system; the link case was not exercised\n");
  }
}

// The folder check compares whole modification times: the fraction of the
// second is reported too.
TEST(WindowsWalk, ModificationTimeKeepsItsFraction) {
  WinTree t("Root");
  t.Write("f.txt", "x");
  HANDLE h = CreateFileW(win32::Widen(t.str() + "\\f.txt").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint64_t ticks = 1500000000ULL * 10000000ULL + 116444736000000000ULL + 2500000;  // and 0.25 s
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
  CloseHandle(h);
  fswalk::Info info;
  ASSERT_TRUE(fswalk::StatPath(t.str() + "\\f.txt", false, info).ok());
  EXPECT_EQ(info.mtime, 1500000000);
  // The extra 2500000 ticks of 100 ns each are 250000000 ns.
  EXPECT_EQ(info.mtimeNs, 250000000);
}

TEST(WindowsWalk, DriveRootAndFileRoot) {
  WinTree t("one");
  t.Write("only.txt", "12345");
  // A file given as the root yields exactly one record, the file itself.
  std::map<std::string, RecordRef> got = scan(t.str() + "\\only.txt");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->second->Size(), 5);
  // A missing root is the invalid-root error, with the cleaned path.
  auto scanner = NewScanner(NewIndex());
  // The forward slash and trailing separators are expected to be cleaned, so the message names the
  // path ending in "\\nope"; rfind at position 0 checks that the message starts with this prefix.
  Status st = scanner->ScanEx(t.str() + "/nope//", true, false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message().rfind("invalid root path " + t.str() + "\\nope: ", 0), 0u) << st.Message();
}

}  // namespace
}  // namespace velk
