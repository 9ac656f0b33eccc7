// "/api/search": one page of ranked matches for the search box.
#include <chrono>

#include "server/search_params.h"
#include "server/server.h"

namespace velk {

// Optional fields are written only when set, so a missing is_network, snippet or has_content means
// false or none.
void WriteRecordJSON(JsonWriter& w, const FileRecord& r, std::string_view snippet, bool hasContent) {
  w.BeginObject();
  w.Field("path", r.Path());
  w.Field("name", r.Name());
  w.Field("ext", r.Ext());
  w.Field("size", r.Size());
  w.Field("created_at", r.CreatedAt());
  w.Field("modified_at", r.ModifiedAt());
  w.Field("is_dir", r.IsDir());
  if (r.IsNetwork()) w.Field("is_network", true);
  if (!snippet.empty()) w.Field("snippet", snippet);
  if (hasContent) w.Field("has_content", true);
  w.EndObject();
}

void Server::handleSearch(const httplib::Request& req, httplib::Response& res) {
  size_t q = req.target.find('?');
  SearchParams p = ReadSearchParams(q == std::string::npos ? std::string_view()
                                                           : std::string_view(req.target).substr(q + 1));

  auto start = std::chrono::steady_clock::now();
  // Only the index search is timed; writing the JSON reply is not counted.
  SearchResult r = index->Search(p.query, p.content, p.folder, p.excludes, p.sort, p.asc, p.limit, p.offset);
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // Whole microseconds, shown in milliseconds.
  double tookMs = static_cast<double>(ns / 1000) / 1000.0;

  JsonWriter w;
  w.BeginObject().Key("results");
  // When the search returns no result list, results is written as null rather than as an empty
  // array.
  if (!r.results) {
    w.Null();
  } else {
    w.BeginArray();
    for (const SearchHit& h : *r.results) WriteRecordJSON(w, *h.record, h.snippet, h.HasContent());
    w.EndArray();
  }
  w.Field("total", r.total);
  // limit and offset are echoed as they were read from the query string.
  w.Field("limit", p.limit);
  w.Field("offset", p.offset);
  w.Key("took_ms").Double(tookMs);
  // Filters whose value did not parse and were matched as text; left out
  // when there are none.
  if (!r.unparsed.empty()) {
    w.Key("unparsed_filters").BeginArray();
    for (const std::string& u : r.unparsed) w.String(u);
    w.EndArray();
  }
  w.EndObject();
  ReplyJSON(res, w);
}

}  // namespace velk
