// The query language's parser: a table of queries and the trees they give.
#include "engine/query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "engine/matcher.h"
#include "platform/local_time.h"

namespace velk {
namespace {

// Whatever the parser makes of a query without any operator character or
// colon, it is the plain tokens.
TEST(QueryPlain, PlainTextIsThePlainTokens) {
  // None of these queries holds an operator or a colon, so the values in this environment should
  // not affect the result.
  QueryEnv env{1710000000, ""};
  // The inputs span quotes, tabs, non-ASCII text, wildcards, backslashes, brackets that are not
  // operators, and bytes that are not UTF-8.
  for (const char* q : {"", "   ", "a", "Ünïcode  Straße", "\"x y\" z", "abc\"def ghi\"", "\"\"", "a\tb",
                        "*.txt report*", "c\\users\\*\\desktop", "a+b (1) [2] {3}", "\xff\xfe bad"}) {
    ParsedQuery p = ParseQuery(q, false, env);
    EXPECT_TRUE(p.plain) << q;
    // The tokens must match the standalone tokenizer exactly, so ParseQuery cannot lowercase,
    // split or drop plain text any other way.
    EXPECT_EQ(p.tokens, parseQueryTokens(q)) << q;
  }
}

// Written with POSIX paths and a POSIX time zone rule.
#ifndef _WIN32

// Parser tests read dates in a fixed zone with daylight saving time.
class QueryParse : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old TZ is saved together with whether it was set at all, so TearDown can restore the
    // process environment for the tests that follow.
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // tzset makes the C library read TZ again; without it, local-time conversions could keep using
    // the previous zone.
    tzset();
    // Because this is a Wednesday, "thisweek" starts on Monday March 11, and the "past" spans end
    // at this exact hour, not at midnight.
    env_.now = localtime::Midnight(2024, 3, 13) + 15 * 3600;  // Wednesday 2024-03-13 15:00
    env_.home = "/home/u";
  }
  void TearDown() override {
    // An empty TZ and an absent TZ are different, so TZ is unset when there was none to restore.
    if (hadTz_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool hadTz_ = false;
  QueryEnv env_;
};

// Flattens a parse into one string. A plain query shows its tokens in brackets. Otherwise the
// string is the DescribeQuery tree, followed in content mode by "text" and the tokens. For
// example, "content:ext:txt" gives "ext[txt] text" with no tokens.
std::string describe(const ParsedQuery& p) {
  if (p.plain) {
    std::string out = "plain";
    for (const std::string& t : p.tokens) out += " [" + t + "]";
    return out;
  }
  std::string out = DescribeQuery(p.root);
  if (p.contentMode) {
    out += " text";
    for (const std::string& t : p.tokens) out += " [" + t + "]";
  }
  return out;
}

TEST_F(QueryParse, Table) {
  // These day boundaries are computed in the zone that SetUp installed.
  const int64_t mar13 = localtime::Midnight(2024, 3, 13), mar14 = localtime::Midnight(2024, 3, 14);
  const int64_t y2024 = localtime::Midnight(2024, 1, 1), y2025 = localtime::Midnight(2025, 1, 1);
  // Builds the expected "name[lo,hi]" text with both ends inclusive. A period ends one second
  // before the next period's midnight, so dm:today is [mar13, mar14 - 1].
  auto span = [](const char* name, int64_t lo, int64_t hi) {
    return std::string(name) + "[" + std::to_string(lo) + "," + std::to_string(hi) + "]";
  };
  struct Case {
    std::string query;
    std::string want;
    // Words the parser could not read as filters, in query order.
    std::vector<std::string> unparsed = {};
  };
  // Size units are powers of 1024, and strict bounds shift by one: "size:>1k" becomes [1025,] and
  // "<=500k" becomes [,512000]. Dates shift by a whole period, so ">2024-01-01" starts at midnight
  // on January 2 and "<2024" ends one second before 2024. A value that fails to parse stays as
  // text and is listed in unparsed.
  const Case cases[] = {
      // Plain queries stay plain: the plain token rules decide.
      {"Report 2024", "plain [report] [2024]"},
      {"\"annual report\" PDF", "plain [annual report] [pdf]"},
      {"foo:bar", "plain [foo:bar]"},
      {"a!b wow!", "plain [a!b] [wow!]"},
      {"! a", "plain [!] [a]"},
      {"a>b", "plain [a>b]"},
      {"\"a|b\" \"<x>\" \"!y\"", "plain [a|b] [<x>] [!y]"},
      {"\"ext:pdf\"", "plain [ext:pdf]"},
      {"(draft) [1]", "plain [(draft)] [[1]]"},
      // Operators with nothing to act on are text, not "match everything".
      {"<", "plain [<]"},
      {"!<>", "plain [!<>]"},
      // Operators and precedence.
      {"a b|c", "(and term\"a\" (or term\"b\" term\"c\"))"},
      {"a | b", "(or term\"a\" term\"b\")"},
      {"a !b", "(and term\"a\" (not term\"b\"))"},
      {"!a|b", "(or (not term\"a\") term\"b\")"},
      {"<a b>|c", "(or (and term\"a\" term\"b\") term\"c\")"},
      {"!<a|b> c", "(and (not (or term\"a\" term\"b\")) term\"c\")"},
      {"<a b", "(and term\"a\" term\"b\")"},
      {"a| |b|", "(or term\"a\" term\"b\")"},
      {"x \"a b\"|c", "(and term\"x\" (or term\"a b\" term\"c\"))"},
      {"A\"B c\"|D", "(or term\"ab c\" term\"d\")"},
      // Filters and modifiers.
      {"ext:pdf;.DOCX", "ext[pdf,docx]"},
      {"ext:", "ext[]"},
      {"EXT:Pdf invoice", "(and ext[pdf] term\"invoice\")"},
      {"file:", "files"},
      {"folder:src", "(and folders term\"src\")"},
      {"<file:>|<folder:>", "(or files folders)"},
      {"<size:>1k>", "size[1025,]"},
      {"case:path:Src", "term/pc\"Src\""},
      {"ww:\"a b\"", "term/w\"a b\""},
      {"wholeword:Cat", "term/w\"cat\""},
      {"path:docs", "term/p\"docs\""},
      {"!ext:tmp", "(not ext[tmp])"},
      {"<ext:jpg|ext:png> dm:2024", "(and (or ext[jpg] ext[png]) " + span("dm", y2024, y2025 - 1) + ")"},
      {"size:>10mb", "size[10485761,]"},
      {"size:<=500k", "size[,512000]"},
      {"size:=0", "size[0,0]"},
      {"size:1mb..10mb", "size[1048576,10485760]"},
      {"size:1.5kb", "size[1536,1536]"},
      {"size:..1k", "size[,1024]"},
      {"size:empty", "size[0,0]"},
      {"size:tiny", "size[1,16383]"},
      {"size:gigantic", "size[4294967296,]"},
      {"size:>huge", "size[4294967296,]"},
      {"len:>3", "len[4,]"},
      {"len:2..5", "len[2,5]"},
      {"dm:today", span("dm", mar13, mar14 - 1)},
      {"dc:yesterday", span("dc", localtime::Midnight(2024, 3, 12), mar13 - 1)},
      {"dm:thisweek", span("dm", localtime::Midnight(2024, 3, 11), localtime::Midnight(2024, 3, 18) - 1)},
      {"dm:lastweek", span("dm", localtime::Midnight(2024, 3, 4), localtime::Midnight(2024, 3, 11) - 1)},
      {"dm:thismonth", span("dm", localtime::Midnight(2024, 3, 1), localtime::Midnight(2024, 4, 1) - 1)},
      {"dm:lastmonth", span("dm", localtime::Midnight(2024, 2, 1), localtime::Midnight(2024, 3, 1) - 1)},
      {"dm:lastyear", span("dm", localtime::Midnight(2023, 1, 1), y2024 - 1)},
      {"dm:past3days", span("dm", mar13 + 15 * 3600 - 3 * 86400, mar13 + 15 * 3600)},
      {"dm:past2weeks", span("dm", mar13 + 15 * 3600 - 14 * 86400, mar13 + 15 * 3600)},
      {"dm:past1month", span("dm", localtime::Midnight(2024, 2, 13) + 15 * 3600, mar13 + 15 * 3600)},
      {"datemodified:2024-03",
       span("dm", localtime::Midnight(2024, 3, 1), localtime::Midnight(2024, 4, 1) - 1)},
      {"dm:2024-03-31", span("dm", localtime::Midnight(2024, 3, 31), localtime::Midnight(2024, 4, 1) - 1)},
      {"dm:>2024-01-01", "dm[" + std::to_string(localtime::Midnight(2024, 1, 2)) + ",]"},
      {"dm:<2024", "dm[," + std::to_string(y2024 - 1) + "]"},
      {"dm:2023..2024-02", span("dm", localtime::Midnight(2023, 1, 1), localtime::Midnight(2024, 3, 1) - 1)},
      {"parent:/home/u/docs/", "parent\"/home/u/docs\""},
      {"parent:~/Docs", "parent\"/home/u/docs\""},
      {"infolder:/", "under\"\""},
      {"under:/a/../b", "under\"/b\""},
      {"regex:^a.*\\d$", "regex\"^a.*\\d$\""},
      {"regex:a/b", "regex/p\"a/b\""},
      {"case:regex:^A", "regex/c\"^A\""},
      // Content mode: plain words go to the texts, the rest narrows files.
      {"content:invoice ext:txt dm:2024",
       "(and ext[txt] " + span("dm", y2024, y2025 - 1) + ") text [invoice]"},
      {"content:\"annual report\"", "plain [annual] [report]"},
      {"content:ext:txt", "ext[txt] text"},
      // Values that do not parse are text, and reported.
      {"size:abc", "plain [size:abc]", {"size:abc"}},
      {"dm:2024-02-30 x", "plain [dm:2024-02-30] [x]", {"dm:2024-02-30"}},
      {"regex:( a|b", "(and term\"regex:(\" (or term\"a\" term\"b\"))", {"regex:("}},
      {"case: len:x1", "plain [case:] [len:x1]", {"case:", "len:x1"}},
      {"dm:past0days ext:c", "(and term\"dm:past0days\" ext[c])", {"dm:past0days"}},
      {"size:>gigantic", "plain [size:>gigantic]", {"size:>gigantic"}},
  };
  // Both the rendered tree and the list of unparsed words must match.
  for (const Case& c : cases) {
    ParsedQuery p = ParseQuery(c.query, false, env_);
    EXPECT_EQ(describe(p), c.want) << c.query;
    EXPECT_EQ(p.unparsed, c.unparsed) << c.query;
  }
}

// "N months (years) back" on a day that month lacks is its last day.
TEST_F(QueryParse, PastMonthsAndYearsEndOnTheMonthsLastDay) {
  // Each case sets now to a date and expects the range to start on the wanted date at the same
  // time of day.
  struct Case {
    int y, m, d;
    const char* query;
    int wantY, wantM, wantD;
  } cases[] = {
      {2025, 3, 31, "dm:past1month", 2025, 2, 28}, {2024, 3, 31, "dm:past1month", 2024, 2, 29},
      {2024, 5, 31, "dm:past1month", 2024, 4, 30}, {2024, 3, 31, "dm:past13months", 2023, 2, 28},
      {2024, 2, 29, "dm:past1year", 2023, 2, 28},  {2024, 1, 31, "dm:past2months", 2023, 11, 30},
      {2024, 3, 13, "dm:past1month", 2024, 2, 13},
  };
  for (const Case& c : cases) {
    // A fixed 10:00 keeps both ends at the same clock time, so only the date differs. On
    // 2024-03-31, one month back has no 31st and lands on February 29; in 2025 it lands on
    // February 28.
    env_.now = localtime::Midnight(c.y, c.m, c.d) + 10 * 3600;
    const int64_t from = localtime::Midnight(c.wantY, c.wantM, c.wantD) + 10 * 3600;
    EXPECT_EQ(describe(ParseQuery(c.query, false, env_)),
              "dm[" + std::to_string(from) + "," + std::to_string(env_.now) + "]")
        << c.query << " on " << c.y << "-" << c.m << "-" << c.d;
  }
}

#endif  // _WIN32

// Nesting a query by hand can go as deep as its length: the parse (and the
// search that walks its tree) keeps to a small stack either way.
TEST(QueryNesting, DeepOperatorsParseWithoutRunningTheStackOut) {
  // Builds a query from n copies of a unit, up to hundreds of thousands of characters long.
  auto repeat = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += unit;
    return out;
  };
  struct Case {
    std::string query, want;
  } cases[] = {
      {repeat("!", 200000) + "a", "term\"a\""},
      {repeat("!", 200001) + "a", "(not term\"a\")"},
      {repeat("<", 200000) + "a b" + repeat(">", 200000) + " c", "(and term\"a\" term\"b\" term\"c\")"},
      {repeat("<!", 100000) + "a", ""},
      {"<<a|b> c>|d", "(or (and (or term\"a\" term\"b\") term\"c\") term\"d\")"},
  };
  // An even run of "!" cancels to the bare term and an odd run leaves one not. Nested angle
  // brackets flatten into a single and. An empty want means the case only checks that the parse
  // returns.
  for (const Case& c : cases) {
    // A default environment is enough here, since no query holds a date filter.
    ParsedQuery p = ParseQuery(c.query, false, QueryEnv{});
    // Only the first 20 characters of each long query go into the failure message.
    if (!c.want.empty()) EXPECT_EQ(DescribeQuery(p.root), c.want) << c.query.substr(0, 20);
  }
}

}  // namespace
}  // namespace velk
