#include "engine/ranking.h"

#include <string>

#include "platform/paths.h"
#include "platform/unicode.h"

namespace velk {
namespace {

// Compares the concatenations of up to three pieces without building them.
int comparePieces(const std::string_view (&a)[3], const std::string_view (&b)[3]) {
  size_t ia = 0, ib = 0, oa = 0, ob = 0;
  while (true) {
    while (ia < 3 && oa == a[ia].size()) ia++, oa = 0;
    while (ib < 3 && ob == b[ib].size()) ib++, ob = 0;
    if (ia == 3 || ib == 3) return (ia == 3 ? 0 : 1) - (ib == 3 ? 0 : 1);
    size_t n = std::min(a[ia].size() - oa, b[ib].size() - ob);
    int c = a[ia].substr(oa, n).compare(b[ib].substr(ob, n));
    if (c != 0) return c;
    oa += n;
    ob += n;
  }
}

const std::string_view kSep(&path::kSeparator, 1);

// The ascending relation: a before b.
bool ascending(const FileRecord& a, const FileRecord& b, SortKey key) {
  switch (key) {
    case SortKey::kPath:
      return comparePathLower(a, b) < 0;
    case SortKey::kSize:
      if (a.Size() != b.Size()) return a.Size() < b.Size();
      break;
    case SortKey::kCreated:
      if (a.CreatedAt() != b.CreatedAt()) return a.CreatedAt() < b.CreatedAt();
      break;
    case SortKey::kModified:
      if (a.ModifiedAt() != b.ModifiedAt()) return a.ModifiedAt() < b.ModifiedAt();
      break;
    case SortKey::kExt:
      if (a.IsDir() != b.IsDir()) return a.IsDir();
      if (int c = a.Ext().compare(b.Ext()); c != 0) return c < 0;
      break;
    case SortKey::kName:
      break;
  }
  return a.NameLower() < b.NameLower();
}

}  // namespace

int comparePathLower(const FileRecord& a, const FileRecord& b) {
  if (a.Dir() == b.Dir()) return a.NameLower().compare(b.NameLower());
  std::string_view pa[3] = {a.Dir() ? a.Dir()->PathLower() : "", a.Dir() ? kSep : "", a.NameLower()};
  std::string_view pb[3] = {b.Dir() ? b.Dir()->PathLower() : "", b.Dir() ? kSep : "", b.NameLower()};
  return comparePieces(pa, pb);
}

SortKey ParseSortKey(std::string_view sortBy) {
  std::string k = text::ToLower(sortBy);
  if (k == "path") return SortKey::kPath;
  if (k == "size") return SortKey::kSize;
  if (k == "created") return SortKey::kCreated;
  if (k == "modified") return SortKey::kModified;
  if (k == "ext" || k == "type") return SortKey::kExt;
  return SortKey::kName;
}

bool compareRecords(const FileRecord& a, const FileRecord& b, SortKey key, bool asc) {
  return asc ? ascending(a, b, key) : ascending(b, a, key);
}

bool compareRecords(const FileRecord& a, const FileRecord& b, std::string_view sortBy, bool asc) {
  return compareRecords(a, b, ParseSortKey(sortBy), asc);
}

}  // namespace velk
