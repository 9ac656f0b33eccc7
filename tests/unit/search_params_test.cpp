/*
 * Table-driven checks that ReadSearchParams turns a raw query string into search settings. The
 * cases cover paging bounds, flags, sort, query decoding, excludes and the folder. Each case feeds
 * one string and compares the resulting fields, printing the raw string when a field differs.
 */
#include "server/search_params.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velk {
namespace {

// Any limit outside 1..500, or one that is not a plain optionally signed number, gives 100;
// "limit=501" gives 100. A negative or unparseable offset gives 0, but an offset past 32 bits,
// such as 12345678901, is kept.
TEST(SearchParams, DefaultsAndBounds) {
  struct Case {
    std::string raw;
    int64_t limit, offset;
  } cases[] = {
      {"", 100, 0},
      {"limit=0", 100, 0},
      {"limit=-5", 100, 0},
      {"limit=501", 100, 0},
      {"limit=abc", 100, 0},
      {"limit=500", 500, 0},
      {"limit=1", 1, 0},
      {"limit=%2B50", 50, 0},  // a leading plus sign is accepted
      {"limit=++5", 100, 0},
      {"limit=5x", 100, 0},
      {"limit=%205", 100, 0},
      {"limit=99999999999999999999", 100, 0},
      {"offset=-1", 100, 0},
      {"offset=abc", 100, 0},
      {"offset=12345678901", 100, 12345678901},
      {"offset=%2B7&limit=7", 7, 7},
      {"limit=10&limit=20", 10, 0},  // the first value counts
  };
  for (const Case& c : cases) {
    SearchParams p = ReadSearchParams(c.raw);
    EXPECT_EQ(p.limit, c.limit) << c.raw;
    EXPECT_EQ(p.offset, c.offset) << c.raw;
  }
}

// Only the exact word "true" sets asc or content, so "TRUE" and "1" leave them false, and an empty
// sort stays "name". In q, "+" becomes a space and "%2B" a plus. Exclude items are trimmed and
// empty ones dropped, but case and a leading dot are kept.
TEST(SearchParams, FlagsSortQueryAndExcludes) {
  struct Case {
    std::string raw;
    std::string query, sort;
    bool asc, content;
    std::vector<std::string> excludes;
  } cases[] = {
      {"", "", "name", false, false, {}},
      {"asc=true&content=true&sort=", "", "name", true, true, {}},
      {"asc=TRUE&content=1&sort=Size", "", "Size", false, false, {}},
      {"q=a+b%2Bc%20d", "a b+c d", "name", false, false, {}},
      {"q=first&q=second", "first", "name", false, false, {}},
      {"q=bad%ZZ&q=good", "good", "name", false, false, {}},  // a pair with a bad escape is ignored
      {"q=a=b&sort=%", "a=b", "name", false, false, {}},
      {"q=%E2%82%AC%20x", "\xE2\x82\xAC x", "name", false, false, {}},
      {"exclude=%20tmp%20,%20,log,,%20.TXT%20,", "", "name", false, false, {"tmp", "log", ".TXT"}},
      {"exclude=", "", "name", false, false, {}},
  };
  for (const Case& c : cases) {
    SearchParams p = ReadSearchParams(c.raw);
    EXPECT_EQ(p.query, c.query) << c.raw;
    EXPECT_EQ(p.sort, c.sort) << c.raw;
    EXPECT_EQ(p.asc, c.asc) << c.raw;
    EXPECT_EQ(p.content, c.content) << c.raw;
    EXPECT_EQ(p.excludes, c.excludes) << c.raw;
  }
}

// POSIX home and separators; the Windows home rule is tested with the paths.
#ifndef _WIN32
TEST(SearchParams, FolderTrimmedAndHomeExpanded) {
  // A null HOME is told apart from an empty one, so the end of the test can unset it rather than
  // set it empty.
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", "/home/tester", 1);
  struct Case {
    std::string raw, folder;
  } cases[] = {
      {"folder=%20%20", ""},
      {"folder=%20/x/y%20", "/x/y"},
      {"folder=~", "/home/tester"},
      {"folder=~/docs/", "/home/tester/docs"},
      {"folder=%20~/a/../b", "/home/tester/b"},
      {"folder=/data/~x", "/data/~x"},
  };
  // "~" expands only at the start: "~/a/../b" becomes "/home/tester/b", with ".." collapsed and
  // any trailing separator dropped.
  for (const Case& c : cases) EXPECT_EQ(ReadSearchParams(c.raw).folder, c.folder) << c.raw;
  if (old)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

#endif  // _WIN32

}  // namespace
}  // namespace velk
