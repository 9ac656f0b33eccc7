// The query language of the search field, parsed into a tree that a search
// evaluates over the snapshot's columns.
//
//   a b        both (space = AND)
//   a|b        either; binds tighter than AND: "a b|c" is a AND (b OR c)
//   !a         not a (before a term, a filter or a group)
//   <a b>      a group; parentheses stay ordinary name characters
//   "a b"      literal text: spaces, operators and "name:" inside are text
//   name:value a filter or modifier (name in any case), listed below
//
// Filters: ext:pdf;docx (ext: alone = files without an extension), file:,
// folder:, size:, dm:/datemodified:, dc:/datecreated:, len:, parent:,
// infolder:/under:, regex:. Modifiers, which stack in front of a term or a
// filter: case:, ww:/wholeword:, path:, and file:/folder: with a value.
// Sizes, dates and lengths take a value (10mb, 2024-03, today, ...), a
// comparison (>v, >=v, <v, <=v, =v) or a range (a..b, either end open); a
// date value is a period in local time and compares by its start and end.
// Named sizes (files only, like every size: filter):
//   empty 0 | tiny < 16 KB | small < 1 MB | medium < 32 MB |
//   large < 256 MB | huge < 4 GB | gigantic >= 4 GB
// (each from the end of the one before; 1 KB = 1024 bytes).
//
// Compatibility: a query that uses none of this (no operator outside
// quotes, no known "name:" prefix) is `plain` and is searched exactly as the
// token rules of matcher.h say. An unknown "name:" prefix is text. A known
// filter whose value does not parse is matched as its text too, and listed
// in `unparsed`.
//
// Content mode (a query beginning with "content:", or the content switch):
// the plain words at the top level are looked for in the cached texts;
// everything else narrows which files are searched.
//
// Pure functions; the result is immutable and safe to share.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace velk {

// What date words and "~" mean at the moment of the query.
struct QueryEnv {
  int64_t now = 0;   // seconds since 1970 UTC
  std::string home;  // "" when unknown: "~" then stays literal
  static QueryEnv Current();
};

struct QueryNode {
  enum class Kind : uint8_t {
    kAnd,       // every child
    kOr,        // any child
    kNot,       // not its one child
    kTerm,      // a token of the plain rules (substring or wildcard)
    kExt,       // extension in `exts` ("" = a file without one)
    kType,      // folders when `folders`, else files
    kSize,      // files whose size lies in [lo, hi]
    kModified,  // modification time in [lo, hi]
    kCreated,   // creation time in [lo, hi]
    kLen,       // name length in characters in [lo, hi]
    kParent,    // directly inside the folder `text`
    kUnder,     // anywhere below the folder `text`
    kRegex,     // `re` finds a match in the name (or path)
  };
  static constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

  Kind kind = Kind::kAnd;
  std::vector<QueryNode> children;
  // kTerm: the token, lower-cased unless caseSensitive. kParent, kUnder:
  // the folder's lower-cased, cleaned path without a trailing separator
  // (the text before the last separator of its children's paths).
  // kRegex: the pattern.
  std::string text;
  bool onPath = false;         // kTerm, kRegex: tested against the whole path
  bool caseSensitive = false;  // kTerm, kRegex
  bool wholeWord = false;      // kTerm (substring tokens only)
  bool plainWord = false;      // kTerm written with no modifier
  bool folders = false;        // kType
  std::vector<std::string> exts;
  int64_t lo = kMin, hi = kMax;
  std::shared_ptr<const re2::RE2> re;  // kRegex, compiled for the name/path text
};

struct ParsedQuery {
  bool contentMode = false;
  // No syntax at all: `tokens` are the plain tokens and `root` is unused.
  bool plain = true;
  // Plain: every token. Otherwise, in content mode, the words looked for in
  // the texts (empty: the query is a name search).
  std::vector<std::string> tokens;
  // Otherwise: what a record must satisfy; an empty kAnd matches all.
  QueryNode root;
  // Words with a filter name whose value did not parse, as typed.
  std::vector<std::string> unparsed;
};

// Trims the query, reads a leading "content:" (which also sets content mode,
// as does `content`), then parses the rest.
ParsedQuery ParseQuery(std::string_view query, bool content, const QueryEnv& env);

// A compact, readable form of a tree, for tests: (and a (or b c)), (not x),
// ext[pdf,], size[0,1023], term/pcw"Src" (p path, c case, w whole word).
std::string DescribeQuery(const QueryNode& n);

}  // namespace velk
