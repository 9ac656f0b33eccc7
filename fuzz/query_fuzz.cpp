// Query tokenising, matcher building and matching on arbitrary bytes.
//
// Input: a query, then names to match, separated by 0 bytes. Checked:
// - every token is non-empty, trimmed, lower-case and valid UTF-8;
// - a substring token matches exactly the texts that hold it byte for byte,
//   and always a name built around it;
// - a wildcard token agrees with a plain reference matcher (dynamic
//   programming over code points) on short texts;
// - a text a wildcard matches passes CheckPrefix for each of its beginnings
//   and holds the pattern's RequiredLiteral (searches rely on both to skip
//   records, so an error there loses results silently).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/matcher.h"
#include "fuzz_check.h"
#include "platform/unicode.h"

namespace {

using velk::foldRune;
namespace text = velk::text;

// One decoded character; `cp` is meaningless when !valid.
struct Char {
  char32_t cp;
  bool valid;
  size_t end;  // byte offset just past it
};

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  for (size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s, i);
    i += r.width;
    out.push_back({r.cp, !(r.cp == text::kReplacement && r.width == 1), i});
  }
  return out;
}

// The rule, read literally: `*` any run of characters and `?` one
// character, neither covering a line feed or a byte that is not UTF-8;
// every other character equal under simple case folding.
bool referenceMatch(std::string_view pattern, std::string_view textIn) {
  std::vector<Char> p = decode(pattern), t = decode(textIn);
  // at[j]: the pattern's first i elements match the text's first j chars.
  std::vector<char> at(t.size() + 1, 0), next(t.size() + 1);
  at[0] = 1;
  for (const Char& pc : p) {
    std::fill(next.begin(), next.end(), 0);
    if (pc.cp == '*') {
      for (size_t j = 0; j <= t.size(); j++) {
        if (at[j]) next[j] = 1;
        if (j > 0 && next[j - 1] && t[j - 1].valid && t[j - 1].cp != '\n') next[j] = 1;
      }
    } else {
      for (size_t j = 1; j <= t.size(); j++) {
        if (!at[j - 1] || !t[j - 1].valid) continue;
        bool ok = pc.cp == '?' ? t[j - 1].cp != '\n' : foldRune(pc.cp) == foldRune(t[j - 1].cp);
        if (ok) next[j] = 1;
      }
    }
    at.swap(next);
  }
  return at[t.size()] != 0;
}

std::vector<std::string_view> splitZero(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t z = s.find('\0');
    out.push_back(s.substr(0, z));
    if (z == std::string_view::npos) return out;
    s.remove_prefix(z + 1);
  }
}

void checkWildcard(const velk::WildcardPattern& re, std::string_view token, std::string_view t) {
  bool got = re.Match(t);
  // The reference is quadratic; keep it to texts a name could be.
  if (t.size() <= 256 && token.size() <= 64) CHECK(got == referenceMatch(token, t));
  if (!got) return;
  for (const Char& c : decode(t))
    CHECK(re.CheckPrefix(t.substr(0, c.end)) == velk::WildcardPattern::Prefix::kMaybe);
  CHECK(re.CheckPrefix("") == velk::WildcardPattern::Prefix::kMaybe);
  std::string lit = re.RequiredLiteral();
  if (t == text::ToLower(t)) CHECK(t.find(lit) != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string_view> parts =
      splitZero(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string_view query = parts[0];

  std::vector<std::string> tokens = velk::parseQueryTokens(query);
  std::vector<std::string> texts;
  for (size_t i = 1; i < parts.size(); i++) {
    texts.emplace_back(parts[i]);
    texts.push_back(text::ToLower(parts[i]));
  }
  for (const std::string& tok : tokens) {
    CHECK(!tok.empty());
    CHECK(text::IsValidUTF8(tok));
    CHECK(text::TrimSpace(tok) == tok);
    CHECK(text::IsLower(tok));
    CHECK(text::ToLower(tok) == tok);
  }
  // The query itself, as one raw token too: callers may build a matcher
  // from text that never went through the tokenizer.
  tokens.emplace_back(query);

  for (const std::string& tok : tokens) {
    velk::tokenMatcher m = velk::createTokenMatcher(tok);
    bool onPath = tok.find_first_of("/\\") != std::string::npos;
    CHECK(m.OnPath() == onPath);
    if (const velk::substringMatcher* s = m.Substring()) {
      CHECK(s->sub == tok);
      std::string around = "x" + tok + "y";
      CHECK(m.Match(around, around));
      for (const std::string& t : texts) CHECK(m.Match(t, t) == (t.find(tok) != std::string::npos));
    } else {
      const velk::wildcardMatcher* w = m.Wildcard();
      CHECK(w != nullptr);
      CHECK(tok.find_first_of("*?") != std::string::npos);
      for (const std::string& t : texts) {
        CHECK(m.Match(t, t) == w->re.Match(t));
        checkWildcard(w->re, tok, t);
      }
      // The pattern with each wildcard replaced by something it covers.
      std::string filled;
      for (char c : tok)
        filled += c == '*' ? std::string("ab") : c == '?' ? std::string("z") : std::string(1, c);
      CHECK(w->re.Match(filled));
      checkWildcard(w->re, tok, filled);
    }
  }
  return 0;
}
