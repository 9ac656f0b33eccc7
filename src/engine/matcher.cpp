#include "engine/matcher.h"

#include <utf8proc.h>

#include <cstring>

#include "engine/text_find.h"
#include "platform/unicode.h"

namespace velk {
namespace {

inline bool isInvalid(const text::Rune& r) { return r.cp == text::kReplacement && r.width == 1; }
inline uint8_t asciiLower(uint8_t b) { return b >= 'A' && b <= 'Z' ? b + 32 : b; }

void flushToken(std::string& buf, std::vector<std::string>& out) {
  std::string_view t = text::TrimSpace(buf);
  if (!t.empty()) out.push_back(text::ToLower(t));
  buf.clear();
}

}  // namespace

std::vector<std::string> parseQueryTokens(std::string_view query) {
  std::vector<std::string> out;
  std::string_view q = text::TrimSpace(query);
  if (q.empty()) return out;
  std::string buf;
  bool inQuotes = false;
  for (size_t i = 0; i < q.size();) {
    text::Rune r = text::DecodeRune(q, i);
    if (isInvalid(r)) {
      text::AppendRune(buf, text::kReplacement);
    } else if (r.cp == ' ' || r.cp == '\t') {
      if (inQuotes)
        buf.append(q.substr(i, r.width));
      else
        flushToken(buf, out);
    } else if (r.cp == '"') {
      // Opening a quote does not flush: text written directly before it
      // belongs to the quoted token.
      if (inQuotes) flushToken(buf, out);
      inQuotes = !inQuotes;
    } else {
      buf.append(q.substr(i, r.width));
    }
    i += r.width;
  }
  flushToken(buf, out);
  return out;
}

char32_t foldRune(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  if (cp > 0x10FFFF) return cp;
  utf8proc_int32_t seq[4];
  utf8proc_int32_t last = 0;
  utf8proc_ssize_t n =
      utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), seq, 4, UTF8PROC_CASEFOLD, &last);
  if (n == 1) return static_cast<char32_t>(seq[0]);
  // The full folding is several characters (ß, ŉ, ΐ ...). The simple folding
  // is then the simple lower-case mapping where one exists (capital sharp s,
  // Greek capitals with prosgegrammeni), except for the dotted capital I,
  // which only Turkic folding relates to i.
  if (n <= 0 || cp == 0x130) return cp;
  return text::ToLowerRune(cp);
}

bool WildcardPattern::Compile(std::string_view token) {
  if (!text::IsValidUTF8(token)) return false;
  segs_.assign(1, Segment{});
  hasStar_ = false;
  bool afterStar = false;
  for (size_t i = 0; i < token.size();) {
    text::Rune r = text::DecodeRune(token, i);
    i += r.width;
    if (r.cp == '*') {
      // A run of stars is one star.
      if (!afterStar) segs_.emplace_back();
      hasStar_ = afterStar = true;
      continue;
    }
    afterStar = false;
    Segment& s = segs_.back();
    if (r.cp == '?') {
      s.elems.push_back({kAny});
    } else {
      char32_t f = foldRune(r.cp);
      s.elems.push_back({f});
      if (f >= 0x80) s.ascii = false;
    }
  }
  asciiCapable_ = true;
  for (const Segment& s : segs_) asciiCapable_ = asciiCapable_ && s.ascii;
  return true;
}

bool WildcardPattern::Match(std::string_view text) const {
  if (textfind::IsAscii(text)) return asciiCapable_ && matchAscii(text);
  return matchRunes(text);
}

// ASCII text: one byte per character, so every piece has a fixed width.
bool WildcardPattern::matchAscii(std::string_view text) const {
  const auto* t = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  auto at = [&](const Segment& s, size_t q) {
    for (size_t k = 0; k < s.elems.size(); k++) {
      char32_t f = s.elems[k].fold;
      uint8_t b = t[q + k];
      if (f == kAny ? b == '\n' : asciiLower(b) != f) return false;
    }
    return true;
  };
  auto hasNewline = [&](size_t from, size_t to) {
    return to > from && std::memchr(t + from, '\n', to - from) != nullptr;
  };
  const Segment& first = segs_.front();
  if (!hasStar_) return first.elems.size() == n && at(first, 0);
  const Segment& last = segs_.back();
  if (first.elems.size() + last.elems.size() > n || !at(first, 0)) return false;
  size_t pos = first.elems.size();
  const size_t lastStart = n - last.elems.size();
  for (size_t i = 1; i + 1 < segs_.size(); i++) {
    const Segment& s = segs_[i];
    // The gap before a piece cannot hold a line feed, so the piece starts at
    // or before the next one.
    const void* nl = std::memchr(t + pos, '\n', n - pos);
    size_t limit = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - t) : n;
    bool placed = false;
    for (size_t q = pos; q <= limit && q + s.elems.size() <= lastStart; q++) {
      if (at(s, q)) {
        pos = q + s.elems.size();
        placed = true;
        break;
      }
    }
    if (!placed) return false;
  }
  return !hasNewline(pos, lastStart) && at(last, lastStart);
}

// Any text, decoded character by character. A byte that is not UTF-8 is
// matched by nothing, not even a wildcard.
bool WildcardPattern::matchRunes(std::string_view text) const {
  const size_t n = text.size();
  auto at = [&](const Segment& s, size_t q, size_t* end) {
    for (const Elem& e : s.elems) {
      if (q >= n) return false;
      text::Rune r = text::DecodeRune(text, q);
      if (isInvalid(r)) return false;
      if (e.fold == kAny ? r.cp == '\n' : foldRune(r.cp) != e.fold) return false;
      q += r.width;
    }
    *end = q;
    return true;
  };
  // Width of a character a star may cover at q, or 0.
  auto gapWidth = [&](size_t q) -> size_t {
    text::Rune r = text::DecodeRune(text, q);
    return isInvalid(r) || r.cp == '\n' ? 0 : r.width;
  };
  size_t pos = 0, end = 0;
  if (!at(segs_.front(), 0, &end)) return false;
  pos = end;
  if (!hasStar_) return pos == n;
  for (size_t i = 1; i + 1 < segs_.size(); i++) {
    for (size_t q = pos;;) {
      if (at(segs_[i], q, &end)) {
        pos = end;
        break;
      }
      size_t w = q < n ? gapWidth(q) : 0;
      if (w == 0) return false;
      q += w;
    }
  }
  for (size_t q = pos;;) {
    if (at(segs_.back(), q, &end) && end == n) return true;
    size_t w = q < n ? gapWidth(q) : 0;
    if (w == 0) return false;
    q += w;
  }
}

WildcardPattern::Prefix WildcardPattern::CheckPrefix(std::string_view prefix) const {
  size_t q = 0;
  for (const Elem& e : segs_.front().elems) {
    if (q >= prefix.size()) return Prefix::kMaybe;
    text::Rune r = text::DecodeRune(prefix, q);
    if (isInvalid(r)) return Prefix::kNo;
    if (e.fold == kAny ? r.cp == '\n' : foldRune(r.cp) != e.fold) return Prefix::kNo;
    q += r.width;
  }
  // Without a star the pattern ends here, so the text must too.
  if (!hasStar_ && q < prefix.size()) return Prefix::kNo;
  return Prefix::kMaybe;
}

std::string WildcardPattern::RequiredLiteral() const {
  std::string best, run;
  for (const Segment& seg : segs_) {
    run.clear();
    for (const Elem& e : seg.elems) {
      if (e.fold != kAny && e.fold < 0x80 && e.fold != 's') {
        run.push_back(static_cast<char>(e.fold));
        if (run.size() > best.size()) best = run;
      } else {
        run.clear();
      }
    }
  }
  return best;
}

bool substringMatcher::Match(std::string_view name, std::string_view path) const {
  return textfind::Find(onPath ? path : name, sub) != textfind::npos;
}

bool wildcardMatcher::Match(std::string_view name, std::string_view path) const {
  return re.Match(onPath ? path : name);
}

tokenMatcher createTokenMatcher(std::string_view token, bool forcePath) {
  bool onPath = forcePath || token.find_first_of("/\\") != std::string_view::npos;
  if (token.find_first_of("*?") != std::string_view::npos) {
    wildcardMatcher w;
    w.onPath = onPath;
    if (w.re.Compile(token)) return tokenMatcher(std::move(w));
  }
  return tokenMatcher(substringMatcher{std::string(token), onPath});
}

}  // namespace velk
