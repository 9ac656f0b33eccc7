// The parameters of "/api/search", read from the raw query string with
// standard URL query decoding, defaulted and bounded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

struct SearchParams {
  std::string query;
  std::string sort = "name";
  bool asc = false;
  bool content = false;
  int64_t limit = 100;
  int64_t offset = 0;
  std::vector<std::string> excludes;
  std::string folder;
};

// `rawQuery` is the part of the request target after '?'. Pairs are split at
// '&' and at their first '='; "+" and percent escapes are decoded (a pair
// with a bad escape is ignored); a repeated parameter counts by its first
// value and a missing one reads as empty. Then:
//   sort     empty becomes "name"
//   asc, content   true only for exactly "true"
//   limit    1 to 500, else 100 (also when empty or not a number)
//   offset   0 or more, else 0
//   exclude  comma-separated, items trimmed, empty items dropped
//   folder   trimmed; a leading "~" stands for the home folder when known
SearchParams ReadSearchParams(std::string_view rawQuery);

// Decodes a query string into (key, value) pairs in order; pairs with a bad
// percent escape are left out.
std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view rawQuery);

}  // namespace velk
