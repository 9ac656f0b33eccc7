// Search: the ranking rule, the matching split, and Index::Search itself,
// checked against a literal per-record reading of the rules (the oracle)
// over generated indexes, plus tables for the rules a generator rarely hits.
#include "engine/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>

#include "engine/index.h"
#include "engine/matcher.h"
#include "platform/unicode.h"

namespace velk {
namespace {

RecordRef file(const std::string& path, int64_t size = 0, int64_t created = 0, int64_t modified = 0) {
  return NewFileRecord(path, size, created, modified, false);
}
RecordRef folder(const std::string& path, int64_t size = 0, int64_t t = 0) {
  return NewFileRecord(path, size, t, t, true);
}

std::vector<std::string> paths(const SearchResult& r) {
  std::vector<std::string> out;
  if (r.results) {
    for (const SearchHit& h : *r.results) out.push_back(h.record->Path());
  }
  return out;
}

// ---------------------------------------------------------------- the oracle

// Search as the rules state it, one record at a time, with a full sort.
SearchResult oracle(Index& index, std::string_view query, bool content, std::string_view folder,
                    const std::vector<std::string>& excludes, std::string_view sortBy, bool asc, int64_t limit,
                    int64_t offset) {
  Snapshot snap = index.GetSlice();
  std::string q(text::TrimSpace(query));
  bool contentMode = content;
  if (text::ToLower(q).rfind("content:", 0) == 0) {
    q = std::string(text::TrimSpace(std::string_view(q).substr(8)));
    if (q.size() >= 2 && q.front() == '"' && q.back() == '"') q = q.substr(1, q.size() - 2);
    contentMode = true;
  }
  std::vector<std::string> tokens = q.empty() ? std::vector<std::string>{} : parseQueryTokens(q);
  std::vector<tokenMatcher> matchers;
  for (const std::string& t : tokens) matchers.push_back(createTokenMatcher(t));
  std::unordered_set<std::string> ex;
  for (const std::string& e : excludes) {
    std::string_view t = text::TrimSpace(e);
    if (!t.empty() && t[0] == '.') t.remove_prefix(1);
    if (!t.empty()) ex.insert(text::ToLower(t));
  }
  std::string scope(folder);
  while (!scope.empty() && (scope.back() == '/' || scope.back() == '\\')) scope.pop_back();
  scope = text::ToLower(scope);

  std::vector<SearchHit> matches;
  for (const RecordRef& r : *snap) {
    std::string pathLower = r->PathLower();
    if (contentMode && !tokens.empty() && r->IsDir()) continue;
    if (!scope.empty() && pathLower.rfind(scope, 0) != 0) continue;
    if (!r->Ext().empty() && ex.count(std::string(r->Ext()))) continue;
    if (contentMode && !tokens.empty()) {
      if (!r->HasContent() && !index.Content().HasCached(r->Path())) continue;
      auto [found, snippet] = index.Content().SearchCachedContent(r->Path(), tokens);
      if (found) matches.push_back({r, snippet, true});
      continue;
    }
    bool ok = true;
    for (const tokenMatcher& m : matchers) ok = ok && m.Match(r->NameLower(), pathLower);
    if (ok) matches.push_back({r, "", false});
  }
  SearchResult res;
  res.total = static_cast<int64_t>(matches.size());
  offset = std::max<int64_t>(offset, 0);
  if (offset >= res.total) return res;
  if (limit < 1) limit = 100;
  std::stable_sort(matches.begin(), matches.end(), [&](const SearchHit& a, const SearchHit& b) {
    return compareRecords(*a.record, *b.record, sortBy, asc);
  });
  res.results.emplace(matches.begin() + offset, matches.begin() + std::min(res.total, offset + limit));
  return res;
}

// The same page, allowing any order among records the rule leaves unordered.
void expectSamePage(const SearchResult& got, const SearchResult& want, std::string_view sortBy, bool asc,
                    const std::string& what) {
  ASSERT_EQ(got.total, want.total) << what;
  ASSERT_EQ(got.results.has_value(), want.results.has_value()) << what;
  if (!want.results) return;
  ASSERT_EQ(got.results->size(), want.results->size()) << what;
  for (size_t i = 0; i < want.results->size(); i++) {
    const SearchHit& g = (*got.results)[i];
    const SearchHit& w = (*want.results)[i];
    bool tie = !compareRecords(*g.record, *w.record, sortBy, asc) && !compareRecords(*w.record, *g.record, sortBy, asc);
    EXPECT_TRUE(tie) << what << " at " << i << ": got " << g.record->Path() << ", want " << w.record->Path();
    EXPECT_EQ(g.contentHit, w.contentHit) << what;
    EXPECT_TRUE(!g.contentHit || g.HasContent()) << what;
  }
  // Each record at most once, and every snippet belongs to its record.
  std::set<const FileRecord*> seen;
  std::map<const FileRecord*, std::string> snippets;
  for (const SearchHit& w : *want.results) snippets[w.record.get()] = w.snippet;
  for (const SearchHit& g : *got.results) {
    EXPECT_TRUE(seen.insert(g.record.get()).second) << what << ": " << g.record->Path() << " twice";
    if (snippets.count(g.record.get())) {
      EXPECT_EQ(g.snippet, snippets[g.record.get()]) << what;
    }
  }
}

// A generated index: nested folders with word names (some non-ASCII, some
// upper-case, shared names across folders for ties), files with common
// extensions, few distinct sizes and times (more ties), a few cached texts.
struct Corpus {
  std::shared_ptr<Index> index = NewIndex();
  std::vector<std::string> folders;
  std::vector<std::string> names;
};

Corpus makeCorpus(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"report", "Docs", "data", "alpha", "Beta", "notes", "café", "ΣΟΦΙΑ", "straße",
                         "a+b", "x y", "kelvin", "img", "docs", "src", "Ünïcode", "log", "old"};
  const char* exts[] = {"txt", "TXT", "md", "pdf", "tmp", "log", "", "tar.gz", "c"};
  Corpus c;
  c.folders.push_back("/r");
  RecordList batch;
  batch.push_back(folder("/r", 0, 5));
  const char* texts[] = {"alpha beta gamma", "The Quick brown fox", "report on docs and data",
                         "ΣΟΦΙΑ and École", "nothing to see"};
  while (batch.size() < n) {
    const std::string& parent = c.folders[rng() % c.folders.size()];
    std::string name = words[rng() % std::size(words)];
    if (rng() % 3 == 0) name += std::to_string(rng() % 10);
    c.names.push_back(name);
    std::string p = parent + "/" + name;
    if (rng() % 6 == 0 && c.folders.size() < n / 4) {
      c.folders.push_back(p);
      batch.push_back(folder(p, 0, rng() % 4));
    } else {
      std::string ext = exts[rng() % std::size(exts)];
      if (!ext.empty()) p += "." + ext;
      int64_t t = rng() % 5;
      RecordRef r = file(p, rng() % 7, rng() % 2 ? t : t + 1, t);
      if (rng() % 10 == 0) {
        c.index->Content().StoreContent(r->Path(), texts[rng() % std::size(texts)]);
        r->SetHasContent(rng() % 2 == 0);
      } else if (rng() % 20 == 0) {
        r->SetHasContent(true);  // marked, but its text is not in the cache
      }
      batch.push_back(r);
    }
  }
  c.index->BatchAdd(batch);
  return c;
}

struct QueryCase {
  std::string query;
  bool content;
  std::string folder;
  std::vector<std::string> excludes;
  std::string sort;
  bool asc;
  int64_t limit, offset;
  std::string Describe() const {
    std::string d = "q=" + ::testing::PrintToString(query) + " content=" + std::to_string(content) +
                    " folder=" + folder + " sort=" + sort + " asc=" + std::to_string(asc) +
                    " limit=" + std::to_string(limit) + " offset=" + std::to_string(offset) + " excludes=";
    for (const auto& e : excludes) d += "[" + e + "]";
    return d;
  }
};

QueryCase randomQuery(std::mt19937& rng, const Corpus& c) {
  const char* sorts[] = {"", "name", "Path", "size", "created", "MODIFIED", "ext", "type", "date"};
  const char* extras[] = {"*.txt", "?e*", "*o*", "docs/", "/r/", "a+b", "report*", "\"x y\"", "*.TAR.GZ",
                          "σοφια", "r/d", "*/*a*", "\"ALPHA beta\"", "content:alpha", "CONTENT: \"brown fox\""};
  const int64_t limits[] = {0, 1, 7, 100, 600};
  const int64_t offsets[] = {-3, 0, 0, 5, 450, 1000};
  QueryCase q;
  int kind = rng() % 4;
  if (kind == 0) {
    q.query = "";
  } else if (kind == 1) {
    const std::string& name = c.names[rng() % c.names.size()];
    size_t a = rng() % name.size();
    q.query = name.substr(a, 1 + rng() % 4);  // may cut a character: bad bytes become U+FFFD
  } else {
    q.query = extras[rng() % std::size(extras)];
    if (rng() % 3 == 0) q.query += std::string(" ") + extras[rng() % std::size(extras)];
  }
  q.content = rng() % 4 == 0;
  if (rng() % 3 == 0) {
    q.folder = c.folders[rng() % c.folders.size()];
    if (rng() % 2) q.folder += "/";
    if (rng() % 3 == 0) q.folder = text::ToLower(q.folder);
    if (rng() % 4 == 0) q.folder = q.folder.substr(0, q.folder.size() - 1);  // a plain text prefix
  }
  if (rng() % 2) q.excludes = {".TXT", " log ", "tmp"};
  if (rng() % 5 == 0) q.excludes.push_back("gz");
  q.sort = sorts[rng() % std::size(sorts)];
  q.asc = rng() % 2;
  q.limit = limits[rng() % std::size(limits)];
  q.offset = offsets[rng() % std::size(offsets)];
  return q;
}

void runAgainstOracle(const Corpus& c, uint32_t seed, int queries) {
  std::mt19937 rng(seed);
  int withMatches = 0, content = 0;
  for (int k = 0; k < queries; k++) {
    QueryCase q = randomQuery(rng, c);
    SearchResult got = c.index->Search(q.query, q.content, q.folder, q.excludes, q.sort, q.asc, q.limit, q.offset);
    SearchResult want = oracle(*c.index, q.query, q.content, q.folder, q.excludes, q.sort, q.asc, q.limit, q.offset);
    expectSamePage(got, want, q.sort, q.asc, q.Describe());
    if (::testing::Test::HasFailure()) return;
    withMatches += want.total > 0;
    content += want.results && !want.results->empty() && want.results->front().contentHit;
  }
  // The generator must reach both empty and non-empty answers, and content hits.
  EXPECT_GT(withMatches, queries / 3);
  EXPECT_LT(withMatches, queries);
  EXPECT_GT(content, 0);
}

TEST(Search, AgreesWithOracleOnSmallIndexes) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    Corpus c = makeCorpus(3000, seed);
    runAgainstOracle(c, seed * 7, 300);
  }
}

// From 20000 records a name search is split over the workers; the answers
// must not change at the boundary.
TEST(Search, AgreesWithOracleAroundTheParallelThreshold) {
  for (size_t n : {kParallelSearchFrom - 1, kParallelSearchFrom + 1500}) {
    Corpus c = makeCorpus(n, static_cast<uint32_t>(n));
    runAgainstOracle(c, 99, 60);
  }
}

// ---------------------------------------------------------------- the rules

TEST(MatchSplit, Table) {
  struct Case {
    size_t n;
    bool content, token, scope;
    size_t procs;
    bool parallel;
    size_t workers, chunk;
  } cases[] = {
      {19999, false, true, false, 2, false, 0, 0},   {20000, false, true, false, 2, true, 2, 10000},
      {20000, false, false, true, 4, true, 4, 5000}, {100000, false, false, false, 2, false, 0, 0},
      {5, true, true, false, 8, true, 5, 1},          {0, true, true, false, 8, true, 0, 0},
      {9, true, true, false, 4, true, 3, 3},          {10, true, true, false, 4, true, 4, 3},
      {20001, false, true, false, 3, true, 3, 6667},  {7, true, true, false, 0, true, 1, 7},
  };
  for (const Case& c : cases) {
    MatchSplit s = PlanMatchSplit(c.n, c.content, c.token, c.scope, c.procs);
    EXPECT_EQ(s.parallel, c.parallel) << c.n;
    EXPECT_EQ(s.workers, c.workers) << c.n;
    EXPECT_EQ(s.chunk, c.chunk) << c.n;
  }
}

TEST(CompareRecords, EveryKeyBothDirections) {
  RecordRef dirB = folder("/x/b", 0, 10), dirA = folder("/y/a", 0, 10);
  RecordRef small = file("/x/zeta.txt", 1, 30, 20), big = file("/y/alpha.txt", 9, 10, 40);
  RecordRef bigToo = file("/x/Beta.md", 9, 10, 40), plain = file("/x/noext", 5, 10, 40);
  RecordRef upper = file("/x/Alpha.TXT", 2, 20, 20);
  struct Case {
    const char* key;
    RecordRef a, b;
    bool want;  // a before b ascending; descending must give the swapped answer
  } cases[] = {
      {"name", big, small, true},       {"name", upper, big, false},  // "alpha.txt" both: equal
      {"", big, small, true},           {"bogus", big, small, true},
      {"path", small, big, true},       {"path", dirB, small, true},  // "/x/b" < "/x/zeta.txt"
      {"path", upper, dirB, true},      // "/x/alpha.txt" < "/x/b"
      {"size", small, big, true},       {"size", big, bigToo, true},  // equal sizes: "alpha" before "beta"
      {"size", bigToo, big, false},     {"SIZE", plain, big, true},
      {"created", big, small, true},    {"created", bigToo, big, false},
      {"modified", small, big, true},   {"Modified", upper, big, true},
      {"ext", dirB, big, true},         {"type", big, dirA, false},   // folders first
      {"ext", dirA, dirB, true},        // both folders: by name
      {"ext", plain, bigToo, true},     // no extension first
      {"ext", bigToo, small, true},     // "md" < "txt"
      {"type", big, upper, false},      // same extension, same lower name
      {"type", big, small, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.a->Path() + " vs " + c.b->Path());
    EXPECT_EQ(compareRecords(*c.a, *c.b, c.key, true), c.want);
    // Descending is the same relation with a and b swapped.
    EXPECT_EQ(compareRecords(*c.a, *c.b, c.key, false), compareRecords(*c.b, *c.a, c.key, true));
    EXPECT_EQ(compareRecords(*c.b, *c.a, c.key, false), c.want);
  }
}

TEST(Search, HeapAndFullSortGiveTheSamePage) {
  auto index = NewIndex();
  RecordList batch;
  std::mt19937 rng(5);
  for (int i = 0; i < 1500; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "/h/item%04d.%s", static_cast<int>(rng() % 10000), i % 3 ? "txt" : "md");
    batch.push_back(i % 7 == 0 ? folder(std::string(name) + "d" + std::to_string(i), rng() % 50, rng() % 9)
                               : file(std::string(name) + std::to_string(i), rng() % 50, rng() % 9, rng() % 9));
  }
  batch.push_back(file("/h/unrelated.bin"));
  index->BatchAdd(batch);
  for (const char* key : {"name", "path", "size", "created", "modified", "ext", "type"}) {
    for (bool asc : {true, false}) {
      // offset 0: a page end of 100 over 1500 matches picks with the heap;
      // offset 450: a page end of 550 sorts everything.
      for (int64_t offset : {0, 450}) {
        std::string what = std::string(key) + (asc ? " asc" : " desc") + " offset " + std::to_string(offset);
        SearchResult got = index->Search("item", false, "", {}, key, asc, 100, offset);
        SearchResult want = oracle(*index, "item", false, "", {}, key, asc, 100, offset);
        ASSERT_EQ(got.total, 1500) << what;
        expectSamePage(got, want, key, asc, what);
      }
    }
  }
}

// Written with POSIX paths; the Windows flavour of paths has its own tests.
#ifndef _WIN32
TEST(Search, PagingAndEmptyResults) {
  auto index = NewIndex();
  RecordList batch;
  for (int i = 0; i < 250; i++) batch.push_back(file("/p/f" + std::to_string(1000 + i) + ".txt"));
  index->BatchAdd(batch);
  struct Case {
    int64_t limit, offset;
    bool list;
    size_t size;
    std::string first;
  } cases[] = {
      {0, 0, true, 100, "/p/f1000.txt"},   {-5, 0, true, 100, "/p/f1000.txt"},
      {10, -1, true, 10, "/p/f1000.txt"},  {100, 200, true, 50, "/p/f1200.txt"},  // a short last page
      {100, 250, false, 0, ""},            {100, 9999, false, 0, ""},
      {INT64_MAX, 240, true, 10, "/p/f1240.txt"},
  };
  for (const Case& c : cases) {
    SearchResult r = index->Search("f", false, "", {}, "name", true, c.limit, c.offset);
    EXPECT_EQ(r.total, 250);
    ASSERT_EQ(r.results.has_value(), c.list) << c.limit << " " << c.offset;
    if (!c.list) continue;
    EXPECT_EQ(r.results->size(), c.size);
    EXPECT_EQ(r.results->front().record->Path(), c.first);
  }
  SearchResult none = index->Search("nothing-like-this", false, "", {}, "name", true, 100, 0);
  EXPECT_EQ(none.total, 0);
  EXPECT_FALSE(none.results.has_value());
  auto empty = NewIndex();
  SearchResult emptyContent = empty->Search("x", true, "", {}, "", true, 100, 0);
  EXPECT_EQ(emptyContent.total, 0);
  EXPECT_FALSE(emptyContent.results.has_value());
}

TEST(Search, ScopesExcludesAndListings) {
  auto index = NewIndex();
  index->BatchAdd({folder("/c"), folder("/c/foo"), file("/c/foo/a.txt"), file("/c/foobar.txt"),
                   file("/c/Foo/b.TXT"), file("/c/food/x"), folder("/c/my.dir"), file("/c/.profile"),
                   file("/c/notes."), file("/d/e.txt")});
  struct Case {
    std::string query, folder;
    std::vector<std::string> excludes;
    std::vector<std::string> want;  // by name, ascending
  } cases[] = {
      {"", "", {}, {"/c/.profile", "/c/foo/a.txt", "/c/Foo/b.TXT", "/c", "/d/e.txt", "/c/foo", "/c/foobar.txt",
                    "/c/my.dir", "/c/notes.", "/c/food/x"}},
      // The scope is a plain prefix of the lower-cased path.
      {"  \t ", "/c/foo", {}, {"/c/foo/a.txt", "/c/Foo/b.TXT", "/c/foo", "/c/foobar.txt", "/c/food/x"}},
      {"", "/C/FOO//", {}, {"/c/foo/a.txt", "/c/Foo/b.TXT", "/c/foo", "/c/foobar.txt", "/c/food/x"}},
      {"", "/c/foo\\", {}, {"/c/foo/a.txt", "/c/Foo/b.TXT", "/c/foo", "/c/foobar.txt", "/c/food/x"}},
      {"", "/c/foo/", {".TXT", " Txt "}, {"/c/foo", "/c/food/x"}},
      // Folders and names without an extension are never excluded.
      {"", "/c/", {"txt", "profile", "dir"}, {"/c", "/c/foo", "/c/my.dir", "/c/notes.", "/c/food/x"}},
      {"content:", "/d", {}, {"/d/e.txt"}},  // nothing after the prefix: a listing
      {"CONTENT:   ", "/d", {}, {"/d/e.txt"}},
      {"foo/", "", {}, {"/c/foo/a.txt", "/c/Foo/b.TXT"}},  // not the folder /c/foo itself
      {"/c/fo", "", {}, {"/c/foo/a.txt", "/c/Foo/b.TXT", "/c/foo", "/c/foobar.txt", "/c/food/x"}},
      {"c/foo/a", "", {}, {"/c/foo/a.txt"}},
      {"/c/*/*.txt", "", {}, {"/c/foo/a.txt", "/c/Foo/b.TXT"}},
  };
  for (const Case& c : cases) {
    SearchResult r = index->Search(c.query, false, c.folder, c.excludes, "name", true, 100, 0);
    EXPECT_EQ(paths(r), c.want) << "query '" << c.query << "' folder '" << c.folder << "'";
    EXPECT_EQ(r.total, static_cast<int64_t>(c.want.size()));
  }
}

TEST(Search, ContentMode) {
  auto index = NewIndex();
  RecordRef report = file("/t/report.txt"), notes = file("/t/notes.md"), marked = file("/t/marked.txt");
  RecordRef byName = file("/t/annual.txt"), dir = folder("/t/annual report"), other = file("/u/x.txt");
  index->BatchAdd({report, notes, marked, byName, dir, other});
  ContentManager& cm = index->Content();
  cm.StoreContent("/t/report.txt", "The Annual Report\nfor 2024, in short.");
  cm.StoreContent("/t/notes.md", "annual numbers; see the report");
  cm.StoreContent("/t/annual.txt", "nothing relevant");
  cm.StoreContent("/t/annual report", "a folder's text is never searched");
  cm.StoreContent("/u/x.txt", "annual report elsewhere");
  marked->SetHasContent(true);  // marked, but no cached text: never a match

  struct Case {
    std::string query;
    bool content;
    std::string folder;
    std::vector<std::string> want;
  } cases[] = {
      {"content:\"annual report\"", false, "/t", {"/t/notes.md", "/t/report.txt"}},  // both words, any order
      {"annual report", true, "/t", {"/t/notes.md", "/t/report.txt"}},
      {"CONTENT:Annual", false, "/t", {"/t/notes.md", "/t/report.txt"}},
      {"content:annual", false, "", {"/t/notes.md", "/t/report.txt", "/u/x.txt"}},
      {"report*", true, "", {}},  // wildcards are plain characters in texts
      {"marked", true, "", {}},
  };
  for (const Case& c : cases) {
    SearchResult r = index->Search(c.query, c.content, c.folder, {}, "name", true, 100, 0);
    EXPECT_EQ(paths(r), c.want) << c.query;
    if (!r.results) continue;
    for (const SearchHit& h : *r.results) {
      EXPECT_TRUE(h.HasContent());
      EXPECT_FALSE(h.snippet.empty());
      EXPECT_FALSE(h.record->IsDir());
    }
  }
  SearchResult r = index->Search("content:\"annual report\"", false, "/t", {}, "name", true, 100, 0);
  ASSERT_TRUE(r.results);
  EXPECT_EQ((*r.results)[1].snippet, "The Annual Report for 2024, in short.");
  EXPECT_EQ((*r.results)[0].snippet, "annual numbers; see the report");
  // The index's own record is not changed by a content match.
  EXPECT_FALSE(report->HasContent());
  // Name mode returns the index's records, without snippets.
  SearchResult byNameMode = index->Search("annual", false, "", {}, "name", true, 100, 0);
  EXPECT_EQ(paths(byNameMode), (std::vector<std::string>{"/t/annual report", "/t/annual.txt"}));
  for (const SearchHit& h : *byNameMode.results) EXPECT_TRUE(h.snippet.empty());
}

#endif  // _WIN32

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// Searches on several threads while the index and the content cache change
// underneath: every answer must still be a consistent page of some snapshot.
// Run under ThreadSanitizer, this is the check that workers, snapshots and
// cached texts are shared safely.
TEST(Search, ConcurrentWithChanges) {
  auto index = NewIndex();
  RecordList batch;
  for (int i = 0; i < 30000; i++) batch.push_back(file("/w/d" + std::to_string(i % 300) + "/f" + std::to_string(i) + ".txt"));
  index->BatchAdd(batch);
  for (int i = 0; i < 50; i++) index->Content().StoreContent("/w/d1/f" + std::to_string(300 * i + 1) + ".txt", "alpha beta");

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  auto searcher = [&](int k) {
    const char* queries[] = {"f1", "*.txt", "d1/", "content:alpha", ""};
    for (int n = 0; !stop; n++) {
      const char* q = queries[(n + k) % 5];
      SearchResult r = index->Search(q, false, n % 2 ? "/w/d1" : "", {"log"}, n % 3 ? "name" : "size", n % 2, 50, 0);
      if (r.results) {
        for (size_t j = 1; j < r.results->size(); j++)
          EXPECT_FALSE(compareRecords(*(*r.results)[j].record, *(*r.results)[j - 1].record, n % 3 ? "name" : "size",
                                      n % 2))
              << q;
        EXPECT_LE(static_cast<int64_t>(r.results->size()), r.total);
      }
      answered++;
    }
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < 3; k++) threads.emplace_back(searcher, k);
  for (int round = 0; round < 40; round++) {
    RecordList more;
    for (int i = 0; i < 200; i++)
      more.push_back(file("/w/new" + std::to_string(round) + "/g" + std::to_string(i) + ".txt"));
    index->BatchAdd(more);
    index->Remove("/w/d1/f" + std::to_string(300 * round + 1) + ".txt");
    index->Rename("/w/new" + std::to_string(round), "/w/moved" + std::to_string(round), true);
    index->Content().StoreContent("/w/new" + std::to_string(round) + "/g1.txt", "alpha");
    if (round % 10 == 9) index->RemovePrefix("/w/moved" + std::to_string(round - 5));
  }
  while (answered < 60) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(index->Search("", false, "", {}, "", true, 1, 0).total, static_cast<int64_t>(index->Count()));
}

}  // namespace
}  // namespace velk
