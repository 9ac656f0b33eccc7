/*
 * Answers one search by walking the index's current record list directly and returns one sorted
 * page of hits. It first normalises the query: a "content:" prefix turns on content mode and drops
 * surrounding quotes. It then builds token matchers, a set of excluded extensions and a
 * lower-cased folder scope. Each record is tested either by name and path or through the content
 * cache. Large or content queries are split across threads whose hit lists are merged in chunk
 * order, and the hits are counted before being sorted and cut to the offset/limit window.
 */
#include "support/reference_search.h"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "engine/matcher.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace velk::bench {

SearchResult ReferenceSearch(Index& index, std::string_view query, bool content, std::string_view folder,
                             const std::vector<std::string>& excludes, std::string_view sortBy, bool asc,
                             int64_t limit, int64_t offset) {
  Snapshot snap = index.GetSlice();
  const SharedRecords& list = *snap;
  const size_t n = list.size();

  std::string q(text::TrimSpace(query));
  bool contentMode = content;
  // The prefix check ignores case, and substr(8) skips its eight characters, so `Content: "foo
  // bar"` becomes `foo bar`.
  if (text::ToLower(q).rfind("content:", 0) == 0) {
    q = std::string(text::TrimSpace(std::string_view(q).substr(8)));
    if (q.size() >= 2 && q.front() == '"' && q.back() == '"') q = q.substr(1, q.size() - 2);
    contentMode = true;
  }
  std::vector<std::string> tokens;
  std::vector<tokenMatcher> matchers;
  if (!q.empty()) tokens = parseQueryTokens(q);
  for (const std::string& t : tokens) matchers.push_back(createTokenMatcher(t));
  std::unordered_set<std::string> excluded;
  // Each exclude is trimmed, loses one leading dot and is lower-cased (".JPG" becomes "jpg");
  // blank entries are skipped.
  for (const std::string& e : excludes) {
    std::string_view t = text::TrimSpace(e);
    if (!t.empty() && t[0] == '.') t.remove_prefix(1);
    std::string l = text::ToLower(t);
    if (!l.empty()) excluded.insert(l);
  }
  // Trailing separators are stripped so the scope works as a plain lower-case prefix of PathLower.
  std::string scope(folder);
  while (!scope.empty() && (scope.back() == '/' || scope.back() == '\\')) scope.pop_back();
  scope = text::ToLower(scope);

  ContentManager& cm = index.Content();
  auto nameMatch = [&](const FileRecord& r) {
    std::string pathLower = r.PathLower();
    if (!scope.empty() && pathLower.rfind(scope, 0) != 0) return false;
    if (!excluded.empty() && !r.Ext().empty() && excluded.count(std::string(r.Ext()))) return false;
    for (const tokenMatcher& m : matchers)
      if (!m.Match(r.NameLower(), pathLower)) return false;
    return true;
  };
  std::vector<SearchHit> matches;
  auto runRange = [&](size_t lo, size_t hi, std::vector<SearchHit>& out) {
    for (size_t i = lo; i < hi; i++) {
      const FileRecord& r = *list[i];
      // Content mode with no tokens falls back to name matching, so an empty "content:" query
      // lists every record in scope.
      if (!contentMode || tokens.empty()) {
        if (nameMatch(r)) out.push_back({RecordRef(list[i]), "", false});
        continue;
      }
      if (r.IsDir()) continue;
      std::string path = r.Path();
      if (!scope.empty() && r.PathLower().rfind(scope, 0) != 0) continue;
      if (!excluded.empty() && !r.Ext().empty() && excluded.count(std::string(r.Ext()))) continue;
      // Only records flagged with content, or whose path is already cached, reach the content
      // search.
      if (!r.HasContent() && !cm.HasCached(path)) continue;
      auto [found, snippet] = cm.SearchCachedContent(path, tokens);
      if (found) out.push_back({RecordRef(list[i]), snippet, true});
    }
  };
  // An empty query with no scope always stays serial, however many records there are.
  bool parallel = (contentMode && !tokens.empty()) || (n >= 20000 && (!tokens.empty() || !scope.empty()));
  if (!parallel) {
    runRange(0, n, matches);
  } else {
    size_t w = std::max(1u, std::thread::hardware_concurrency());
    // Ceiling division: n=50000, w=8 gives chunks of 6250. The loop stops once i*chunk reaches n,
    // so small lists start fewer threads. Each thread writes only parts[i].
    size_t chunk = (n + w - 1) / w;
    std::vector<std::vector<SearchHit>> parts(w);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < w && i * chunk < n; i++)
      threads.emplace_back([&, i] { runRange(i * chunk, std::min(n, (i + 1) * chunk), parts[i]); });
    for (auto& t : threads) t.join();
    for (auto& p : parts)
      for (auto& h : p) matches.push_back(std::move(h));
  }

  SearchResult res;
  res.total = static_cast<int64_t>(matches.size());
  if (offset < 0) offset = 0;
  // An offset past the end returns the total with no results and skips sorting.
  if (offset >= res.total) return res;
  if (limit < 1) limit = 100;
  SortKey key = ParseSortKey(sortBy);
  auto before = [&](const SearchHit& a, const SearchHit& b) {
    return compareRecords(*a.record, *b.record, key, asc);
  };
  // total 250, offset 200, limit 100 gives end 250.
  int64_t end = std::min(res.total, offset + limit);
  std::sort(matches.begin(), matches.end(), before);
  res.results.emplace(std::make_move_iterator(matches.begin() + offset),
                      std::make_move_iterator(matches.begin() + end));
  return res;
}

}  // namespace velk::bench
