// The search endpoint's parameter reading on arbitrary query strings, and the
// search those parameters drive over a small fixed index.
//
// Checked:
// - decoding a query string, encoding the pairs again and decoding that
//   gives the same pairs;
// - the parameters come out within their bounds (limit 1..500, offset >= 0,
//   a sort key, trimmed non-empty exclusions without commas) and the query
//   and folder are the first "q" and "folder" (the folder trimmed, a leading
//   "~" expanded);
// - the page has min(limit, total - offset) results, in the order the sort
//   asks for, and in name mode each result of a plain query (one without the
//   query language's operators and filters) holds every token.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/index.h"
#include "engine/matcher.h"
#include "engine/query.h"
#include "engine/search.h"
#include "fuzz_check.h"
#include "platform/env.h"
#include "platform/unicode.h"
#include "server/json_writer.h"
#include "server/search_params.h"

namespace {

namespace text = velk::text;

std::string encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
        b == '.' || b == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

// A few hundred records with mixed case, several scripts, extensions and
// depths, and two cached texts for content queries.
velk::Index& fixture() {
  static std::shared_ptr<velk::Index> index = [] {
    auto idx = velk::NewIndex();
    const char* names[] = {
        "Report",  "report-2019",   "budget", "BUDGET final", "notes", "a",       "Ärger",     "straße",
        "ΣΊΣΥΦΟΣ", "kelvin_\u212A", "日本語", "x*y?z",        "dot.",  ".hidden", "tab\tname", "e"};
    const char* exts[] = {"", ".txt", ".PDF", ".md", ".tar.gz", ".c"};
    const char* dirs[] = {"/home/u", "/home/u/Docs", "/home/u/docs/2019", "/srv/Data", "/"};
    velk::RecordList batch;
    int64_t n = 0;
    for (const char* d : dirs) {
      std::string dir = d;
      if (dir != "/") batch.push_back(velk::NewFileRecord(dir, 0, n, n, true));
      for (const char* name : names)
        for (const char* ext : exts) {
          std::string path = (dir == "/" ? "" : dir) + "/" + name + ext;
          n++;
          batch.push_back(velk::NewFileRecord(path, n * 37 % 1000, n % 7, n % 11, false));
        }
    }
    idx->BatchAdd(batch);
    idx->Content().StoreContent("/home/u/Docs/notes.txt", "alpha beta\ngamma Budget 2019\n\xC3\xA9t\xC3\xA9");
    idx->Content().StoreContent("/home/u/report-2019.md",
                                std::string(300, 'r') + " Alpha " + std::string(300, 'q'));
    return idx;
  }();
  return *index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  auto pairs = velk::ParseQueryString(raw);
  std::string again;
  for (const auto& [k, v] : pairs) {
    if (!again.empty()) again += '&';
    again += encode(k) + "=" + encode(v);
  }
  CHECK(velk::ParseQueryString(again) == pairs);

  velk::SearchParams p = velk::ReadSearchParams(raw);
  CHECK(p.limit >= 1 && p.limit <= 500);
  CHECK(p.offset >= 0);
  CHECK(!p.sort.empty());
  for (const std::string& e : p.excludes) {
    CHECK(!e.empty());
    CHECK(text::TrimSpace(e) == e);
    CHECK(e.find(',') == std::string::npos);
  }
  std::string firstQ;
  for (const auto& [k, v] : pairs)
    if (k == "q") {
      firstQ = v;
      break;
    }
  CHECK(p.query == firstQ);
  std::string folder;
  for (const auto& [k, v] : pairs)
    if (k == "folder") {
      folder = std::string(text::TrimSpace(v));
      break;
    }
  CHECK(p.folder == velk::env::ExpandHome(folder));

  velk::Index& index = fixture();
  velk::SearchResult r =
      index.Search(p.query, p.content, p.folder, p.excludes, p.sort, p.asc, p.limit, p.offset);
  CHECK(r.total >= 0 && r.total <= static_cast<int64_t>(index.Count()) + 2);
  if (!r.results) {
    CHECK(r.total == 0 || p.offset >= r.total);
    return 0;
  }
  CHECK(p.offset < r.total);
  const auto& page = *r.results;
  CHECK(static_cast<int64_t>(page.size()) == std::min<int64_t>(p.limit, r.total - p.offset));

  velk::SortKey key = velk::ParseSortKey(p.sort);
  for (size_t i = 1; i < page.size(); i++)
    CHECK(!velk::compareRecords(*page[i].record, *page[i - 1].record, key, p.asc));

  std::string q(text::TrimSpace(p.query));
  bool contentMode = p.content || text::ToLower(q).rfind("content:", 0) == 0;
  const bool plain = velk::ParseQuery(p.query, p.content, velk::QueryEnv{}).plain;
  velk::JsonWriter w;
  w.BeginArray();
  for (const velk::SearchHit& h : page) {
    CHECK(h.record != nullptr);
    if (!contentMode && plain) {
      for (const std::string& tok : velk::parseQueryTokens(q))
        CHECK(velk::createTokenMatcher(tok).Match(h.record->NameLower(), h.record->PathLower()));
    }
    w.BeginObject().Field("path", h.record->Path()).Field("snippet", h.snippet).EndObject();
  }
  w.EndArray();
  CHECK(text::IsValidUTF8(w.Finish()));
  return 0;
}
