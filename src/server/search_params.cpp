/*
 * Reads a query string: ParseQueryString splits and decodes the pairs, then ReadSearchParams looks
 * up each parameter by its first occurrence, applies defaults and bounds, splits the exclude list
 * and expands a leading "~" in the folder.
 */
#include "server/search_params.h"

#include <charconv>

#include "platform/env.h"
#include "platform/unicode.h"

namespace velk {
namespace {

bool unescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A "%" needs two hex digits after it, so "a%2" or "%zz" fails and the caller drops the
      // whole pair.
      if (i + 2 >= s.size()) return false;
      int hi = text::HexValue(s[i + 1]), lo = text::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // For example "%2F" gives 2*16+15 = 47, a slash.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// A signed decimal integer: an optional sign and digits only.
bool parseInt(const std::string& s, int64_t* v) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars refuses a leading "+", so one is skipped here; "+-5" and "++5" stay refused.
  if (*b == '+') {
    b++;
    if (b == e || *b == '-' || *b == '+') return false;
  }
  auto [ptr, ec] = std::from_chars(b, e, *v);
  // "12x" stops short of e and an out-of-range value sets ec, so both fail.
  return ec == std::errc() && ptr == e;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pieces from "&&" or a trailing "&" are skipped; a piece without "=" keeps an empty
    // value.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!unescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

SearchParams ReadSearchParams(std::string_view rawQuery) {
  auto pairs = ParseQueryString(rawQuery);
  auto get = [&](std::string_view key) -> std::string {
    for (const auto& [k, v] : pairs)
      if (k == key) return v;
    return "";
  };
  SearchParams p;
  p.query = get("q");
  p.sort = get("sort");
  if (p.sort.empty()) p.sort = "name";
  p.asc = get("asc") == "true";
  p.content = get("content") == "true";
  int64_t v;
  if (parseInt(get("limit"), &v) && v >= 1 && v <= 500) p.limit = v;
  if (parseInt(get("offset"), &v) && v >= 0) p.offset = v;
  std::string ex = get("exclude");
  // Looping while start <= size visits the last item even after a trailing comma: "a, ,b," yields
  // "a" and "b".
  for (size_t start = 0; start <= ex.size();) {
    size_t comma = ex.find(',', start);
    if (comma == std::string::npos) comma = ex.size();
    std::string_view item = text::TrimSpace(std::string_view(ex).substr(start, comma - start));
    if (!item.empty()) p.excludes.emplace_back(item);
    start = comma + 1;
  }
  p.folder = std::string(text::TrimSpace(get("folder")));
  if (!p.folder.empty() && p.folder[0] == '~') p.folder = env::ExpandHome(p.folder);
  return p;
}

}  // namespace velk
