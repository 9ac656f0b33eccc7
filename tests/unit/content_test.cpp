/*
 * Checks the text-content layer from its parts up: the extension rules, reading files from disk
 * into a TextContent, cutting a snippet around a match, and the ContentManager cache that stores
 * texts, searches them for lower-cased tokens and hands out views. A read result carries two
 * signals. ok says whether the text was accepted, and err says whether the read itself failed, so
 * a refusal is ok false with err still ok. The file-reading tests share one temporary folder
 * through the ContentFiles fixture; the others need no disk.
 */
#include "engine/content.h"

#include <gtest/gtest.h>

#include "engine/content_internal.h"
#include "support/temp_dir.h"

namespace velk {
namespace {
using content_internal::isKnownBinaryExt;

class ContentFiles : public ::testing::Test {
 protected:
  // Writes the bytes under the fixture's temporary folder and returns the full path, so each case
  // can pass it straight to ReadTextContent.
  std::string write(const std::string& name, const std::string& bytes) {
    dir_.Write(name, bytes);
    return dir_.Path(name);
  }
  testing::TempDir dir_;
};

// The extension may come with or without its dot and in any letter case; the empty name and a lone
// dot count as text, while a trailing space or a doubled dot does not.
TEST(IsTextFile, Table) {
  struct Case {
    const char* ext;
    bool want;
  } cases[] = {
      {"", true},           {".", true},          {"txt", true}, {".TXT", true},  {"Md", true},
      {"dockerfile", true}, {"properties", true}, {"vbs", true}, {"txt ", false}, {"exe", false},
      {"pdf", false},       {"..txt", false},     {"tx", false}, {"rs", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTextFile(c.ext), c.want) << "ext: '" << c.ext << "'";
}

// Matching is exact against a lower-case list, with no dot and no compound extension: GZ and
// tar.gz both miss.
TEST(KnownBinaryExt, LowerCaseListOnly) {
  for (const char* e : {"o", "gz", "7z", "exe", "jpeg", "class", "sqlite", "sqlite3"})
    EXPECT_TRUE(isKnownBinaryExt(e)) << e;
  for (const char* e : {"GZ", "txt", "", "pdf", "sqlite4", "tar.gz"}) EXPECT_FALSE(isKnownBinaryExt(e)) << e;
}

TEST_F(ContentFiles, ReadsTextAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string want;
  };
  // A 1500-byte file whose only zero byte sits at offset 1200 is still read as text, unlike the
  // UTF-16 sample, whose zero bytes start at offset 1.
  std::string late0(1500, 'a');
  late0[1200] = '\0';
  std::string utf16 = std::string("h\0e\0l\0l\0o\0", 10);
  // photo.JPG is refused though the list holds only lower-case names, so the reader lower-cases
  // the extension before checking it; archive.tar.gz is refused by its last extension, gz. An
  // empty file is refused without an error.
  const Case cases[] = {
      {"notes.txt", "hello\r\nworld\n", true, "hello\r\nworld\n"},
      {".bashrc", "export A=1\n", true, "export A=1\n"},
      {"Makefile", "all:\n", true, "all:\n"},
      {"README.PDF", "not really a pdf", true, "not really a pdf"},  // only the binary list refuses
      {"archive.tar.gz", "plain text inside", false, ""},
      {"photo.JPG", "plain text inside", false, ""},
      {"utf16.txt", utf16, false, ""},
      {"late-zero.txt", late0, true, late0},
      {"empty.txt", "", false, ""},
      // Bytes that are not UTF-8: each run becomes one space; a real U+FFFD stays.
      {"cafe.txt", "caf\xE9 au lait", true, "caf  au lait"},
      {"runs.txt", "a\xFF\xFE\xFDz \xE2\x82 end", true, "a z   end"},
      {"surrogate.txt", "x\xED\xA0\x80y", true, "x y"},
      {"replacement.txt", "ok \xEF\xBF\xBD ok", true, "ok \xEF\xBF\xBD ok"},
  };
  // Every case, accepted or refused, must leave err ok, because none of these is a read failure.
  for (const Case& c : cases) {
    TextContent t = ReadTextContent(write(c.name, c.bytes));
    EXPECT_EQ(t.ok, c.ok) << c.name;
    EXPECT_TRUE(t.err.ok()) << c.name << ": " << t.err.Message();
    EXPECT_EQ(t.text, c.want) << c.name;
  }
}

TEST_F(ContentFiles, SizeLimitsFoldersAndErrors) {
  std::string max(kMaxTextFileBytes, 'x');
  TextContent whole = ReadTextContent(write("max.txt", max));
  EXPECT_TRUE(whole.ok);
  EXPECT_EQ(whole.text.size(), max.size());

  // One byte past kMaxTextFileBytes is a refusal, not an error, and no partial text is kept.
  TextContent over = ReadTextContent(write("over.txt", max + "y"));
  EXPECT_FALSE(over.ok);
  EXPECT_TRUE(over.err.ok());
  EXPECT_TRUE(over.text.empty());

  // A folder whose name looks like a text file is refused quietly.
  dir_.Mkdir("folder.txt");
  TextContent folder = ReadTextContent(dir_.Path("folder.txt"));
  EXPECT_FALSE(folder.ok);
  EXPECT_TRUE(folder.err.ok());

  // Only a file that cannot be opened yields an error, and its message names the path.
  std::string missing = dir_.Path("missing.txt");
  TextContent gone = ReadTextContent(missing);
  EXPECT_FALSE(gone.ok);
  ASSERT_FALSE(gone.err.ok());
  EXPECT_NE(gone.err.Message().find(missing), std::string::npos) << gone.err.Message();
}

// The window reaches 60 bytes on each side of the match, and ... marks each end that was cut. For
// pos 200, len 3 in 200 x + KEY + 200 y, the window runs over bytes 140..263; at pos 10 the start
// clamps to 0, giving 73 bytes and no leading dots. Lines are trimmed, blank ones are dropped, and
// the rest are joined with single spaces.
TEST(ExtractSnippet, Table) {
  // With len 100 the 220-byte window is shortened so that 157 bytes remain between the dots. A
  // window start that falls inside a two-byte character is not moved, so the lone continuation
  // byte stays in the snippet.
  std::string line10k(10000, 'a');
  std::string around = std::string(200, 'x') + "KEY" + std::string(200, 'y');
  struct Case {
    const char* what;
    std::string text;
    int64_t pos, len;
    std::string want;
  } cases[] = {
      {"whole short text", "alpha beta", 0, 5, "alpha beta"},
      {"negative position", "alpha", -1, 1, ""},
      {"position at the end", "alpha", 5, 1, ""},
      {"lines trimmed, blanks dropped", "one  \r\n   \n\t two\n", 0, 3, "one two"},
      {"three lines, one blank", "first line\n\n  second line", 2, 3, "first line second line"},
      {"middle of a long line", line10k, 500, 4, "..." + std::string(124, 'a') + "..."},
      {"cut to 160 bytes", line10k, 5000, 100, "..." + std::string(157, 'a') + "..."},
      {"window bytes 140..263", around, 200, 3,
       "..." + std::string(60, 'x') + "KEY" + std::string(60, 'y') + "..."},
      {"start of text has no leading dots", around, 10, 3, std::string(73, 'x') + "..."},
      {"end of text has no trailing dots", around, 400, 3, "..." + std::string(60, 'y') + "yyy"},
      {"cuts inside a multi-byte character", "\xC3\xA9" + std::string(59, 'a') + "KEY", 61, 3,
       "...\xA9" + std::string(59, 'a') + "KEY"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractSnippet(c.text, c.pos, c.len), c.want) << c.what;
}

// Line splitting stops at an overlong line: a match that starts at 0 and runs into the 70000-byte
// line yields only the line before it.
TEST(ExtractSnippet, OverlongLineEndsSplitting) {
  std::string text = "head\n" + std::string(70000, 'z') + "\ntail";
  // The match spans the long line: only the line before it is used.
  EXPECT_EQ(ExtractSnippet(text, 0, 70010), "head");
}

// Stored text is lower-cased for matching, but the snippet is cut from the original text, so case
// and accents come back as stored. Every token must occur. No tokens, a missing token or an
// uncached path each give false and an empty snippet. The snippet centres on the token found
// earliest in the text.
TEST(ContentManager, SearchFindsEveryTokenAndSnipsTheEarliest) {
  ContentManager cm;
  std::string pad(100, 'x');
  ASSERT_TRUE(cm.StoreContent("/d/a.txt", "alpha beta"));
  ASSERT_TRUE(cm.StoreContent("/d/case.txt", "Hello WORLD, hello world"));
  ASSERT_TRUE(cm.StoreContent("/d/greek.txt", "ΣΟΦΙΑ and ÉCOLE"));
  ASSERT_TRUE(cm.StoreContent("/d/tie.txt", pad + "ab" + std::string(100, 'y')));
  // Lower-casing shortens İ by a byte; the lower-cased position is used as is.
  ASSERT_TRUE(
      cm.StoreContent("/d/shift.txt", "\xC4\xB0" + std::string(200, 'x') + "kebab" + std::string(200, 'y')));

  // In shift.txt kebab sits at byte 202, but at 201 once lower-cased, so the window covers
  // original bytes 141..266: 61 x, then kebab, then 59 y.
  struct Case {
    const char* path;
    std::vector<std::string> tokens;
    bool found;
    std::string snippet;
  } cases[] = {
      {"/d/a.txt", {"beta", "alpha"}, true, "alpha beta"},
      {"/d/a.txt", {"alpha", "gamma"}, false, ""},
      {"/d/a.txt", {}, false, ""},
      {"/d/missing.txt", {"alpha"}, false, ""},
      {"/d/case.txt", {"world"}, true, "Hello WORLD, hello world"},
      {"/d/case.txt", {"World"}, false, ""},  // tokens come lower-cased; an upper-case one never occurs
      {"/d/greek.txt", {"σοφια", "école"}, true, "ΣΟΦΙΑ and ÉCOLE"},
      {"/d/greek.txt", {"a*d"}, false, ""},  // no wildcard meaning
      // Both at byte 100: the earlier token's length sets the window end.
      {"/d/tie.txt", {"a", "ab"}, true, "..." + std::string(60, 'x') + "ab" + std::string(59, 'y') + "..."},
      {"/d/tie.txt", {"ab", "a"}, true, "..." + std::string(60, 'x') + "ab" + std::string(60, 'y') + "..."},
      {"/d/shift.txt",
       {"kebab"},
       true,
       "..." + std::string(61, 'x') + "kebab" + std::string(59, 'y') + "..."},
  };
  for (const Case& c : cases) {
    auto [found, snippet] = cm.SearchCachedContent(c.path, c.tokens);
    EXPECT_EQ(found, c.found) << c.path << " " << ::testing::PrintToString(c.tokens);
    EXPECT_EQ(snippet, c.snippet) << c.path << " " << ::testing::PrintToString(c.tokens);
  }
  // Cache keys are exact strings, so a path that differs only in case is not found.
  EXPECT_TRUE(cm.HasCached("/d/a.txt"));
  EXPECT_FALSE(cm.HasCached("/d/A.txt"));
}

// At kMaxFiles entries StoreContent refuses any path, even one already cached, and the old text
// stays searchable. Removing an absent path frees nothing. Removing a cached one makes room for a
// new entry, and Clear empties the cache so earlier keys can be stored again.
TEST(ContentManager, FullCacheNeverEvicts) {
  ContentManager cm;
  for (size_t i = 0; i < ContentManager::kMaxFiles; i++)
    ASSERT_TRUE(cm.StoreContent("/f/" + std::to_string(i), "text")) << i;
  EXPECT_EQ(cm.Count(), ContentManager::kMaxFiles);
  EXPECT_FALSE(cm.StoreContent("/f/new", "text"));
  EXPECT_FALSE(cm.StoreContent("/f/0", "replacement"));  // not even a replacement
  EXPECT_EQ(cm.SearchCachedContent("/f/0", {"text"}).first, true);
  EXPECT_EQ(cm.SearchCachedContent("/f/0", {"replacement"}).first, false);

  cm.Remove("/f/missing");
  EXPECT_FALSE(cm.StoreContent("/f/new", "text"));
  cm.Remove("/f/1");
  EXPECT_FALSE(cm.HasCached("/f/1"));
  EXPECT_TRUE(cm.StoreContent("/f/new", "text"));
  cm.Clear();
  EXPECT_EQ(cm.Count(), 0u);
  EXPECT_FALSE(cm.HasCached("/f/new"));
  EXPECT_TRUE(cm.StoreContent("/f/0", "again"));
}

// Written with POSIX paths (records and cache keys must agree).
#ifndef _WIN32
TEST(ContentManager, ViewFollowsChanges) {
  // View returns a snapshot. Find looks a record up by its path and HasFolder by its folder, and
  // later stores and removals show only in a view taken after them.
  ContentManager cm;
  cm.StoreContent("/v/a.txt", "a");
  auto before = cm.View();
  RecordRef a = NewFileRecord("/v/a.txt", 1, 0, 0, false);
  RecordRef b = NewFileRecord("/v/b.txt", 1, 0, 0, false);
  RecordRef other = NewFileRecord("/w/c.txt", 1, 0, 0, false);
  ASSERT_NE(before->Find(*a), nullptr);
  EXPECT_EQ(before->Find(*b), nullptr);
  EXPECT_TRUE(before->HasFolder(a->Dir()));
  EXPECT_FALSE(before->HasFolder(other->Dir()));

  cm.StoreContent("/v/b.txt", "b");
  cm.Remove("/v/a.txt");
  auto after = cm.View();
  EXPECT_EQ(after->Find(*a), nullptr);
  ASSERT_NE(after->Find(*b), nullptr);
  EXPECT_EQ(after->Find(*b)->text, "b");
  // A view taken earlier is unchanged.
  EXPECT_NE(before->Find(*a), nullptr);
}
#endif  // _WIN32

}  // namespace
}  // namespace velk
