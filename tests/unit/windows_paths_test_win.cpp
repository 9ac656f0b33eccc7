// The native Windows flavour for real: records and the index on drive and
// UNC paths, the data folder under APPDATA, and the UTF-8/UTF-16 and
// command-line conversions at the Win32 boundary.
#include <windows.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <algorithm>

#include "engine/index.h"
#include "engine/record.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/win32.h"

namespace velk {
namespace {

// Each case gives a raw path and the fields the record must derive from it; the numeric arguments
// stay the same for every case, so only the path and the directory flag vary.
TEST(WindowsRecord, Derivation) {
  struct Case {
    const char* in;
    bool isDir;
    const char* path;
    const char* name;
    const char* ext;
    const char* nameLower;
    const char* pathLower;
    bool network;
  } cases[] = {
      {"C:\\", true, "C:\\", "C:\\", "", "c:\\", "c:\\", false},
      {"c:/Temp//Report.PDF", false, "c:\\Temp\\Report.PDF", "Report.PDF", "pdf", "report.pdf",
       "c:\\temp\\report.pdf", false},
      {"C:\\home\\.gitignore", false, "C:\\home\\.gitignore", ".gitignore", "gitignore", ".gitignore",
       "c:\\home\\.gitignore", false},
      {"C:\\src\\Makefile", false, "C:\\src\\Makefile", "Makefile", "", "makefile", "c:\\src\\makefile",
       false},
      {"C:\\x\\notes.", false, "C:\\x\\notes.", "notes.", "", "notes.", "c:\\x\\notes.", false},
      {"C:\\x\\my.dir", true, "C:\\x\\my.dir", "my.dir", "", "my.dir", "c:\\x\\my.dir", false},
      {"D:/a/./b/../Z\xC3\x84.TXT", false, "D:\\a\\Z\xC3\x84.TXT", "Z\xC3\x84.TXT", "txt", "z\xC3\xA4.txt",
       "d:\\a\\z\xC3\xA4.txt", false},
      {"\\\\server\\share\\x.txt", false, "\\\\server\\share\\x.txt", "x.txt", "txt", "x.txt",
       "\\\\server\\share\\x.txt", true},
      {"//server/share/x.txt", false, "\\\\server\\share\\x.txt", "x.txt", "txt", "x.txt",
       "\\\\server\\share\\x.txt", true},
      {"\\\\Server\\Share", true, "\\\\Server\\Share", "Share", "", "share", "\\\\server\\share", true},
  };
  for (const Case& c : cases) {
    RecordRef r = NewFileRecord(c.in, 5, 10, 20, c.isDir);
    // The path is normalised: forward slashes become backslashes, doubled separators collapse, and
    // "." and ".." resolve, so "D:/a/./b/../" becomes "D:\a\", while the letter case of drive and
    // names is kept.
    EXPECT_EQ(r->Path(), c.path) << c.in;
    EXPECT_EQ(r->Name(), c.name) << c.in;
    // The extension is lowercased ("PDF" gives "pdf"); a leading dot counts as one (".gitignore"
    // gives "gitignore"), but a trailing dot or a directory gives an empty one.
    EXPECT_EQ(r->Ext(), c.ext) << c.in;
    // Lowercasing reaches non-ASCII letters too, as the changed bytes in the expected name show.
    EXPECT_EQ(r->NameLower(), c.nameLower) << c.in;
    EXPECT_EQ(r->PathLower(), c.pathLower) << c.in;
    EXPECT_TRUE(r->PathEquals(c.path)) << c.in;
    // The stored hash must equal the hash of the normalised path, not of the input, so
    // "c:/Temp//Report.PDF" and "c:\Temp\Report.PDF" land on one hash.
    EXPECT_EQ(r->Hash(), FileRecord::PathHash(c.path)) << c.in;
    // A UNC path counts as network in either slash form.
    EXPECT_EQ(r->IsNetwork(), c.network) << c.in;
  }
}

// Sorted so the checks do not depend on the order in which the snapshot yields records.
std::vector<std::string> paths(const Snapshot& s) {
  std::vector<std::string> out;
  for (const FileRecord* r : *s) out.push_back(r->Path());
  std::sort(out.begin(), out.end());
  return out;
}
RecordRef file(const std::string& p) { return NewFileRecord(p, 1, 0, 0, false); }
RecordRef dir(const std::string& p) { return NewFileRecord(p, 0, 0, 0, true); }

// Remove needs the exact case, so "C:\Foo" removes nothing. RemovePrefix ignores case and slash
// direction and drops the folder "C:\foo" and everything under it. Because the prefix ends in a
// separator, "C:\foobar.txt" and "C:\food\x" stay.
TEST(WindowsIndex, RemoveExactRemovePrefixIgnoringCase) {
  Index idx(NewContentManager());
  idx.BatchAdd({dir("C:\\foo"), file("C:\\FOO\\a.txt"), file("C:\\foo\\sub\\b"), file("C:\\foobar.txt"),
                file("C:\\food\\x")});
  idx.Remove("C:\\Foo");
  EXPECT_EQ(idx.Count(), 5u) << "Remove compares exactly";
  idx.RemovePrefix("C:/Foo/");
  EXPECT_EQ(paths(idx.GetSlice()), (std::vector<std::string>{"C:\\foobar.txt", "C:\\food\\x"}));
}

// Windows names one folder whatever the case: "C:\\A" is "C:\\a", so its
// entries move with it; "C:\\ab" is another folder.
TEST(WindowsIndex, RenameMovesFolderContentsIgnoringCase) {
  Index idx(NewContentManager());
  idx.BatchAdd(
      {dir("C:\\a"), dir("C:\\a\\x"), file("C:\\a\\x\\y.txt"), file("C:\\ab\\c"), file("C:\\A\\z.txt")});
  // The entries spelt "C:\a" and "C:\A" both move under "C:\b" ("C:\A\z.txt" becomes
  // "C:\b\z.txt"), while "C:\ab\c" only shares the letters and stays.
  idx.Rename("C:\\a", "C:\\b", true);
  EXPECT_EQ(paths(idx.GetSlice()),
            (std::vector<std::string>{"C:\\ab\\c", "C:\\b", "C:\\b\\x", "C:\\b\\x\\y.txt", "C:\\b\\z.txt"}));
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Remembers the old value so the destructor can put it back; an empty value deletes the
  // variable, since a null value pointer removes it.
  ScopedEnv(const char* name, const std::string& value) : name_(win32::Widen(name)) {
    had_ = !win32::GetEnv(name).empty();
    old_ = win32::Widen(win32::GetEnv(name));
    SetEnvironmentVariableW(name_.c_str(), value.empty() ? nullptr : win32::Widen(value).c_str());
  }
  // A variable that was absent before is deleted again rather than left set to an empty string.
  ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }

 private:
  std::wstring name_, old_;
  bool had_;
};

TEST(WindowsEnv, DataFolderAndHome) {
  // The non-ASCII user name makes sure the values travel through the wide Win32 calls unchanged.
  const std::string user = "C:\\Users\\J\xC3\xB6rg";  // not in every ANSI code page
  ScopedEnv profile("USERPROFILE", user);
  {
    ScopedEnv appData("APPDATA", user + "\\AppData\\Roaming");
    EXPECT_EQ(env::DataFilePath("index.bin"), user + "\\AppData\\Roaming\\VelkSearch\\index.bin");
    EXPECT_EQ(env::HomeDir(), user);
    EXPECT_EQ(env::ExpandHome("~\\Documents"), user + "\\Documents");
    // Forward slashes after "~" become backslashes, and the trailing separator is dropped.
    EXPECT_EQ(env::ExpandHome("~/Documents/"), user + "\\Documents");
  }
  {
    // With APPDATA removed, the data folder falls back to ".velksearch" under USERPROFILE.
    ScopedEnv appData("APPDATA", "");
    EXPECT_EQ(env::DataFilePath("settings.json"), user + "\\.velksearch\\settings.json");
  }
  EXPECT_STREQ(path::DefaultRoot(), "C:\\");
}

TEST(Win32Text, WidenAndNarrow) {
  // The samples cover UTF-8 sequences of one to four bytes, and each must survive the round trip.
  const std::string samples[] = {"", "plain", "J\xC3\xB6rg", "\xE2\x82\xAC 5", "\xF0\x9F\x92\xBE disk"};
  for (const std::string& s : samples) EXPECT_EQ(win32::Narrow(win32::Widen(s)), s) << s;
  // A four-byte UTF-8 character needs a surrogate pair, so it becomes two UTF-16 units.
  EXPECT_EQ(win32::Widen("\xF0\x9F\x92\xBE"), std::wstring(L"\xD83D\xDCBE"));
  EXPECT_EQ(win32::Narrow(win32::Widen("a\xFF"
                                       "b")),
            "a\xEF\xBF\xBD"
            "b")
      << "invalid byte becomes U+FFFD";
  EXPECT_EQ(win32::Narrow(std::wstring(L"x\xD800y")), "x\xEF\xBF\xBDy")
      << "unpaired surrogate becomes U+FFFD";
}

// The arguments aim at the parser's rules: spaces and tabs split, quotes group, and backslashes
// count only before a quote, so an argument that ends in a backslash is the hard case.
TEST(Win32CommandLine, EveryArgumentArrivesUnchanged) {
  // Read back by the system's own parser, each argument must be exactly what
  // was given: no character may split it or take on a meaning.
  const std::vector<std::string> argv = {"C:\\Program Files\\x.exe",
                                         "",
                                         "plain",
                                         "two words",
                                         "quote\"inside",
                                         "trailing\\",
                                         "trailing space\\",
                                         "\\\\server\\share\\",
                                         "a\\\\\"b",
                                         "&|<>^%PATH%!()",
                                         "tab\there",
                                         "\xC3\xA9t\xC3\xA9"};
  std::wstring cmd = win32::CommandLine(argv);
  int n = 0;
  LPWSTR* back = CommandLineToArgvW(cmd.c_str(), &n);
  ASSERT_NE(back, nullptr);
  // The count is checked first so that the loop never indexes past the parsed array.
  ASSERT_EQ(n, static_cast<int>(argv.size())) << win32::Narrow(cmd);
  for (int i = 0; i < n; i++) EXPECT_EQ(win32::Narrow(back[i]), argv[i]) << win32::Narrow(cmd);
  // CommandLineToArgvW allocates its result as one block, which must be freed with LocalFree.
  LocalFree(back);
}

}  // namespace
}  // namespace velk
