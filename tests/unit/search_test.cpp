// Search: the ranking rule, the matching split, and Index::Search itself,
// checked against a literal per-record reading of the rules (the oracle)
// over generated indexes, plus tables for the rules a generator rarely hits.
#include "engine/search.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>

#include "engine/index.h"
#include "engine/matcher.h"
#include "engine/ranking.h"
#include "platform/paths.h"
#include "platform/sanitizers.h"
#include "platform/unicode.h"
#include "support/wait.h"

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
                    const std::vector<std::string>& excludes, std::string_view sortBy, bool asc,
                    int64_t limit, int64_t offset) {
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
  for (const FileRecord* r : *snap) {
    std::string pathLower = r->PathLower();
    if (contentMode && !tokens.empty() && r->IsDir()) continue;
    if (!scope.empty() && pathLower.rfind(scope, 0) != 0) continue;
    if (!r->Ext().empty() && ex.count(std::string(r->Ext()))) continue;
    if (contentMode && !tokens.empty()) {
      if (!r->HasContent() && !index.Content().HasCached(r->Path())) continue;
      auto [found, snippet] = index.Content().SearchCachedContent(r->Path(), tokens);
      if (found) matches.push_back({RecordRef(r), snippet, true});
      continue;
    }
    bool ok = true;
    for (const tokenMatcher& m : matchers) ok = ok && m.Match(r->NameLower(), pathLower);
    if (ok) matches.push_back({RecordRef(r), "", false});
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
    bool tie = !compareRecords(*g.record, *w.record, sortBy, asc) &&
               !compareRecords(*w.record, *g.record, sortBy, asc);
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
  const char* words[] = {"report", "Docs", "data",   "alpha", "Beta", "notes", "café",    "ΣΟΦΙΑ", "straße",
                         "a+b",    "x y",  "kelvin", "img",   "docs", "src",   "Ünïcode", "log",   "old"};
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
  const char* extras[] = {"*.txt",          "?e*",           "*o*",
                          "docs/",          "/r/",           "a+b",
                          "report*",        "\"x y\"",       "*.TAR.GZ",
                          "σοφια",          "r/d",           "*/*a*",
                          "\"ALPHA beta\"", "content:alpha", "CONTENT: \"brown fox\""};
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
    SearchResult got =
        c.index->Search(q.query, q.content, q.folder, q.excludes, q.sort, q.asc, q.limit, q.offset);
    SearchResult want =
        oracle(*c.index, q.query, q.content, q.folder, q.excludes, q.sort, q.asc, q.limit, q.offset);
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
      {5, true, true, false, 8, true, 5, 1},         {0, true, true, false, 8, true, 0, 0},
      {9, true, true, false, 4, true, 3, 3},         {10, true, true, false, 4, true, 4, 3},
      {20001, false, true, false, 3, true, 3, 6667}, {7, true, true, false, 0, true, 1, 7},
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
      {"name", big, small, true},      {"name", upper, big, false},  // "alpha.txt" both: equal
      {"", big, small, true},          {"bogus", big, small, true},    {"path", small, big, true},
      {"path", dirB, small, true},                                   // "/x/b" < "/x/zeta.txt"
      {"path", upper, dirB, true},                                   // "/x/alpha.txt" < "/x/b"
      {"size", small, big, true},      {"size", big, bigToo, true},  // equal sizes: "alpha" before "beta"
      {"size", bigToo, big, false},    {"SIZE", plain, big, true},     {"created", big, small, true},
      {"created", bigToo, big, false}, {"modified", small, big, true}, {"Modified", upper, big, true},
      {"ext", dirB, big, true},        {"type", big, dirA, false},  // folders first
      {"ext", dirA, dirB, true},                                    // both folders: by name
      {"ext", plain, bigToo, true},                                 // no extension first
      {"ext", bigToo, small, true},                                 // "md" < "txt"
      {"type", big, upper, false},                                  // same extension, same lower name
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

// Run over an index whose entries have their own creation times and over one
// where every creation time is the modification time (the usual scan).
TEST(Search, HeapAndFullSortGiveTheSamePage) {
  for (bool ownCreated : {true, false}) {
    auto index = NewIndex();
    RecordList batch;
    std::mt19937 rng(5);
    for (int i = 0; i < 1500; i++) {
      char name[32];
      std::snprintf(name, sizeof name, "/h/item%04d.%s", static_cast<int>(rng() % 10000),
                    i % 3 ? "txt" : "md");
      const int64_t modified = rng() % 9, created = ownCreated ? rng() % 9 : modified;
      batch.push_back(i % 7 == 0
                          ? folder(std::string(name) + "d" + std::to_string(i), rng() % 50, modified)
                          : file(std::string(name) + std::to_string(i), rng() % 50, created, modified));
    }
    batch.push_back(file("/h/unrelated.bin"));
    index->BatchAdd(batch);
    for (const char* key : {"name", "path", "size", "created", "modified", "ext", "type"}) {
      for (bool asc : {true, false}) {
        // offset 0: a page end of 100 over 1500 matches picks with the heap;
        // offset 450: a page end of 550 sorts everything.
        for (int64_t offset : {0, 450}) {
          std::string what = std::string(key) + (asc ? " asc" : " desc") + " offset " +
                             std::to_string(offset) + (ownCreated ? " own created" : " created = modified");
          SearchResult got = index->Search("item", false, "", {}, key, asc, 100, offset);
          SearchResult want = oracle(*index, "item", false, "", {}, key, asc, 100, offset);
          ASSERT_EQ(got.total, 1500) << what;
          expectSamePage(got, want, key, asc, what);
        }
      }
    }
  }
}

// The snapshot's positions sorted by PathLower, equal paths by position: the
// order a path-sorted search must produce exactly.
std::vector<uint32_t> pathOrderBySort(const IndexSnapshot& s) {
  std::vector<uint32_t> want(s.Size());
  for (size_t i = 0; i < want.size(); i++) want[i] = static_cast<uint32_t>(i);
  std::sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) {
    std::string pa = s.records[a]->PathLower(), pb = s.records[b]->PathLower();
    return pa != pb ? pa < pb : a < b;
  });
  return want;
}

void expectKeptPathOrder(Index& index, const std::string& what) {
  std::shared_ptr<const IndexSnapshot> s = index.GetSnapshot();
  const KeptOrder& kept = rank::KeptPathOrder(*s);
  std::vector<uint32_t> want = pathOrderBySort(*s);
  ASSERT_EQ(kept.order.size(), want.size()) << what;
  for (size_t k = 0; k < want.size(); k++) {
    ASSERT_EQ(kept.order[k], want[k]) << what << " at " << k << ": got " << s->records[kept.order[k]]->Path()
                                      << ", want " << s->records[want[k]]->Path();
    ASSERT_EQ(kept.rank[kept.order[k]], k) << what;
  }
  EXPECT_EQ(&rank::KeptPathOrder(*s), &kept) << what << ": built once per snapshot";
}

// The kept path order is built from the folder tree, so it must place a
// folder's block where plain byte order puts it: after names that sort before
// the separator ("a-c", "a.txt", "a b") and before those after it.
// `got` is the page of `want` (the whole result order) from `offset`, at most
// `limit` rows, with the exact total.
::testing::AssertionResult IsPageOf(const SearchResult& got, const std::vector<const FileRecord*>& want,
                                    int64_t offset, size_t limit) {
  if (got.total != static_cast<int64_t>(want.size()))
    return ::testing::AssertionFailure() << "total " << got.total << ", want " << want.size();
  const size_t from = std::min(want.size(), static_cast<size_t>(offset));
  const size_t to = std::min(want.size(), from + limit);
  if (got.results.has_value() != (from < to))
    return ::testing::AssertionFailure()
           << (got.results ? "a page" : "no page") << " for rows " << from << "-" << to;
  if (!got.results) return ::testing::AssertionSuccess();
  if (got.results->size() != to - from)
    return ::testing::AssertionFailure() << got.results->size() << " rows, want " << to - from;
  for (size_t k = from; k < to; k++) {
    if ((*got.results)[k - from].record.get() != want[k])
      return ::testing::AssertionFailure()
             << "at " << k << ": got " << (*got.results)[k - from].record->Path() << ", want "
             << want[k]->Path();
  }
  return ::testing::AssertionSuccess();
}

// An absolute path of `parts` with the native separator.
std::string nativePath(std::initializer_list<const char*> parts) {
  std::string out;
  for (const char* part : parts) out += std::string(1, path::kSeparator) + part;
  return out;
}

TEST(PathOrder, AgreesWithSortingWholePaths) {
  const std::string sep(1, path::kSeparator);
  const auto p = nativePath;
  struct Case {
    const char* what;
    std::vector<std::string> files, folders;
  } cases[] = {
      {"names around a folder's block",
       {p({"a", "b"}), p({"a-c"}), p({"a.txt"}), p({"a b", "x"}), p({"a0"}), p({"a", "b", "c"}), p({"a!"})},
       {p({"a"}), p({"a", "b"})}},
      {"folders that differ only in case share one block",
       {p({"r", "Docs", "b.txt"}), p({"r", "docs", "a.txt"}), p({"r", "DOCS", "a.txt"}), p({"r", "docs-old"}),
        p({"r", "Docs", "z", "q"})},
       {p({"r"}), p({"r", "Docs"}), p({"r", "docs"})}},
      {"a folder with no entries of its own between others",
       {p({"m", "deep", "er", "x"}), p({"m", "deep.txt"}), p({"m", "deep-er", "y"}), p({"m", "d"})},
       {}},
      {"equal paths keep their positions", {p({"q", "Same"}), p({"q", "same"}), p({"q", "SAME"})}, {}},
      {"the root itself", {sep, p({"top"}), p({"top", "in"})}, {}},
  };
  for (const Case& c : cases) {
    auto index = NewIndex();
    RecordList batch;
    for (const std::string& f : c.folders) batch.push_back(folder(f));
    for (const std::string& f : c.files) batch.push_back(file(f));
    index->BatchAdd(batch);
    expectKeptPathOrder(*index, c.what);
  }
  // A name holding the separator (never made from a path) cannot be placed
  // by the tree: the order falls back to comparing whole paths.
  auto index = NewIndex();
  RecordRef odd = NewFileRecordInDir(nullptr, "a" + sep + "m", 0, 0, 0, false);
  index->BatchAdd({odd, file(p({"a", "b"})), file(p({"a", "z"})), file(p({"a-"}))});
  expectKeptPathOrder(*index, "a name with a separator");
  // Generated indexes: many folders, shared and case-varied names.
  for (uint32_t seed : {4u, 5u}) {
    Corpus c = makeCorpus(5000, seed);
    expectKeptPathOrder(*c.index, "generated " + std::to_string(seed));
  }
}

// After a small change the new snapshot carries the previous one's path
// order over (no query has to build it again); the carried order must be the
// one a build from scratch gives, with entries added, removed, replaced in
// place and differing from others only in case. A large change carries
// nothing, and the order is built as before.
TEST(PathOrder, CarriedOverASmallChangeAsABuildWouldMakeIt) {
  Corpus c = makeCorpus(4000, 11);
  std::mt19937 rng(12);
  rank::KeptPathOrder(*c.index->GetSnapshot());
  auto randomPath = [&](const char* prefix) {
    std::string name = c.names[rng() % c.names.size()];
    if (rng() % 2)  // a case twin
      for (char& ch : name) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
    return c.folders[rng() % c.folders.size()] + "/" + prefix + name;
  };
  for (int round = 0; round < 12; round++) {
    const std::string what = "round " + std::to_string(round);
    std::vector<std::string> paths;
    for (const FileRecord* r : c.index->GetSnapshot()->records) paths.push_back(r->Path());
    RecordList adds;
    const bool large = round == 9;
    for (size_t k = 0, count = large ? 1500 : rng() % 30; k < count; k++)
      adds.push_back(file(randomPath("")));
    if (round % 3 == 1) {  // a new folder with entries of its own
      const std::string dir = randomPath("new");
      adds.push_back(folder(dir));
      for (int k = 0; k < 5; k++) adds.push_back(file(dir + "/" + c.names[rng() % c.names.size()]));
    }
    for (int k = 0; k < 5; k++) adds.push_back(file(paths[rng() % paths.size()], 99));  // replaced in place
    c.index->BatchAdd(adds);
    for (int k = 0; k < 8; k++) c.index->Remove(paths[rng() % paths.size()]);
    if (round % 4 == 2) c.index->RemovePrefix(c.folders[1 + rng() % (c.folders.size() - 1)]);
    std::shared_ptr<const IndexSnapshot> s = c.index->GetSnapshot();
    if (!VELK_TSAN) {  // where snapshots are not recycled, nothing is carried
      EXPECT_EQ(s->pathOrder.load() != nullptr, !large) << what << ": carried only over a small change";
    }
    expectKeptPathOrder(*c.index, what);
  }
}

// A folder with another folder of the index below it shares that one's text;
// whatever order folders first appear in, and after a change frees the
// deepest one, each entry's folder text must be its folder's lower path.
TEST(FolderTable, EachFolderReadsItsOwnLowerPath) {
  const auto p = nativePath;
  auto expectTexts = [](Index& index, const std::string& what) {
    std::shared_ptr<const IndexSnapshot> s = index.GetSnapshot();
    for (size_t i = 0; i < s->Size(); i++) {
      const DirNode* d = s->records[i]->Dir();
      if (!d) continue;
      ASSERT_NE(s->folderOf[i], IndexSnapshot::kNoDir) << what;
      std::string scratch;
      EXPECT_EQ(s->FolderLower(s->folderOf[i]), d->PathLower(scratch))
          << what << ": " << s->records[i]->Path();
    }
  };
  struct Case {
    const char* what;
    std::vector<std::string> paths;
  } cases[] = {
      {"a middle folder first, then its parent, then the deepest",
       {p({"A", "B", "x"}), p({"A", "y"}), p({"A", "B", "C", "z"})}},
      {"the deepest first", {p({"A", "B", "C", "z"}), p({"A", "B", "x"}), p({"A", "y"}), p({"top"})}},
      {"lower forms kept per element",
       {p({"Ä", "Öl", "x"}), p({"Ä", "y"}), p({"Ä", "Öl", "Ünd", "z"}), p({"Ä", "Ölig", "w"})}},
      {"siblings whose names are prefixes of each other",
       {p({"r", "ab", "x"}), p({"r", "a", "y"}), p({"r", "abc", "z"}), p({"r", "a", "b", "q"})}},
  };
  for (const Case& c : cases) {
    auto index = NewIndex();
    RecordList batch;
    for (const std::string& f : c.paths) batch.push_back(file(f));
    index->BatchAdd(batch);
    expectTexts(*index, c.what);
    // The deepest file goes: its folder leaves the table, and the folders
    // that borrowed its text need another.
    index->Remove(c.paths[2]);
    expectTexts(*index, std::string(c.what) + ", after a removal");
  }
  Corpus c = makeCorpus(5000, 6);
  expectTexts(*c.index, "generated");
}

// The index's snapshot against one built from scratch from the same list:
// the same columns entry by entry (extension numbers may differ, but must
// name the same extensions).
void expectSameAsFullBuild(Index& index, const std::string& what) {
  std::shared_ptr<const IndexSnapshot> s = index.GetSnapshot();
  size_t nameBytes = 0;
  for (const FileRecord* r : s->records) nameBytes += r->NameLowerSize();
  std::unique_ptr<IndexSnapshot> full(IndexSnapshot::Build(s->records, nameBytes));
  ASSERT_EQ(s->Size(), full->Size()) << what;
  // Once asked for, the keys by size and time come with every later
  // snapshot (the full build's are made now, on asking).
  ASSERT_TRUE(s->HasKeys()) << what;
  ASSERT_FALSE(full->HasKeys()) << what;
  ASSERT_EQ(s->names.size(), full->names.size()) << what;
  std::map<std::string, unsigned> numbers;
  std::map<unsigned, std::string> extOf;
  for (size_t i = 0; i < s->Size(); i++) {
    const std::string at = what + ": " + s->records[i]->Path();
    ASSERT_EQ(s->NameLower(i), full->NameLower(i)) << at;
    ASSERT_EQ(s->folderOf[i] == IndexSnapshot::kNoDir, full->folderOf[i] == IndexSnapshot::kNoDir) << at;
    if (s->folderOf[i] != IndexSnapshot::kNoDir) {
      EXPECT_EQ(s->FolderLower(s->folderOf[i]), full->FolderLower(full->folderOf[i])) << at;
    }
    EXPECT_EQ(s->IsDir(i), full->IsDir(i)) << at;
    EXPECT_EQ(s->ExtLen(i), full->ExtLen(i)) << at;
    EXPECT_EQ(s->Ext(i), full->Ext(i)) << at;
    EXPECT_EQ(s->Keys().size[i], full->Keys().size[i]) << at;
    EXPECT_EQ(s->Keys().modified[i], full->Keys().modified[i]) << at;
    EXPECT_EQ(s->Keys().Created()[i], full->Keys().Created()[i]) << at;
    const unsigned id = IndexSnapshot::ExtIdOf(s->meta[i]), fullId = IndexSnapshot::ExtIdOf(full->meta[i]);
    EXPECT_EQ(id == IndexSnapshot::kNoExtId, fullId == IndexSnapshot::kNoExtId) << at;
    EXPECT_EQ(id == IndexSnapshot::kOtherExt, fullId == IndexSnapshot::kOtherExt) << at;
    if (id == IndexSnapshot::kNoExtId || id == IndexSnapshot::kOtherExt) continue;
    const std::string ext(s->Ext(i));
    EXPECT_EQ(numbers.emplace(ext, id).first->second, id) << at;
    EXPECT_EQ(extOf.emplace(id, ext).first->second, ext) << at;
  }
}

// A rebuild after a change keeps the columns of the entries the previous
// snapshot listed and reads only the changed ones; whatever the changes
// (files added, replaced in place, even by a folder, removed, folders
// renamed; created times that differ appearing midway), it must agree with
// a build from scratch, and go on agreeing over many rebuilds. The keys by
// size and time, built once a query sorts by size, are kept up too.
TEST(Snapshot, RebuildsAfterChangesAgreeWithAFullBuild) {
  std::mt19937 rng(11);
  auto index = NewIndex();
  const char* words[] = {"report", "Docs", "café", "ΣΟΦΙΑ", "x y", "img", "data"};
  const char* exts[] = {".txt", ".PDF", "", ".tar.gz", ".c", ".verylongext"};
  auto randomFolder = [&](int depth) {
    std::string p = "/r";
    for (int d = 0; d < depth; d++)
      p += std::string("/") + words[rng() % std::size(words)] + std::to_string(rng() % 3);
    return p;
  };
  std::vector<std::string> added;
  auto addSome = [&](size_t count, bool ownCreated) {
    RecordList batch;
    for (size_t k = 0; k < count; k++) {
      const std::string p = randomFolder(1 + static_cast<int>(rng() % 4)) + exts[rng() % std::size(exts)];
      const auto t = static_cast<int64_t>(rng() % 1000);
      batch.push_back(NewFileRecord(p, rng() % 5000, ownCreated ? t + 7 : t, t, rng() % 9 == 0));
      added.push_back(p);
    }
    index->BatchAdd(batch);
  };
  addSome(2000, false);
  EXPECT_FALSE(index->GetSnapshot()->HasKeys());
  index->Search("", false, "", {}, "size", true, 10, 0);
  for (int round = 0; round < 60; round++) {
    switch (round % 5) {
      case 0:
        addSome(1 + rng() % 40, round > 45);
        break;
      case 1: {
        index->Remove(added[rng() % added.size()]);  // entries after it move down
        RecordList batch;
        for (int k = 0; k < 10; k++) {
          // From round 31 on, the first own created times come in the middle.
          const auto t = static_cast<int64_t>(2000 + rng() % 100);
          batch.push_back(NewFileRecord(added[rng() % added.size()], rng() % 99, round > 30 ? t + 3 : t, t,
                                        rng() % 4 == 0));
        }
        index->BatchAdd(batch);
        break;
      }
      case 2:
        for (int k = 0; k < 10; k++) index->Remove(added[rng() % added.size()]);
        break;
      case 3:
        index->Rename(randomFolder(1), "/r/moved" + std::to_string(round), true);
        break;
      default:
        addSome(5, false);
        for (int k = 0; k < 5; k++) index->Remove(added[rng() % added.size()]);
        break;
    }
    expectSameAsFullBuild(*index, "round " + std::to_string(round));
  }
}

// Above the threshold a path-sorted first page is walked off the kept order
// and the total counted apart; every page must be the exact slice of the
// full order (equal paths by position), in both directions, whether the walk
// fills the page, gives up (rare matches) or is not tried (deep pages).
TEST(PathOrder, SearchPagesAreSlicesOfTheFullOrder) {
  auto index = NewIndex();
  RecordList batch;
  std::mt19937 rng(8);
  const char* names[] = {"Same.txt", "same.txt", "SAME.TXT", "a-b", "a.b", "a b", "rare-one"};
  for (size_t i = 0; batch.size() < kParallelSearchFrom + 8000; i++) {
    std::string dir = "/w/d" + std::to_string(i / 8) + (rng() % 2 ? "/Sub" : "/sub");
    std::string name = names[rng() % (std::size(names) - 1)];
    if (rng() % 5000 == 0) name = names[std::size(names) - 1];
    if (rng() % 3 == 0) name += std::to_string(rng() % 10);
    batch.push_back(file(dir + "/" + name));
  }
  index->BatchAdd(batch);
  ASSERT_GT(index->Count(), kParallelSearchFrom + 2000);
  std::shared_ptr<const IndexSnapshot> s = index->GetSnapshot();
  // Until broad path-sorted queries have asked for it, the snapshot keeps no
  // path order (while it is young), and pages are ranked by whole paths:
  // both ways are checked.
  SearchResult first = index->Search("", false, "", {"b"}, "path", true, 100, 0);
  EXPECT_EQ(s->pathOrder.load(), nullptr);
  SearchResult second = index->Search("", false, "", {"b"}, "path", true, 100, 0);
  ASSERT_TRUE(testing::WaitFor([&] { return s->pathOrder.load() != nullptr; },
                               "the order kept after the second broad path-sorted query"));
  const std::vector<uint32_t> full = pathOrderBySort(*s);
  ASSERT_TRUE(first.results && second.results);
  EXPECT_EQ(paths(first), paths(second));
  for (const char* query : {"", "same", "a", "rare-one", "sub/a", "nothing-like-it"}) {
    // The matches, from a search that keeps them all, in the full order.
    std::vector<const FileRecord*> matches;
    SearchResult all = index->Search(query, false, "", {"b"}, "size", true, 1 << 30, 0);
    std::set<const FileRecord*> hit;
    if (all.results)
      for (const SearchHit& h : *all.results) hit.insert(h.record.get());
    for (uint32_t i : full)
      if (hit.count(s->records[i])) matches.push_back(s->records[i]);
    for (bool asc : {true, false}) {
      std::vector<const FileRecord*> want = matches;
      if (!asc) std::reverse(want.begin(), want.end());
      for (int64_t offset : {0, 100, 3000}) {
        const std::string what =
            std::string("q=") + query + (asc ? " asc" : " desc") + " offset " + std::to_string(offset);
        SearchResult got = index->Search(query, false, "", {"b"}, "path", asc, 100, offset);
        ASSERT_TRUE(IsPageOf(got, want, offset, 100)) << what;
      }
    }
  }
}

// An index whose values sit where the kept orders are cut by compact keys:
// names sharing their first 8, 16 and more bytes (and equal names in
// folders differing in case), sizes on both sides of 2^27 and large ones
// that share a 32-bit key, zero, negative and far-future times, extensions
// of 6, 7 and 8 bytes sharing their start, folders named like files.
RecordList tiedRecords(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* names[] = {"img_20190512_a",
                         "img_20190512_b",
                         "img_20190512_abcdefgh1",
                         "img_20190512_abcdefgh",
                         "img_2019",
                         "img_201",
                         "img_20190",
                         "Report-Final.txt",
                         "report-final",
                         "a",
                         "",
                         "zz top"};
  const char* exts[] = {"", "abcdef", "abcdefg", "abcdefgh", "abcdefgz", "txt", "TXT"};
  const char* dirs[] = {"/t/a", "/t/A", "/t/b/c", "/t/b", "/t/img_2019"};
  const int64_t sizes[] = {-3,
                           -1,
                           0,
                           1,
                           7,
                           (int64_t{1} << 27) - 1,
                           int64_t{1} << 27,
                           (int64_t{1} << 27) + 1,
                           (int64_t{1} << 40) + 1,
                           (int64_t{1} << 40) + 2,
                           int64_t{1} << 40};
  const int64_t times[] = {-7, 0, 1, 1700000000, 0xFFFFFFFFLL, 0xFFFFFFFFLL + 5, 0x7FFFFFFFFFLL};
  RecordList out;
  for (size_t k = 0; out.size() < n; k++) {
    std::string name = names[rng() % std::size(names)];
    const std::string ext = exts[rng() % std::size(exts)];
    if (!ext.empty()) name += "." + ext;
    if (name.empty()) name = "x";
    if (rng() % 4 == 0) name += std::to_string(rng() % 3);
    const std::string p =
        std::string(dirs[rng() % std::size(dirs)]) + "/" + std::to_string(k / 16) + "/" + name;
    const int64_t t1 = times[rng() % std::size(times)], t2 = times[rng() % std::size(times)];
    if (rng() % 9 == 0)
      out.push_back(folder(p + "d" + std::to_string(k % 5), sizes[rng() % std::size(sizes)], t1));
    else
      out.push_back(file(p, sizes[rng() % std::size(sizes)], t1, t2));
  }
  return out;
}

// The snapshot's positions in the exact result order for a key: the rule,
// then the path, then the position (what every page is cut from).
std::vector<uint32_t> fullOrderBySort(const IndexSnapshot& s, SortKey key) {
  std::vector<std::string> pathLower(s.Size());
  for (size_t i = 0; i < s.Size(); i++) pathLower[i] = s.records[i]->PathLower();
  std::vector<uint32_t> want(s.Size());
  for (size_t i = 0; i < want.size(); i++) want[i] = static_cast<uint32_t>(i);
  std::sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) {
    if (key != SortKey::kPath) {
      if (compareRecords(*s.records[a], *s.records[b], key, true)) return true;
      if (compareRecords(*s.records[b], *s.records[a], key, true)) return false;
    }
    return pathLower[a] != pathLower[b] ? pathLower[a] < pathLower[b] : a < b;
  });
  return want;
}

const std::pair<const char*, SortKey> kKeys[] = {
    {"name", SortKey::kName},       {"path", SortKey::kPath},         {"size", SortKey::kSize},
    {"created", SortKey::kCreated}, {"modified", SortKey::kModified}, {"ext", SortKey::kExt}};

// Orders by name, size, times and type are cut by radix sorts on compact
// keys, then by the values where keys tie; they must equal the rule.
TEST(KeptOrders, AgreeWithTheResultOrder) {
  for (uint32_t seed : {1u, 2u}) {
    auto index = NewIndex();
    index->BatchAdd(tiedRecords(3000, seed));
    std::shared_ptr<const IndexSnapshot> s = index->GetSnapshot();
    ASSERT_GT(s->Size(), 2500u);
    for (const auto& [label, key] : kKeys) {
      const KeptOrder& kept = rank::KeptOrderFor(*s, key);
      const std::vector<uint32_t> want = fullOrderBySort(*s, key);
      ASSERT_EQ(kept.order.size(), want.size()) << label;
      for (size_t k = 0; k < want.size(); k++)
        ASSERT_EQ(kept.order[k], want[k])
            << label << " seed " << seed << " at " << k << ": got " << s->records[kept.order[k]]->Path()
            << ", want " << s->records[want[k]]->Path();
      EXPECT_EQ(&rank::KeptOrderFor(*s, key), &kept) << label << ": built once per snapshot";
    }
  }
  Corpus c = makeCorpus(5000, 6);
  std::shared_ptr<const IndexSnapshot> s = c.index->GetSnapshot();
  for (const auto& [label, key] : kKeys)
    ASSERT_EQ(rank::KeptOrderFor(*s, key).order, fullOrderBySort(*s, key)) << label << " generated";
}

// Above the threshold a broad query's matches are remembered, orders are
// kept once asked for twice, and pages are then walked off them. Asked
// cold, again (order built), and again (walked over the remembered set),
// interleaved with queries that differ only in excludes or scope, every page
// must be the exact slice of the full order and every total exact.
TEST(KeptOrders, RememberedMatchesGiveExactPages) {
  auto index = NewIndex();
  index->BatchAdd(tiedRecords(kParallelSearchFrom + 6000, 3));
  std::shared_ptr<const IndexSnapshot> s = index->GetSnapshot();
  ASSERT_GT(s->Size(), kParallelSearchFrom + 4000);
  struct Ask {
    const char* query;
    const char* folder;
    std::vector<std::string> excludes;
  } asks[] = {
      {"", "", {}},        {"", "", {"txt"}},        {"", "", {"abcdefgh"}},
      {"img", "", {}},     {"img", "", {"abcdefg"}}, {"img", "/t/a", {}},
      {"img", "/t/b", {}}, {"IMG 2019", "", {}},     {"b", "", {}},
      {"zz top", "", {}},  {"abcdefgh1", "", {}},    {"nothing-like-it", "", {}},
  };
  std::map<SortKey, std::vector<uint32_t>> full;
  for (const auto& [label, key] : kKeys) full[key] = fullOrderBySort(*s, key);
  std::map<const Ask*, std::set<const FileRecord*>> matchesOf;
  for (const Ask& a : asks) {
    SearchResult all = oracle(*index, a.query, false, a.folder, a.excludes, "name", true, 1 << 30, 0);
    if (all.results)
      for (const SearchHit& h : *all.results) matchesOf[&a].insert(h.record.get());
  }
  for (const auto& [label, key] : kKeys) {
    for (int round = 0; round < 3; round++) {
      // The first round asks for the order (built aside); the next two walk it.
      if (round == 1) {
        ASSERT_TRUE(testing::WaitFor([&, k = key] { return rank::KeptOrderIfAny(*s, k) != nullptr; },
                                     std::string("the order by ") + label + " kept"));
      }
      for (const Ask& a : asks) {
        // The matches by the per-record rules, placed in the full order.
        const std::set<const FileRecord*>& hit = matchesOf[&a];
        std::vector<const FileRecord*> matches;
        for (uint32_t i : full[key])
          if (hit.count(s->records[i])) matches.push_back(s->records[i]);
        for (bool asc : {true, false}) {
          std::vector<const FileRecord*> want = matches;
          if (!asc) std::reverse(want.begin(), want.end());
          for (int64_t offset : {0, 100, 3000}) {
            const std::string what = std::string(label) + " round " + std::to_string(round) +
                                     " q=" + a.query + " folder=" + a.folder +
                                     " excludes=" + std::to_string(a.excludes.size()) +
                                     (asc ? " asc" : " desc") + " offset " + std::to_string(offset);
            SearchResult got = index->Search(a.query, false, a.folder, a.excludes, label, asc, 100, offset);
            ASSERT_TRUE(IsPageOf(got, want, offset, 100)) << what;
          }
        }
      }
    }
  }
  EXPECT_GT(s->matchSets.Bytes(), 0u) << "broad matches remembered";
}

TEST(MatchSetCache, KeepsTheRecentlyUsedWithinItsBound) {
  const size_t words = MatchSetCache::kMaxBytes / 8 / 3;  // three sets fill the bound
  auto set = [&](size_t count) {
    auto m = std::make_shared<MatchSet>();
    m->bits.assign(words, 0);
    m->count = count;
    return m;
  };
  MatchSetCache cache;
  cache.Put("a", set(1));
  cache.Put("b", set(2));
  cache.Put("c", set(3));
  ASSERT_NE(cache.Find("a"), nullptr);  // now the most recently used
  cache.Put("d", set(4));               // drops "b", the least recently used
  EXPECT_EQ(cache.Find("b"), nullptr);
  ASSERT_NE(cache.Find("a"), nullptr);
  EXPECT_EQ(cache.Find("a")->count, 1u);
  EXPECT_EQ(cache.Find("d")->count, 4u);
  cache.Put("a", set(5));  // a key put again holds the new set, once
  EXPECT_EQ(cache.Find("a")->count, 5u);
  EXPECT_LE(cache.Bytes(), MatchSetCache::kMaxBytes);
  // A set kept by a reader outlives its eviction.
  std::shared_ptr<const MatchSet> held = cache.Find("c");
  cache.Clear();
  EXPECT_EQ(cache.Find("c"), nullptr);
  EXPECT_EQ(held->count, 3u);
  auto huge = std::make_shared<MatchSet>();
  huge->bits.assign(MatchSetCache::kMaxBytes / 8 + 1, 0);
  cache.Put("huge", huge);
  EXPECT_EQ(cache.Find("huge"), nullptr) << "a set beyond the bound alone is not kept";
}

// A set becomes a list only when the list is smaller, and keeps every
// position, those at word edges included.
TEST(MatchSet, ShrinksToAListOnlyWhenSmaller) {
  struct Case {
    size_t positions;
    std::vector<uint32_t> set;
    bool listed;
  } cases[] = {
      {1000, {0, 63, 64, 127, 999}, true},
      {1000, {}, true},
      {128, {0, 1, 2, 3, 63, 64, 65, 127}, false},  // 8 positions as a list: 32 bytes, as bits 16
  };
  for (const Case& c : cases) {
    MatchSet m;
    m.bits.assign((c.positions + 63) / 64, 0);
    for (uint32_t i : c.set) m.bits[i >> 6] |= uint64_t{1} << (i & 63);
    m.count = c.set.size();
    m.Shrink();
    EXPECT_EQ(m.Listed(), c.listed) << c.set.size() << " of " << c.positions;
    if (m.Listed()) {
      EXPECT_EQ(m.list, c.set);
    } else {
      for (uint32_t i = 0; i < c.positions; i++)
        EXPECT_EQ(m.Has(i), std::count(c.set.begin(), c.set.end(), i) == 1) << i;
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
      {0, 0, true, 100, "/p/f1000.txt"},
      {-5, 0, true, 100, "/p/f1000.txt"},
      {10, -1, true, 10, "/p/f1000.txt"},
      {100, 200, true, 50, "/p/f1200.txt"},  // a short last page
      {100, 250, false, 0, ""},
      {100, 9999, false, 0, ""},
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
      {"",
       "",
       {},
       {"/c/.profile", "/c/foo/a.txt", "/c/Foo/b.TXT", "/c", "/d/e.txt", "/c/foo", "/c/foobar.txt",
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

// A snapshot numbers at most a few hundred distinct extensions; entries
// whose extension got no number (numbered late, or longer than 8 bytes)
// are tested by their text. Excludes and ext: must find them all the same,
// on either side of the parallel threshold.
TEST(Search, ExtensionsBeyondTheNumberedOnes) {
  for (size_t n : {size_t{2000}, kParallelSearchFrom + 2000}) {
    auto index = NewIndex();
    RecordList batch{folder("/x")};
    for (size_t i = 0; batch.size() < n; i++) {
      // 700 short extensions in turn, a long one every 7th file, and two of
      // 8 bytes that differ only in a bit of their last byte.
      std::string ext = i % 7 == 3 ? "longerthan8" : "e" + std::to_string(i % 700);
      if (i % 11 == 5) ext = i % 2 ? "abcdefgh" : "abcdefg`";
      batch.push_back(file("/x/f" + std::to_string(i) + "." + ext));
    }
    index->BatchAdd(batch);
    // One extension the snapshot numbered and one it could not.
    std::string numbered, unnumbered;
    std::shared_ptr<const IndexSnapshot> s = index->GetSnapshot();
    for (int i = 0; i < 700; i++) {
      const std::string e = "e" + std::to_string(i);
      (s->extIds.Find(ExtNumbers::Key(e)) == IndexSnapshot::kOtherExt ? unnumbered : numbered) = e;
    }
    ASSERT_FALSE(numbered.empty());
    ASSERT_FALSE(unnumbered.empty());
    std::string shouted = unnumbered;
    for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::vector<std::string> excludes = {numbered, shouted, "longerthan8", "absent", "abcdefgh"};
    for (const char* sort : {"name", "path", "ext"}) {
      SearchResult got = index->Search("", false, "", excludes, sort, true, 100, 0);
      SearchResult want = oracle(*index, "", false, "", excludes, sort, true, 100, 0);
      expectSamePage(got, want, sort, true, std::string("listing by ") + sort);
      got = index->Search("f1", false, "", excludes, sort, true, 100, 0);
      want = oracle(*index, "f1", false, "", excludes, sort, true, 100, 0);
      expectSamePage(got, want, sort, true, std::string("f1 by ") + sort);
    }
    size_t withNumber = 0, without = 0, longer = 0, eight = 0;
    for (const RecordRef& r : batch) {
      withNumber += r->Ext() == numbered;
      without += r->Ext() == unnumbered;
      longer += r->Ext() == "longerthan8";
      eight += r->Ext() == "abcdefg`";
    }
    struct Case {
      std::string query;
      size_t want;
    } cases[] = {
        {"ext:" + unnumbered, without},
        {"ext:" + numbered + ";longerthan8", withNumber + longer},
        {"ext:" + unnumbered + ";" + numbered, without + withNumber},
        {"ext:absent", 0},
        {"ext:abcdefg`", eight},
        {"ext:" + unnumbered + " !ext:" + unnumbered, 0},
    };
    for (const Case& c : cases)
      EXPECT_EQ(index->Search(c.query, false, "", {}, "name", true, 100, 0).total,
                static_cast<int64_t>(c.want))
          << c.query << " over " << n;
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
  for (int i = 0; i < 30000; i++)
    batch.push_back(file("/w/d" + std::to_string(i % 300) + "/f" + std::to_string(i) + ".txt"));
  index->BatchAdd(batch);
  for (int i = 0; i < 50; i++)
    index->Content().StoreContent("/w/d1/f" + std::to_string(300 * i + 1) + ".txt", "alpha beta");

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  auto searcher = [&](int k) {
    const char* queries[] = {"f1", "*.txt", "d1/", "content:alpha", ""};
    for (int n = 0; !stop; n++) {
      const char* q = queries[(n + k) % 5];
      SearchResult r =
          index->Search(q, false, n % 2 ? "/w/d1" : "", {"log"}, n % 3 ? "name" : "size", n % 2, 50, 0);
      if (r.results) {
        for (size_t j = 1; j < r.results->size(); j++)
          EXPECT_FALSE(compareRecords(*(*r.results)[j].record, *(*r.results)[j - 1].record,
                                      n % 3 ? "name" : "size", n % 2))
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
  EXPECT_TRUE(testing::WaitFor([&] { return answered >= 60; }, "60 searches answered"));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(index->Search("", false, "", {}, "", true, 1, 0).total, static_cast<int64_t>(index->Count()));
}

// ------------------------------------------------------ the query language
//
// Random queries drawn from the grammar, written out as text, searched by
// the engine and evaluated by the test's own reading of each generated node
// on every record. The index holds sizes and times on both sides of every
// named size and date bound, and names with the operator characters.
#ifndef _WIN32

constexpr int64_t KB = 1024, MB = KB * 1024, GB = MB * 1024;

// The named sizes as documented: the inclusive range of each.
const std::pair<const char*, std::pair<int64_t, int64_t>> kNamedSizes[] = {
    {"empty", {0, 0}},
    {"tiny", {1, 16 * KB - 1}},
    {"small", {16 * KB, MB - 1}},
    {"medium", {MB, 32 * MB - 1}},
    {"large", {32 * MB, 256 * MB - 1}},
    {"huge", {256 * MB, 4 * GB - 1}},
    {"gigantic", {4 * GB, std::numeric_limits<int64_t>::max()}},
};

int64_t midnight(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// "now" for these tests: Wednesday 2024-03-13 15:00 in a zone with summer time.
struct DateWorld {
  int64_t now = midnight(2024, 3, 13) + 15 * 3600;
  // Each date word and its [start, end).
  std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> periods = {
      {"today", {midnight(2024, 3, 13), midnight(2024, 3, 14)}},
      {"yesterday", {midnight(2024, 3, 12), midnight(2024, 3, 13)}},
      {"thisweek", {midnight(2024, 3, 11), midnight(2024, 3, 18)}},
      {"lastweek", {midnight(2024, 3, 4), midnight(2024, 3, 11)}},
      {"thismonth", {midnight(2024, 3, 1), midnight(2024, 4, 1)}},
      {"lastmonth", {midnight(2024, 2, 1), midnight(2024, 3, 1)}},
      {"thisyear", {midnight(2024, 1, 1), midnight(2025, 1, 1)}},
      {"lastyear", {midnight(2023, 1, 1), midnight(2024, 1, 1)}},
      {"2023", {midnight(2023, 1, 1), midnight(2024, 1, 1)}},
      {"2024-02", {midnight(2024, 2, 1), midnight(2024, 3, 1)}},
      {"2024-03-31", {midnight(2024, 3, 31), midnight(2024, 4, 1)}},  // 23 hours long
      {"past3days", {midnight(2024, 3, 13) + 15 * 3600 - 3 * 86400, midnight(2024, 3, 13) + 15 * 3600 + 1}},
      {"past2months", {midnight(2024, 1, 13) + 15 * 3600, midnight(2024, 3, 13) + 15 * 3600 + 1}},
  };
};

struct GenNode {
  enum Kind {
    kAnd,
    kOr,
    kNot,
    kTerm,
    kCaseTerm,
    kWholeWord,
    kExt,
    kType,
    kSize,
    kDate,
    kLen,
    kParent,
    kUnder,
    kRegex
  } kind;
  std::vector<GenNode> children;
  std::string written;  // the query text of a leaf
  std::string token;    // kTerm, kCaseTerm, kWholeWord: what is looked for
  bool onPath = false;
  bool folders = false;
  bool created = false;
  std::vector<std::string> exts;
  int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  std::shared_ptr<RE2> re;                // kRegex, kWholeWord
  std::shared_ptr<tokenMatcher> matcher;  // kTerm
};

struct QueryWorld {
  std::shared_ptr<Index> index = NewIndex();
  std::vector<std::string> names, folders;
  DateWorld dates;
};

QueryWorld makeQueryWorld(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  QueryWorld w;
  const char* words[] = {"report", "Report 2024", "a|b",    "x!y",     "!bang",    "<in>",    "c:d",
                         "q\"t",   "ΣΟΦΙΑ",       "straße", "Ünïcode", "data_set", "my-file", "notes",
                         "café",   "Kelvin",      "img",    "a+b",     "old"};
  const char* exts[] = {"txt", "PDF", "md", "", "", "tar.gz", "c", "docx", "verylongextension"};
  std::vector<int64_t> sizes = {-1, 0, 1, 2, 1535, 1536, 1537, 500 * KB, 500 * KB + 1};
  for (const auto& [name, span] : kNamedSizes)
    for (int64_t b : {span.first, span.second})
      if (b < std::numeric_limits<int64_t>::max()) sizes.insert(sizes.end(), {b - 1, b, b + 1});
  for (int64_t b : {MB, 10 * MB, 64 * MB + 3, 5 * GB}) sizes.insert(sizes.end(), {b - 1, b, b + 1});
  std::vector<int64_t> times = {0, -5, 1, 5'000'000'000LL, 4'294'967'295LL, 4'294'967'296LL};
  for (const auto& [word, span] : w.dates.periods)
    for (int64_t b : {span.first, span.second}) times.insert(times.end(), {b - 1, b, b + 1});
  w.folders.push_back("/q");
  RecordList batch;
  batch.push_back(folder("/q", 0, times[rng() % times.size()]));
  while (batch.size() < n) {
    const std::string& parent = w.folders[rng() % w.folders.size()];
    std::string name = words[rng() % std::size(words)];
    if (rng() % 3 == 0) name += std::to_string(rng() % 10);
    w.names.push_back(name);
    std::string p = parent + "/" + name;
    int64_t mt = times[rng() % times.size()], ct = rng() % 2 ? mt : times[rng() % times.size()];
    if (rng() % 6 == 0 && w.folders.size() < n / 4) {
      w.folders.push_back(p);
      batch.push_back(NewFileRecord(p, sizes[rng() % sizes.size()], ct, mt, true));
    } else {
      std::string ext = exts[rng() % std::size(exts)];
      if (!ext.empty()) p += "." + ext;
      RecordRef r = file(p, sizes[rng() % sizes.size()], ct, mt);
      if (rng() % 8 == 0)
        w.index->Content().StoreContent(r->Path(), rng() % 2 ? "invoice due" : "report on data");
      batch.push_back(r);
    }
  }
  w.index->BatchAdd(batch);
  return w;
}

// A piece of a name, by whole characters.
std::string fragment(std::mt19937& rng, const std::string& name) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < name.size(); i += text::DecodeRune(name, i).width) starts.push_back(i);
  starts.push_back(name.size());
  size_t a = rng() % (starts.size() - 1), b = std::min(starts.size() - 1, a + 1 + rng() % 4);
  return name.substr(starts[a], starts[b] - starts[a]);
}

std::string inQuotes(const std::string& s) { return "\"" + s + "\""; }

GenNode genLeaf(std::mt19937& rng, const QueryWorld& w) {
  GenNode g{};
  for (;;) {
    int kind = rng() % 14;
    if (kind <= 3) {  // a plain word, quoted when it holds syntax
      const char* extras[] = {"*.txt", "?e*",     "report*", "*o*",       "σοφια",
                              "q/r",   "foo:bar", "size:zz", "dm:2024-13"};
      std::string f =
          rng() % 3 ? fragment(rng, w.names[rng() % w.names.size()]) : extras[rng() % std::size(extras)];
      if (f.find('"') != std::string::npos) continue;
      std::vector<std::string> tok = parseQueryTokens(inQuotes(f));
      if (tok.size() != 1) continue;
      g.kind = GenNode::kTerm;
      g.token = tok[0];
      bool syntax = f.find_first_of(" |<>!:\t") != std::string::npos;
      bool known = f.rfind("size:", 0) == 0 || f.rfind("dm:", 0) == 0;
      g.written = syntax && (!known || rng() % 2) ? inQuotes(f) : f;
      if (rng() % 4 == 0) {
        g.onPath = true;
        g.written = "path:" + inQuotes(f);
      }
      g.matcher = std::make_shared<tokenMatcher>(createTokenMatcher(g.token, g.onPath));
      return g;
    }
    if (kind == 4) {  // case-sensitive text
      std::string f = fragment(rng, w.names[rng() % w.names.size()]);
      if (f.find_first_of("\"*?") != std::string::npos || text::TrimSpace(f) != f) continue;
      g.kind = GenNode::kCaseTerm;
      g.token = f;
      g.onPath = f.find('/') != std::string::npos || rng() % 4 == 0;
      g.written = std::string("case:") + (g.onPath ? "path:" : "") + inQuotes(f);
      return g;
    }
    if (kind == 5) {  // whole words
      std::string f = fragment(rng, w.names[rng() % w.names.size()]);
      if (f.find_first_of("\"*?/") != std::string::npos || text::TrimSpace(f) != f) continue;
      g.kind = GenNode::kWholeWord;
      g.token = text::ToLower(f);
      g.written = (rng() % 2 ? "ww:" : "WholeWord:") + inQuotes(f);
      g.re = std::make_shared<RE2>("(^|[^\\pL\\pN\\pM_])" + RE2::QuoteMeta(g.token) + "($|[^\\pL\\pN\\pM_])");
      return g;
    }
    if (kind == 6) {
      const char* lists[] = {"txt", "pdf;MD", ".c", "", "tar.gz;gz", "docx;;txt", "verylongextension"};
      std::string l = lists[rng() % std::size(lists)];
      g.kind = GenNode::kExt;
      g.written = "ext:" + l;
      std::string item;
      for (size_t i = 0; i <= l.size(); i++) {
        if (i == l.size() || l[i] == ';') {
          if (!item.empty() && item[0] == '.') item.erase(0, 1);
          if (!item.empty()) g.exts.push_back(text::ToLower(item));
          item.clear();
        } else {
          item += l[i];
        }
      }
      if (g.exts.empty()) g.exts.push_back("");
      return g;
    }
    if (kind == 7) {
      g.kind = GenNode::kType;
      g.folders = rng() % 2;
      g.written = g.folders ? "folder:" : "FILE:";
      return g;
    }
    if (kind == 8) {  // sizes: a named size, a number with a unit, compared or ranged
      g.kind = GenNode::kSize;
      int64_t lo, hi;
      std::string v;
      if (rng() % 2) {
        const auto& [name, span] = kNamedSizes[rng() % std::size(kNamedSizes)];
        v = name, lo = span.first, hi = span.second;
      } else {
        const std::pair<const char*, int64_t> values[] = {
            {"0", 0},    {"1.5kb", 1536},  {"500k", 500 * KB}, {"10MB", 10 * MB},
            {"1mb", MB}, {"64m", 64 * MB}, {"5gb", 5 * GB},    {"2", 2}};
        const auto& [text, x] = values[rng() % std::size(values)];
        v = text, lo = hi = x;
      }
      switch (rng() % 6) {
        case 0:
          g.written = "size:" + v, g.lo = lo, g.hi = hi;
          break;
        case 1:  // nothing lies above gigantic: "size:>gigantic" is not a filter
          if (hi == std::numeric_limits<int64_t>::max())
            g.written = "size:" + v, g.lo = lo, g.hi = hi;
          else
            g.written = "size:>" + v, g.lo = hi + 1;
          break;
        case 2:
          g.written = "size:>=" + v, g.lo = lo;
          break;
        case 3:
          g.written = "size:<" + v, g.hi = lo - 1;
          break;
        case 4:
          g.written = "size:<=" + v, g.hi = hi;
          break;
        default:
          g.written = "size:" + v + "..gigantic", g.lo = lo;
          break;
      }
      return g;
    }
    if (kind == 9) {  // dates
      g.kind = GenNode::kDate;
      g.created = rng() % 3 == 0;
      const auto& [word, span] = w.dates.periods[rng() % w.dates.periods.size()];
      const auto& [word2, span2] = w.dates.periods[rng() % w.dates.periods.size()];
      std::string name =
          g.created ? (rng() % 2 ? "dc:" : "datecreated:") : (rng() % 2 ? "dm:" : "DateModified:");
      switch (rng() % 6) {
        case 0:
          g.written = name + word, g.lo = span.first, g.hi = span.second - 1;
          break;
        case 1:
          g.written = name + ">" + word, g.lo = span.second;
          break;
        case 2:
          g.written = name + ">=" + word, g.lo = span.first;
          break;
        case 3:
          g.written = name + "<" + word, g.hi = span.first - 1;
          break;
        case 4:
          g.written = name + "<=" + word, g.hi = span.second - 1;
          break;
        default:
          g.written = name + word + ".." + word2, g.lo = span.first, g.hi = span2.second - 1;
          break;
      }
      return g;
    }
    if (kind == 10) {
      g.kind = GenNode::kLen;
      int64_t x = rng() % 9;
      switch (rng() % 3) {
        case 0:
          g.written = "len:" + std::to_string(x), g.lo = g.hi = x;
          break;
        case 1:
          g.written = "len:>" + std::to_string(x), g.lo = x + 1;
          break;
        default:
          g.written = "len:" + std::to_string(x) + ".." + std::to_string(x + 3), g.lo = x, g.hi = x + 3;
          break;
      }
      return g;
    }
    if (kind == 11 || kind == 12) {
      g.kind = kind == 11 ? GenNode::kParent : GenNode::kUnder;
      g.token = text::ToLower(w.folders[rng() % w.folders.size()]);
      if (g.token.find('"') != std::string::npos) continue;  // cannot be written in quotes
      if (rng() % 5 == 0) g.token = "";                      // the root
      std::string shown = g.token.empty() ? "/" : g.token + (rng() % 2 ? "/" : "");
      if (rng() % 2)
        std::transform(shown.begin(), shown.end(), shown.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
      g.written = (kind == 11 ? "parent:" : (rng() % 2 ? "infolder:" : "under:")) + inQuotes(shown);
      return g;
    }
    const char* patterns[] = {"^re", "\\d$", "o.*t",   "a\\|b",  "^[a-d]",   "ß",
                              "x!y", "σοφ",  "^n.*s$", "q/.*/r", "rep.*2024"};
    g.kind = GenNode::kRegex;
    std::string pat = patterns[rng() % std::size(patterns)];
    g.written = "regex:" + inQuotes(pat);
    g.onPath = pat.find('/') != std::string::npos;
    RE2::Options o;
    o.set_case_sensitive(false);
    g.re = std::make_shared<RE2>(pat, o);
    return g;
  }
}

GenNode genNode(std::mt19937& rng, const QueryWorld& w, int depth) {
  int k = depth > 2 ? 3 : rng() % 6;
  if (k >= 3) return genLeaf(rng, w);
  GenNode g{};
  g.kind = k == 0 ? GenNode::kAnd : k == 1 ? GenNode::kOr : GenNode::kNot;
  int count = g.kind == GenNode::kNot ? 1 : 2 + rng() % 2;
  for (int i = 0; i < count; i++) g.children.push_back(genNode(rng, w, depth + 1));
  return g;
}

std::string write(const GenNode& g, bool tight) {
  switch (g.kind) {
    case GenNode::kAnd:
    case GenNode::kOr: {
      std::string s;
      for (const GenNode& c : g.children) {
        if (!s.empty()) s += g.kind == GenNode::kAnd ? " " : (c.kind % 2 ? "|" : " | ");
        s += write(c, g.kind == GenNode::kOr);
      }
      return tight || g.kind == GenNode::kAnd ? "<" + s + ">" : s;
    }
    case GenNode::kNot:
      return "!" + write(g.children[0], true);
    default:
      return g.written;
  }
}

bool reference(const GenNode& g, const FileRecord& r) {
  std::string name(r.NameLower()), path = r.PathLower();
  auto dirOf = [&]() -> std::optional<std::string> {
    size_t k = path.rfind('/');
    if (k == std::string::npos) return std::nullopt;
    return path.substr(0, k);
  };
  switch (g.kind) {
    case GenNode::kAnd:
      for (const GenNode& c : g.children)
        if (!reference(c, r)) return false;
      return true;
    case GenNode::kOr:
      for (const GenNode& c : g.children)
        if (reference(c, r)) return true;
      return false;
    case GenNode::kNot:
      return !reference(g.children[0], r);
    case GenNode::kTerm:
      return g.matcher->Match(name, path);
    case GenNode::kCaseTerm:
      return (g.onPath ? r.Path() : std::string(r.Name())).find(g.token) != std::string::npos;
    case GenNode::kWholeWord:
      return RE2::PartialMatch(name, *g.re);
    case GenNode::kExt:
      return !r.IsDir() && std::find(g.exts.begin(), g.exts.end(), std::string(r.Ext())) != g.exts.end();
    case GenNode::kType:
      return r.IsDir() == g.folders;
    case GenNode::kSize:
      return !r.IsDir() && r.Size() >= g.lo && r.Size() <= g.hi;
    case GenNode::kDate: {
      int64_t t = g.created ? r.CreatedAt() : r.ModifiedAt();
      return t >= g.lo && t <= g.hi;
    }
    case GenNode::kLen: {
      int64_t n = 0;
      for (size_t i = 0; i < r.Name().size(); i += text::DecodeRune(r.Name(), i).width) n++;
      return n >= g.lo && n <= g.hi;
    }
    case GenNode::kParent:
      return dirOf() == g.token;
    case GenNode::kUnder: {
      auto d = dirOf();
      return d && (*d == g.token || d->rfind(g.token + "/", 0) == 0);
    }
    case GenNode::kRegex:
      return RE2::PartialMatch(g.onPath ? r.Path() : std::string(r.Name()), *g.re);
  }
  return false;
}

class QueryLanguage : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (tz) saved_ = tz;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool hadTz_ = false;
};

void runQueryLanguage(const QueryWorld& w, uint32_t seed, int queries) {
  std::mt19937 rng(seed);
  QueryEnv env{w.dates.now, "/home/u"};
  const char* sorts[] = {"name", "path", "size", "modified", "type"};
  int withMatches = 0, contentHits = 0;
  for (int k = 0; k < queries; k++) {
    GenNode g = genNode(rng, w, 0);
    std::string query = write(g, false);
    if (g.kind == GenNode::kAnd && rng() % 2) query = query.substr(1, query.size() - 2);  // its own group
    const bool content = rng() % 6 == 0;
    const char* contentWords[] = {"invoice", "data", "report"};
    std::string word = contentWords[rng() % std::size(contentWords)];
    // In a group, words narrow the files instead of joining the text's words.
    if (content) query = "content:" + word + " <" + query + ">";
    std::string scope = rng() % 4 == 0 ? w.folders[rng() % w.folders.size()] : "";
    std::vector<std::string> excludes;
    if (rng() % 3 == 0) excludes = {"md"};
    std::string sort = sorts[rng() % std::size(sorts)];
    bool asc = rng() % 2;
    int64_t limit = rng() % 2 ? 100 : 7, offset = rng() % 4 == 0 ? 5 : 0;

    SearchResult got = w.index->Search(query, false, scope, excludes, sort, asc, limit, offset, env);
    std::vector<SearchHit> matches;
    for (const FileRecord* r : *w.index->GetSlice()) {
      if (!scope.empty() && r->PathLower().rfind(text::ToLower(scope), 0) != 0) continue;
      if (!excludes.empty() && r->Ext() == "md") continue;
      if (!reference(g, *r)) continue;
      if (content) {
        if (r->IsDir()) continue;
        auto [found, snippet] = w.index->Content().SearchCachedContent(r->Path(), {word});
        if (found) matches.push_back({RecordRef(r), snippet, true});
      } else {
        matches.push_back({RecordRef(r), "", false});
      }
    }
    SearchResult want;
    want.total = static_cast<int64_t>(matches.size());
    std::stable_sort(matches.begin(), matches.end(), [&](const SearchHit& a, const SearchHit& b) {
      return compareRecords(*a.record, *b.record, sort, asc);
    });
    if (offset < want.total)
      want.results.emplace(matches.begin() + offset, matches.begin() + std::min(want.total, offset + limit));
    expectSamePage(got, want, sort, asc, "q=" + query + " scope=" + scope);
    if (::testing::Test::HasFailure()) return;
    withMatches += want.total > 0;
    contentHits += content && want.total > 0;
  }
  EXPECT_GT(withMatches, queries / 4);
  EXPECT_LT(withMatches, queries);
  EXPECT_GT(contentHits, 0);
}

TEST_F(QueryLanguage, AgreesWithAPerRecordReading) {
  for (uint32_t seed : {11u, 12u}) {
    QueryWorld w = makeQueryWorld(3000, seed);
    runQueryLanguage(w, seed, 400);
  }
}

TEST_F(QueryLanguage, AgreesAboveTheParallelThreshold) {
  QueryWorld w = makeQueryWorld(kParallelSearchFrom + 3000, 21);
  runQueryLanguage(w, 22, 60);
}

#endif  // _WIN32

}  // namespace
}  // namespace velk
