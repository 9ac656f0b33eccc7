// The query language's parser, and a search with it, on arbitrary bytes.
//
// Checked:
// - parsing never crashes, and the tree can be described and searched;
// - a query without any operator character ('|', '<', '>', '!') and without
//   a colon is plain, and its tokens are exactly the plain tokens;
// - every word reported as unparsed occurs in the query.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/index.h"
#include "engine/matcher.h"
#include "engine/query.h"
#include "fuzz_check.h"

namespace {

velk::Index& smallIndex() {
  static std::shared_ptr<velk::Index> index = [] {
    auto i = velk::NewIndex();
    velk::RecordList b;
    const char* paths[] = {"/a/report 2024.pdf", "/a/x!y",    "/a/c:d.txt", "/a/Ünïcode", "/b",
                           "/b/notes.md",        "/b/big.iso"};
    int64_t size = 0;
    for (const char* p : paths)
      b.push_back(velk::NewFileRecord(p, size += 1 << 20, 1700000000, 1710000000, p[2] == 0));
    i->BatchAdd(b);
    i->Content().StoreContent("/b/notes.md", "invoice due");
    return i;
  }();
  return *index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view q(reinterpret_cast<const char*>(data), size);
  velk::QueryEnv env{1710000000, "/home/u"};
  velk::ParsedQuery p = velk::ParseQuery(q, false, env);
  if (!p.plain) (void)velk::DescribeQuery(p.root);
  if (q.find_first_of("|<>!:") == std::string_view::npos) {
    CHECK(p.plain);
    CHECK(p.tokens == velk::parseQueryTokens(q));
    CHECK(p.unparsed.empty());
  }
  for (const std::string& u : p.unparsed) CHECK(!u.empty() && q.find(u) != std::string_view::npos);
  velk::SearchResult r = smallIndex().Search(q, size % 2, "", {"tmp"}, "name", true, 5, 0, env);
  CHECK(r.total >= 0 && r.total <= 7);
  return 0;
}
