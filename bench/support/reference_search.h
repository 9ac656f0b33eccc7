// A straightforward search, written step by step from the rules with none
// of the engine's data structures: it walks the index's record list, builds
// every lower-cased path, calls the matchers and the content cache per record
// and starts fresh threads per query. The benchmark runs it beside
// Index::Search so that every table shows what the engine's design buys.
#pragma once

#include "engine/index.h"
#include "engine/search.h"

namespace velk::bench {

SearchResult ReferenceSearch(Index& index, std::string_view query, bool content, std::string_view folder,
                             const std::vector<std::string>& excludes, std::string_view sortBy, bool asc,
                             int64_t limit, int64_t offset);

}  // namespace velk::bench
