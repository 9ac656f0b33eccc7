/*
 * Table tests for the path helpers in both flavours, posix and win, run on every platform. Clean
 * normalises separators, "." and ".." parts and trailing separators. win::Clean must also keep
 * drive and UNC roots, and must not turn a relative path into a drive or NT path. KnownClean is
 * checked against Clean, and Join, Base and Dir are checked against fixed answers that include
 * roots and empty input.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace velk::path {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(WinClean, Table) {
  // Take "c:/Users//Bob/./docs/../a.txt": slashes become backslashes, the doubled separator
  // merges, "." drops and "docs\.." cancels, which leaves "c:\Users\Bob\a.txt". A ".." above a
  // root is dropped ("C:\.." gives "C:\"), while a leading ".." on a relative path is kept.
  const Case cases[] = {
      {"c:/Users//Bob/./docs/../a.txt", "c:\\Users\\Bob\\a.txt"},
      {"//srv/share/x/", "\\\\srv\\share\\x"},
      {"C:\\", "C:\\"},
      {"C:", "C:."},
      {"c:", "c:."},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"//srv/share", "\\\\srv\\share"},
      {"//srv/share/", "\\\\srv\\share\\"},
      {"C:\\..", "C:\\"},
      {"C:\\a\\..\\..\\b", "C:\\b"},
      {"\\..\\a", "\\a"},
      {"..\\..\\a", "..\\..\\a"},
      {"a\\..\\..", ".."},
      {"", "."},
      {".", "."},
      {"a/b/", "a\\b"},
      {"/", "\\"},
      {"\\\\", "\\"},
      {"C:a\\..\\b", "C:b"},
      {"C:\\a\\.\\b\\", "C:\\a\\b"},
      // A relative path must not become a drive path or an NT path.
      {"a/../c:", ".\\c:"},
      {"a/../c:/x", ".\\c:\\x"},
      {"ab:c", "ab:c"},
      {"ab:c\\", "ab:c"},
      {"\\a\\..\\??\\c:\\x", "\\.\\??\\c:\\x"},
      {"/a/../?"
       "?/x",
       "\\.\\?"
       "?\\x"},
      {"\\??\\c:\\x", "\\??\\c:\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(win::Clean(c.in), c.want) << "input: " << c.in;
}

// Cleaning Clean's own output must change nothing, including for the inputs that Clean guards with
// a leading ".\".
TEST(WinClean, IsIdempotent) {
  const char* inputs[] = {"c:/a//b/../c/", "//srv/share/x/../y", "a/../c:", "\\a\\..\\??\\c:\\x",
                          "..\\x\\.."};
  for (const char* in : inputs) {
    std::string once = win::Clean(in);
    EXPECT_EQ(win::Clean(once), once) << in;
  }
}

TEST(PosixClean, Table) {
  // Unlike in win::Clean, a backslash is an ordinary name character here, and "//" collapses to
  // "/" instead of naming a share.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/./c/", "/a/b/c"},
      {"a/b/../c", "a/c"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"a\\b", "a\\b"},
      {"/home/bob/", "/home/bob"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(posix::Clean(c.in), c.want) << "input: " << c.in;
}

// KnownClean lets record building skip Clean: it must never say yes for a
// path that Clean would change, and should say yes for ordinary full paths.
TEST(Paths, KnownCleanAgreesWithClean) {
  struct FlavourCase {
    const char* in;
    bool known;  // what KnownClean must answer
  };
  // A relative or empty path, a doubled separator, a "." or ".." part or a trailing separator must
  // give false. Names that only contain dots, such as "..." or ".b", count as clean.
  const FlavourCase posixCases[] = {
      {"/", true},      {"/a", true},      {"/a/b c/d.txt", true}, {"/a/...", true},
      {"/a/.b", true},  {"/a/b..", true},  {"/a\\b", true},        {"", false},
      {"a/b", false},   {".", false},      {"//", false},          {"/a/", false},
      {"/a//b", false}, {"/a/./b", false}, {"/a/../b", false},     {"/a/.", false},
      {"/a/..", false}, {"/./a", false},   {"/../a", false},
  };
  for (const FlavourCase& c : posixCases) {
    EXPECT_EQ(posix::KnownClean(c.in), c.known) << "posix: " << c.in;
    // A yes from KnownClean holds only if Clean returns the path unchanged.
    if (posix::KnownClean(c.in)) EXPECT_EQ(posix::Clean(c.in), c.in) << "posix: " << c.in;
  }
  // Only a drive letter followed by a backslash qualifies. Forward slashes, drive-relative "C:a",
  // UNC paths, a rooted path with no drive, and a digit before the colon all give false.
  const FlavourCase winCases[] = {
      {"C:\\", true},
      {"c:\\a\\b", true},
      {"C:\\a b\\...\\x.TXT", true},
      {"C:\\a:b", true},
      {"C:", false},
      {"C:a", false},
      {"C:/a", false},
      {"C:\\a/b", false},
      {"C:\\a\\", false},
      {"C:\\a\\\\b", false},
      {"C:\\.\\a", false},
      {"C:\\a\\..", false},
      {"\\\\srv\\share", false},
      {"\\a", false},
      {"1:\\a", false},
  };
  for (const FlavourCase& c : winCases) {
    EXPECT_EQ(win::KnownClean(c.in), c.known) << "win: " << c.in;
    if (win::KnownClean(c.in)) EXPECT_EQ(win::Clean(c.in), c.in) << "win: " << c.in;
  }
}

// Joining with an empty part returns the other part. Base of a root returns the separator and Base
// of "" returns ".". Dir of a UNC share root returns the share unchanged.
TEST(Paths, JoinBaseDir) {
  EXPECT_EQ(posix::Join("/home/bob", "docs"), "/home/bob/docs");
  EXPECT_EQ(posix::Join("/home/bob", ""), "/home/bob");
  EXPECT_EQ(posix::Join("", ""), "");
  EXPECT_EQ(posix::Join("/", "x"), "/x");
  EXPECT_EQ(win::Join("C:\\Users", "Bob"), "C:\\Users\\Bob");
  EXPECT_EQ(win::Join("C:\\", "x"), "C:\\x");
  EXPECT_EQ(posix::Base("/a/b/"), "b");
  EXPECT_EQ(posix::Base("/"), "/");
  EXPECT_EQ(posix::Base(""), ".");
  EXPECT_EQ(win::Base("C:\\a\\b.txt"), "b.txt");
  EXPECT_EQ(win::Base("C:\\"), "\\");
  EXPECT_EQ(posix::Dir("/a/b"), "/a");
  EXPECT_EQ(posix::Dir("/a"), "/");
  EXPECT_EQ(posix::Dir("a"), ".");
  EXPECT_EQ(win::Dir("C:\\a\\b"), "C:\\a");
  EXPECT_EQ(win::Dir("C:\\a"), "C:\\");
  EXPECT_EQ(win::Dir("\\\\srv\\share\\x"), "\\\\srv\\share\\");
  EXPECT_EQ(win::Dir("\\\\srv\\share"), "\\\\srv\\share");
  EXPECT_EQ(win::Dir("C:x"), "C:.");
  // A doubled separator after the volume: the rest is no second volume.
  EXPECT_EQ(win::Dir("//srv/share//home/bob/x"), "\\\\srv\\share\\home\\bob");
  EXPECT_EQ(win::Dir("C://srv/share/x"), "C:\\srv\\share");
}

}  // namespace
}  // namespace velk::path
