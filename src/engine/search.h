// Search results and their order. The search itself is Index::Search
// (index.h); this header holds what it returns and the ranking rule, which
// callers and tests use on their own too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/record.h"

namespace velk {

// One result. In name mode it is the index's own record; in content mode it
// stands for a copy of the record that differs only in `snippet` and in
// HasContent(), which is then always true.
struct SearchHit {
  RecordRef record;
  std::string snippet;      // empty in name mode
  bool contentHit = false;  // found by content search
  bool HasContent() const { return contentHit || record->HasContent(); }
};

struct SearchResult {
  // The page of matches in ranked order; absent (not merely empty) when the
  // page is empty: nothing matched, or the offset is at or past `total`.
  std::optional<std::vector<SearchHit>> results;
  int64_t total = 0;  // matches before paging
  // Words of the query with a filter name whose value did not parse; they
  // were matched as text (query.h).
  std::vector<std::string> unparsed;
};

// The sort keys. Every unlisted key sorts by name; "ext" and "type" agree.
enum class SortKey { kName, kPath, kSize, kCreated, kModified, kExt };
// Reads a sort key in any letter case; empty and unknown keys are kName.
SortKey ParseSortKey(std::string_view sortBy);

// Whether `a` comes before `b` in the result order for the key:
//   name      NameLower
//   path      PathLower (no tie-break)
//   size, created, modified   the value, then NameLower
//   ext, type folders first, then Ext, then NameLower
// Strings compare as unsigned bytes. With asc false the relation is exactly
// reversed (a and b swapped), name ties included.
bool compareRecords(const FileRecord& a, const FileRecord& b, SortKey key, bool asc);
bool compareRecords(const FileRecord& a, const FileRecord& b, std::string_view sortBy, bool asc);

// How a search splits its matching: `workers` contiguous ranges of `chunk`
// records (none empty), or, with workers 0 and parallel false, the calling
// thread alone. Content search with tokens always splits; name search splits
// from kParallelSearchFrom records, and only when there is a token or a
// scope to test.
struct MatchSplit {
  bool parallel = false;
  size_t workers = 0;
  size_t chunk = 0;
};
constexpr size_t kParallelSearchFrom = 20000;
MatchSplit PlanMatchSplit(size_t records, bool contentWithTokens, bool anyToken, bool anyScope,
                          size_t processors);

}  // namespace velk
