#include "engine/matcher.h"

#include <gtest/gtest.h>
#ifndef _WIN32  // the RE2 oracle is built on Linux only
#include <re2/re2.h>
#endif
#include <utf8proc.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>

#include "engine/text_find.h"
#include "platform/unicode.h"

namespace velk {
namespace {

using Tokens = std::vector<std::string>;

TEST(ParseQueryTokens, Table) {
  struct Case {
    std::string query;
    Tokens want;
  } cases[] = {
      {"Report 2024", {"report", "2024"}},
      {"\"annual report\" PDF", {"annual report", "pdf"}},
      {"   ", {}},
      {"\"\"", {}},
      {"\" \"  \"\t\"", {}},
      {"abc\"def ghi\"", {"abcdef ghi"}},
      {"\"abc\"def", {"abc", "def"}},
      {"a\tb", {"a", "b"}},
      {"a\nb", {"a\nb"}},                                    // only space and tab separate
      {"\xC2\xA0 x\xC2\xA0y \xE2\x80\x83", {"x\xC2\xA0y"}},  // Unicode spaces trimmed at the ends only
      {"\"  spaced out  \"", {"spaced out"}},
      {"\"unclosed quote", {"unclosed quote"}},
      {"x\"", {"x"}},
      {"\" a \"b", {"a", "b"}},
      {"ÄRGER Straße ΣΟΦΙΑ", {"ärger", "straße", "σοφια"}},
      {"ab\xFF"
       "c",
       {"ab\xEF\xBF\xBD"
        "c"}},  // a bad byte becomes U+FFFD
      {"\xE2\x82 x", {"\xEF\xBF\xBD\xEF\xBF\xBD", "x"}},
      {"*.PDF  C:\\Users", {"*.pdf", "c:\\users"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseQueryTokens(c.query), c.want) << "query: " << ::testing::PrintToString(c.query);
}

TEST(CreateTokenMatcher, KindAndTarget) {
  struct Case {
    std::string token;
    bool wildcard, onPath;
  } cases[] = {
      {"report", false, false},   {"*.txt", true, false},
      {"a?c", true, false},       {"a+b", false, false},
      {"a+b*", true, false},      {"docs\\", false, true},
      {"docs/", false, true},     {"c:\\users\\*\\desktop", true, true},
      {"bad\xFF*", false, false},  // not UTF-8: no expression can be built, so a substring
  };
  for (const Case& c : cases) {
    tokenMatcher m = createTokenMatcher(c.token);
    EXPECT_EQ(m.Wildcard() != nullptr, c.wildcard) << c.token;
    EXPECT_EQ(m.OnPath(), c.onPath) << c.token;
  }
}

TEST(TokenMatcher, MatchTable) {
  struct Case {
    std::string token, name, path;
    bool want;
  } cases[] = {
      {"*.txt", "notes.txt", "", true},
      {"*.txt", ".txt", "", true},
      {"*.txt", "notes.txt.bak", "", false},
      {"*.txt", "txt", "", false},
      {"report*", "report final.pdf", "", true},
      {"report*", "my report", "", false},
      {"?.md", "a.md", "", true},
      {"?.md", "é.md", "", true},
      {"?.md", "ab.md", "", false},
      {"?.md", ".md", "", false},
      {"a+b", "xa+by", "", true},
      {"a+b*", "a+b.txt", "", true},
      {"a+b*", "xa+b", "", false},
      {"(1)*[x]{2}$^|.", "(1) copy[x]{2}$^|.", "", true},  // regex characters are literal
      {"a.c*", "abc", "", false},
      {"c:\\users\\*\\desktop", "desktop", "c:\\users\\bob\\desktop", true},
      {"c:\\users\\*\\desktop", "desktop", "c:\\users\\bob\\old\\desktop", true},
      {"c:\\users\\*\\desktop", "desktop", "d:\\users\\bob\\desktop", false},
      {"docs\\", "a.txt", "c:\\docs\\a.txt", true},
      {"docs\\", "docs", "c:\\docs", false},
      {"a/b", "a/b", "c:\\a\\b", false},
      // Simple case folding: the Kelvin sign is k, final sigma is sigma, long s is s.
      {"k*",
       "\xE2\x84\xAA"
       "elvin",
       "", true},
      {"\xE2\x84\xAA?", "ka", "", true},
      {"σ*", "ςx", "", true},
      {"*σ", "λόγος", "", true},
      {"s?", "ſx", "", true},
      {"*ße", "straße", "", true},
      {"stra?e", "STRASSE", "", false},  // one character is not two
      {"i?", "\xC4\xB0x", "", false},    // dotted capital I folds only in Turkic rules
      {"?", "😀", "", true},
      {"??", "😀", "", false},
      // Wildcards never cover a line feed; a literal one matches itself.
      {"*", "a\nb", "", false},
      {"a?b", "a\nb", "", false},
      {"a\n*", "a\nb", "", true},
      {"*", "", "", true},
      {"?*", "", "", false},
      {"report", "Annual report.pdf", "", true},
      {"report", "rep", "", false},
  };
  for (const Case& c : cases) {
    tokenMatcher m = createTokenMatcher(c.token);
    EXPECT_EQ(m.Match(c.name, c.path), c.want)
        << "token " << ::testing::PrintToString(c.token) << " name " << ::testing::PrintToString(c.name)
        << " path " << ::testing::PrintToString(c.path);
  }
}

#ifndef _WIN32
// The expression the wildcard stands for.
std::string toRegex(const std::string& token) {
  std::string re = "(?i)^";
  for (char c : token) {
    if (c == '*') {
      re += ".*";
    } else if (c == '?') {
      re += ".";
    } else {
      if (std::strchr("$()+.[\\]^{|}", c) && c != '\0') re += '\\';
      re += c;
    }
  }
  return re + "$";
}

// Characters that make folding, wildcards, escapes and encodings interesting.
const char* const kAlphabet[] = {
    "a",
    "b",
    "k",
    "s",
    "K",
    "S",
    "x",
    "1",
    ".",
    "-",
    "_",
    " ",
    "\n",
    "\t",
    "$",
    "(",
    ")",
    "+",
    "[",
    "]",
    "\\",
    "^",
    "{",
    "}",
    "|",
    "/",
    "#",
    "~",
    "!",
    "%",
    "&",
    "=",
    ",",
    "'",
    "\xE2\x84\xAA",  // Kelvin sign
    "\xC5\xBF",      // long s
    "σ",
    "ς",
    "Σ",
    "θ",
    "ϑ",
    "ß",
    "ẞ",
    "é",
    "É",
    "\xC4\xB0" /* İ */,
    "ı",
    "i",
    "I",
    "µ",
    "μ",
    "\xE2\x84\xAB" /* Ångström sign */,
    "å",
    "ǅ",
    "ǆ",
    "文",
    "😀",
    "\xEF\xBF\xBD",
    "ᏸ",
    "ꭰ",
    "Ꭰ",
};

std::string randomText(std::mt19937& rng, size_t maxLen) {
  std::string s;
  size_t n = rng() % (maxLen + 1);
  for (size_t i = 0; i < n; i++) s += kAlphabet[rng() % std::size(kAlphabet)];
  return s;
}

// A token drawn from the alphabet and the wildcards, and a name that is
// often made to fit it, so that matches are as common as misses.
// Texts laid back to back as the search lays out names: each tested for a
// needle where it lies must agree with Find on the text alone, including
// needles at a text's last place, needles that would run into the next text,
// and texts near the end of the buffer, where whole 16-byte steps would run
// past it.
// Both per-text tests against Find: ContainsEach with texts followed by any
// byte that is no part of them, ContainsEachEnded with texts that end in the
// end byte (runs longer than a block of 64 bytes, carries from one block into
// the next, and needles up to the longest it takes whole and beyond).
TEST(TextFind, ContainsEachAgreesWithFind) {
  std::mt19937 rng(7);
  for (int round = 0; round < 600; round++) {
    const bool ended = round % 2;
    std::string buf(8, '\xFF');
    std::vector<uint32_t> starts;
    std::vector<std::string> texts;
    const size_t count = 1 + rng() % 64;
    for (size_t j = 0; j < count; j++) {
      std::string t;
      const size_t len = rng() % 4 == 0 ? rng() % 70 : rng() % 20;
      for (size_t k = 0; k < len; k++) t.push_back("abe."[rng() % 4]);
      starts.push_back(static_cast<uint32_t>(buf.size()));
      buf += t;
      buf.push_back(ended || rng() % 2 ? '\xFF' : 'e');  // a byte that is no part of the text
      texts.push_back(std::move(t));
    }
    starts.push_back(static_cast<uint32_t>(buf.size()));
    buf.append(rng() % 9, '\xFF');
    std::string needle;
    const size_t m = 1 + rng() % (ended ? 6 : 4);
    for (size_t k = 0; k < m; k++) needle.push_back("abe."[rng() % 4]);
    uint64_t want = 0;
    for (size_t j = 0; j < count; j++)
      if (textfind::Find(texts[j], needle) != textfind::npos) want |= uint64_t{1} << j;
    // Copied to a buffer of its own size, so reading past it is caught.
    std::unique_ptr<char[]> exact(new char[buf.size()]);
    std::memcpy(exact.get(), buf.data(), buf.size());
    const uint64_t got =
        ended ? textfind::ContainsEachEnded(exact.get(), buf.size(), starts.data(), count, needle, '\xFF')
              : textfind::ContainsEach(exact.get(), buf.size(), starts.data(), count, needle);
    ASSERT_EQ(got, want) << "round " << round << " needle " << needle;
  }
}

TEST(WildcardPattern, AgreesWithRE2) {
  std::mt19937 rng(20240601);
  int matches = 0, checked = 0;
  for (int round = 0; round < 6000; round++) {
    std::string token;
    size_t len = 1 + rng() % 7;
    for (size_t i = 0; i < len; i++) {
      uint32_t r = rng() % 10;
      token += r < 2 ? "*" : r < 3 ? "?" : kAlphabet[rng() % std::size(kAlphabet)];
    }
    if (rng() % 2) token = text::ToLower(token);
    RE2 re(toRegex(token));
    ASSERT_TRUE(re.ok()) << re.error() << " for " << ::testing::PrintToString(token);
    WildcardPattern w;
    ASSERT_TRUE(w.Compile(token));
    for (int k = 0; k < 8; k++) {
      std::string name;
      if (k < 4) {
        // Instantiate the token: wildcards by random text, letters in any case.
        for (size_t i = 0; i < token.size();) {
          text::Rune r = text::DecodeRune(token, i);
          if (r.cp == '*')
            name += randomText(rng, 3);
          else if (r.cp == '?')
            name += kAlphabet[rng() % std::size(kAlphabet)];
          else if (rng() % 3 == 0)
            text::AppendRune(name, text::ToUpperRune(r.cp));
          else
            name.append(token, i, r.width);
          i += r.width;
        }
      } else {
        name = randomText(rng, 8);
      }
      if (k % 2) name = text::ToLower(name);
      bool want = RE2::PartialMatch(name, re);
      EXPECT_EQ(w.Match(name), want) << "token " << ::testing::PrintToString(token) << " name "
                                     << ::testing::PrintToString(name);
      matches += want;
      checked++;
    }
  }
  // The generator must exercise both answers.
  EXPECT_GT(matches, checked / 5);
  EXPECT_LT(matches, checked * 4 / 5);
}

// Every character that takes part in case mapping: a one-character pattern
// must match exactly the characters of the same folding, as RE2 decides.
TEST(FoldRune, SameClassesAsRE2) {
  std::set<char32_t> cased;
  for (char32_t c = 0; c < 0x20000; c++) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char32_t l = text::ToLowerRune(c), u = text::ToUpperRune(c),
             t = static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(c))), f = foldRune(c);
    if (l != c || u != c || t != c || f != c) cased.insert({c, l, u, t, f});
  }
  ASSERT_GT(cased.size(), 2000u);
  std::vector<std::pair<char32_t, std::string>> chars;
  for (char32_t c : cased) {
    std::string s;
    text::AppendRune(s, c);
    chars.push_back({c, s});
  }
  // RE2 treats a whole class at once, so one pattern per folding suffices.
  std::set<char32_t> seenFold;
  int mismatches = 0;
  for (const auto& [c, s] : chars) {
    if (!seenFold.insert(foldRune(c)).second) continue;
    RE2 re("(?i)^" + RE2::QuoteMeta(s) + "$");
    ASSERT_TRUE(re.ok());
    for (const auto& [d, t] : chars) {
      bool want = RE2::PartialMatch(t, re);
      if ((foldRune(c) == foldRune(d)) != want && mismatches++ < 20)
        ADD_FAILURE() << std::hex << "U+" << uint32_t(c) << " vs U+" << uint32_t(d) << ": RE2 says " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

#endif  // _WIN32

}  // namespace
}  // namespace velk
