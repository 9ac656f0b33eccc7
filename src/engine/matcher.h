// Query tokens and the matchers that test one record's lower-cased name or
// path against one token.
//
// A token is a plain substring unless it holds `*` or `?`; then it is a
// wildcard that must match the whole text: `*` any run of characters, `?`
// exactly one character (code point), neither matching a line feed, every
// other character literal and compared under Unicode simple case folding
// (so `k` also matches the Kelvin sign, `σ` also `ς`, `s` also `ſ`). That is
// exactly what the regular expression "(?i)^" + token + "$" would do with
// `*` as ".*" and `?` as "."; WildcardPattern matches directly instead, with
// no backtracking: the star-free pieces are placed leftmost, which is never
// worse than any other placement. A token holding "/" or "\" is tested
// against the path instead of the name.
//
// All types here are immutable once built and safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk {

// Splits a query into lower-cased tokens: space and tab separate tokens
// outside double quotes, a quoted part (with anything written directly
// before it) is one token, each token is trimmed of Unicode white space and
// bytes that are not UTF-8 become U+FFFD. Empty tokens are dropped.
std::vector<std::string> parseQueryTokens(std::string_view query);

// The Unicode simple case folding of one code point: two characters are the
// same letter ignoring case exactly when their foldings are equal.
char32_t foldRune(char32_t cp);

// A compiled wildcard token.
class WildcardPattern {
 public:
  // Compiles `token` ('*' and '?' are the wildcards). Fails (returns false)
  // only for a token that is not valid UTF-8.
  bool Compile(std::string_view token);
  // Whether the pattern matches the whole of `text`.
  bool Match(std::string_view text) const;

  // For texts that share a beginning (a folder's path): whether the part of
  // the pattern before its first `*` can match a text beginning with
  // `prefix`. kMaybe when the prefix ends first.
  enum class Prefix { kNo, kMaybe };
  Prefix CheckPrefix(std::string_view prefix) const;

  // The longest run of literal characters that every lower-cased text the
  // pattern matches must hold byte for byte: ASCII characters other than
  // 's' (whose folding admits the lower-case long s). Empty when none. A
  // search scans for it to find candidates quickly.
  std::string RequiredLiteral() const;

 private:
  struct Elem {
    char32_t fold;  // folded literal; kAny for '?'
  };
  static constexpr char32_t kAny = 0xFFFFFFFF;
  struct Segment {
    std::vector<Elem> elems;
    bool ascii = true;  // every literal folds to ASCII
  };
  bool matchAscii(std::string_view text) const;
  bool matchRunes(std::string_view text) const;

  std::vector<Segment> segs_;  // star-free pieces between the stars
  bool hasStar_ = false;
  bool asciiCapable_ = true;  // every segment is ascii: an ASCII text can match
};

// Matches when the text holds `sub` as a contiguous byte substring.
struct substringMatcher {
  std::string sub;
  bool onPath = false;
  bool Match(std::string_view name, std::string_view path) const;
};

// Matches when the pattern matches the whole text.
struct wildcardMatcher {
  WildcardPattern re;
  bool onPath = false;
  bool Match(std::string_view name, std::string_view path) const;
};

// One token's matcher: `name` is a record's NameLower, `path` its PathLower.
class tokenMatcher {
 public:
  explicit tokenMatcher(substringMatcher m) : m_(std::move(m)) {}
  explicit tokenMatcher(wildcardMatcher m) : m_(std::move(m)) {}
  bool Match(std::string_view name, std::string_view path) const {
    return std::visit([&](const auto& m) { return m.Match(name, path); }, m_);
  }
  bool OnPath() const {
    return std::visit([](const auto& m) { return m.onPath; }, m_);
  }
  const substringMatcher* Substring() const { return std::get_if<substringMatcher>(&m_); }
  const wildcardMatcher* Wildcard() const { return std::get_if<wildcardMatcher>(&m_); }

 private:
  std::variant<substringMatcher, wildcardMatcher> m_;
};

// The matcher for one token: a wildcard when the token holds '*' or '?' (and
// is valid UTF-8), else a substring; on the path when it holds '/' or '\',
// or when `onPath` asks for it.
tokenMatcher createTokenMatcher(std::string_view token, bool onPath = false);

}  // namespace velk
