#include "engine/query.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/matcher.h"
#include "platform/env.h"
#include "platform/local_time.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace velk {

QueryEnv QueryEnv::Current() { return {localtime::Now(), env::HomeDir()}; }

namespace {

using Kind = QueryNode::Kind;
constexpr int64_t kMin = QueryNode::kMin;
constexpr int64_t kMax = QueryNode::kMax;

// ------------------------------------------------------------------ lexing

struct Lexeme {
  enum Type { kWord, kOr, kNot, kOpen, kClose } type;
  std::string text;       // kWord: trimmed, invalid bytes as U+FFFD, case kept
  size_t prefixable = 0;  // kWord: bytes at its start written outside quotes
  std::string raw;        // kWord: as typed, quotes included
};

bool isBlank(char32_t c) { return c == ' ' || c == '\t'; }

// Whether `buf` ends with the name of a filter that takes a comparison and
// its colon ("size:", "case:dm:"): a '<' or '>' there compares.
bool comparesAfter(std::string_view buf) {
  if (buf.empty() || buf.back() != ':') return false;
  buf.remove_suffix(1);
  size_t colon = buf.rfind(':');
  std::string name = text::ToLower(colon == std::string_view::npos ? buf : buf.substr(colon + 1));
  for (const char* n : {"size", "dm", "datemodified", "dc", "datecreated", "len"})
    if (name == n) return true;
  return false;
}

std::vector<Lexeme> lex(std::string_view q) {
  std::vector<Lexeme> out;
  std::string buf;
  size_t unquoted = std::string::npos;  // buf size when the first quote opened
  size_t wordBegin = std::string::npos;
  bool inQuotes = false;
  int depth = 0;
  auto flush = [&](size_t end) {
    if (wordBegin != std::string::npos) {
      std::string_view whole = buf;
      std::string_view t = text::TrimSpace(whole);
      if (!t.empty()) {
        size_t lead = static_cast<size_t>(t.data() - whole.data());
        size_t pre = unquoted == std::string::npos ? whole.size() : unquoted;
        pre = pre > lead ? std::min(pre - lead, t.size()) : 0;
        out.push_back(
            {Lexeme::kWord, std::string(t), pre, std::string(q.substr(wordBegin, end - wordBegin))});
      }
    }
    buf.clear();
    unquoted = wordBegin = std::string::npos;
  };
  auto begin = [&](size_t i) {
    if (wordBegin == std::string::npos) wordBegin = i;
  };
  for (size_t i = 0; i < q.size();) {
    text::Rune r = text::DecodeRune(q, i);
    const bool invalid = r.cp == text::kReplacement && r.width == 1;
    const size_t next = i + r.width;
    if (inQuotes) {
      if (r.cp == '"') {
        inQuotes = false;
        flush(next);  // a closing quote ends the word, as in the plain rules
      } else if (invalid) {
        text::AppendRune(buf, text::kReplacement);
      } else {
        buf.append(q.substr(i, r.width));
      }
    } else if (isBlank(r.cp)) {
      flush(i);
    } else if (r.cp == '"') {
      begin(i);
      if (unquoted == std::string::npos) unquoted = buf.size();
      inQuotes = true;
    } else if (r.cp == '|') {
      flush(i);
      out.push_back({Lexeme::kOr, {}, 0, {}});
    } else if ((r.cp == '<' || r.cp == '>') && comparesAfter(buf)) {
      buf.push_back(static_cast<char>(r.cp));  // a comparison: size:<1mb, dm:>2024
    } else if (r.cp == '<') {
      flush(i);
      out.push_back({Lexeme::kOpen, {}, 0, {}});
      depth++;
    } else if (r.cp == '>' && depth > 0) {
      flush(i);
      out.push_back({Lexeme::kClose, {}, 0, {}});
      depth--;
    } else if (r.cp == '!' && wordBegin == std::string::npos && next < q.size() &&
               !isBlank(static_cast<uint8_t>(q[next])) && q[next] != '|') {
      out.push_back({Lexeme::kNot, {}, 0, {}});
    } else {
      begin(i);
      if (invalid)
        text::AppendRune(buf, text::kReplacement);
      else
        buf.append(q.substr(i, r.width));
    }
    i = next;
  }
  flush(q.size());
  return out;
}

// ------------------------------------------------------------ value parsers

std::string lower(std::string_view s) { return text::ToLower(s); }

bool startsWithI(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && lower(s.substr(0, p.size())) == p;
}

// A comparison in front of a value: the operator's text length and kind.
enum class Cmp { kEq, kGt, kGe, kLt, kLe };
Cmp readCmp(std::string_view& v) {
  if (v.substr(0, 2) == ">=") return v.remove_prefix(2), Cmp::kGe;
  if (v.substr(0, 2) == "<=") return v.remove_prefix(2), Cmp::kLe;
  if (v.substr(0, 1) == ">") return v.remove_prefix(1), Cmp::kGt;
  if (v.substr(0, 1) == "<") return v.remove_prefix(1), Cmp::kLt;
  if (v.substr(0, 1) == "=") return v.remove_prefix(1), Cmp::kEq;
  return Cmp::kEq;
}

// A value stands for the inclusive span [lo, hi]; a comparison or range
// turns spans into the bounds of the filter.
struct Span {
  int64_t lo, hi;
};
bool applyCmp(Cmp c, Span s, int64_t& lo, int64_t& hi) {
  switch (c) {
    case Cmp::kEq:
      lo = s.lo, hi = s.hi;
      return true;
    case Cmp::kGe:
      lo = s.lo;
      return true;
    case Cmp::kLe:
      hi = s.hi;
      return true;
    case Cmp::kGt:
      if (s.hi == kMax) return false;
      lo = s.hi + 1;
      return true;
    case Cmp::kLt:
      if (s.lo == kMin) return false;
      hi = s.lo - 1;
      return true;
  }
  return false;
}

// "v", "<op>v" or "a..b" (either side may be empty), with `one` reading a
// single value into a span.
template <typename One>
bool parseBounds(std::string_view v, One one, int64_t& lo, int64_t& hi) {
  v = text::TrimSpace(v);
  if (v.empty()) return false;
  size_t dots = v.find("..");
  if (dots != std::string_view::npos) {
    std::string_view a = text::TrimSpace(v.substr(0, dots)), b = text::TrimSpace(v.substr(dots + 2));
    if (a.empty() && b.empty()) return false;
    Span sa{kMin, kMin}, sb{kMax, kMax};
    if (!a.empty() && !one(a, sa)) return false;
    if (!b.empty() && !one(b, sb)) return false;
    lo = a.empty() ? kMin : sa.lo;
    hi = b.empty() ? kMax : sb.hi;
    return true;  // an empty range (a > b) is a valid filter that matches nothing
  }
  Cmp c = readCmp(v);
  Span s{};
  if (!one(text::TrimSpace(v), s)) return false;
  return applyCmp(c, s, lo, hi);
}

// Digits with an optional fraction, times `unit`; false on overflow.
bool parseScaled(std::string_view v, int64_t unit, int64_t& out) {
  size_t i = 0;
  unsigned __int128 whole = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    whole = whole * 10 + (v[i++] - '0');
    if (whole > static_cast<unsigned __int128>(kMax)) return false;
  }
  if (i == 0) return false;
  unsigned __int128 frac = 0, scale = 1;
  if (i < v.size() && v[i] == '.') {
    i++;
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      if (scale < 1000000000000ull) frac = frac * 10 + (v[i] - '0'), scale *= 10;
      i++;
    }
    if (i == start) return false;
  }
  if (i != v.size()) return false;
  const auto u = static_cast<unsigned __int128>(unit);
  unsigned __int128 total = whole * u + frac * u / scale;
  if (total > static_cast<unsigned __int128>(kMax)) return false;
  out = static_cast<int64_t>(total);
  return true;
}

constexpr int64_t KB = 1024, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;

struct NamedSize {
  const char* name;
  Span span;
};
constexpr NamedSize kNamedSizes[] = {
    {"empty", {0, 0}},
    {"tiny", {1, 16 * KB - 1}},
    {"small", {16 * KB, MB - 1}},
    {"medium", {MB, 32 * MB - 1}},
    {"large", {32 * MB, 256 * MB - 1}},
    {"huge", {256 * MB, 4 * GB - 1}},
    {"gigantic", {4 * GB, kMax}},
};

bool parseSizeValue(std::string_view v, Span& s) {
  std::string l = lower(v);
  for (const NamedSize& n : kNamedSizes)
    if (l == n.name) return s = n.span, true;
  struct Unit {
    const char* suffix;
    int64_t factor;
  };
  static constexpr Unit units[] = {{"kb", KB}, {"mb", MB}, {"gb", GB}, {"tb", TB}, {"k", KB},
                                   {"m", MB},  {"g", GB},  {"t", TB},  {"b", 1}};
  std::string_view num = l;
  int64_t factor = 1;
  for (const Unit& u : units) {
    size_t n = std::strlen(u.suffix);
    if (num.size() > n && num.substr(num.size() - n) == u.suffix) {
      num.remove_suffix(n);
      factor = u.factor;
      break;
    }
  }
  int64_t x;
  if (!parseScaled(text::TrimSpace(num), factor, x)) return false;
  s = {x, x};
  return true;
}

bool parseInt(std::string_view v, Span& s) {
  int64_t x;
  if (!parseScaled(v, 1, x)) return false;
  if (v.find('.') != std::string_view::npos) return false;
  s = {x, x};
  return true;
}

// Digits only, exactly `len` of them.
bool fixedDigits(std::string_view v, size_t len, int& out) {
  if (v.size() != len) return false;
  out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool parseDateValue(std::string_view v, const QueryEnv& env, Span& s) {
  using localtime::Midnight;
  const std::string l = lower(v);
  const localtime::CivilDate today = localtime::DateOf(env.now);
  const int y = today.year, m = today.month, d = today.day;
  auto period = [&](int64_t a, int64_t b) {
    s = {a, b - 1};
    return a < b;
  };
  if (l == "today") return period(Midnight(y, m, d), Midnight(y, m, d + 1));
  if (l == "yesterday") return period(Midnight(y, m, d - 1), Midnight(y, m, d));
  if (l == "thisweek")
    return period(Midnight(y, m, d - today.weekday), Midnight(y, m, d - today.weekday + 7));
  if (l == "lastweek")
    return period(Midnight(y, m, d - today.weekday - 7), Midnight(y, m, d - today.weekday));
  if (l == "thismonth") return period(Midnight(y, m, 1), Midnight(y, m + 1, 1));
  if (l == "lastmonth") return period(Midnight(y, m - 1, 1), Midnight(y, m, 1));
  if (l == "thisyear") return period(Midnight(y, 1, 1), Midnight(y + 1, 1, 1));
  if (l == "lastyear") return period(Midnight(y - 1, 1, 1), Midnight(y, 1, 1));
  if (l.rfind("past", 0) == 0) {
    // pastNdays, pastNweeks: the last N whole days or weeks up to now;
    // pastNmonths, pastNyears: since this time of day on the date N months
    // or years back.
    size_t i = 4, start = 4;
    int64_t count = 0;
    while (i < l.size() && l[i] >= '0' && l[i] <= '9' && i - start < 7) count = count * 10 + (l[i++] - '0');
    std::string_view unit = std::string_view(l).substr(i);
    if (i == start || count < 1) return false;
    if (!unit.empty() && unit.back() == 's') unit.remove_suffix(1);
    int64_t from;
    if (unit == "day") {
      from = env.now - count * 86400;
    } else if (unit == "week") {
      from = env.now - count * 7 * 86400;
    } else if (unit == "month" || unit == "year") {
      if (count > 100000) return false;
      int64_t sinceMidnight = env.now - Midnight(y, m, d);
      const int back = static_cast<int>(count);
      const int toYear = unit == "month" ? y : y - back, toMonth = unit == "month" ? m - back : m;
      // A day the month back lacks (the 31st, 29 February) is its last day,
      // not a day rolled into the month after.
      const int lastDay = localtime::DateOf(Midnight(toYear, toMonth + 1, 0) + 12 * 3600).day;
      from = Midnight(toYear, toMonth, std::min(d, lastDay)) + sinceMidnight;
    } else {
      return false;
    }
    s = {from, env.now};
    return true;
  }
  // 2024, 2024-03, 2024-03-15
  int yy, mm = 0, dd = 0;
  std::string_view t = l;
  if (!fixedDigits(t.substr(0, 4), 4, yy) || yy < 1) return false;
  if (t.size() == 4) return period(Midnight(yy, 1, 1), Midnight(yy + 1, 1, 1));
  if (t.size() < 7 || t[4] != '-' || !fixedDigits(t.substr(5, 2), 2, mm) || mm < 1 || mm > 12) return false;
  if (t.size() == 7) return period(Midnight(yy, mm, 1), Midnight(yy, mm + 1, 1));
  if (t.size() != 10 || t[7] != '-' || !fixedDigits(t.substr(8, 2), 2, dd) || dd < 1) return false;
  // A day past the month's end would roll into the next month.
  localtime::CivilDate back = localtime::DateOf(Midnight(yy, mm, dd) + 12 * 3600);
  if (back.month != mm || back.day != dd) return false;
  return period(Midnight(yy, mm, dd), Midnight(yy, mm, dd + 1));
}

// parent: and infolder: take a folder path; "~" is the home folder.
bool parseFolder(std::string_view v, const QueryEnv& env, std::string& out) {
  std::string p(text::TrimSpace(v));
  if (p.empty()) return false;
  if (p[0] == '~' && !env.home.empty()) p = path::Join(env.home, p.substr(1));
  p = path::Clean(p);
  // Children of a root keep the root's text without its separator as their
  // folder part ("C:" for "C:\x", "" for "/x").
  if (!p.empty() && path::IsSeparator(p.back())) p.pop_back();
  out = lower(p);
  return true;
}

// ------------------------------------------------------------------ parsing

QueryNode makeNode(Kind k) {
  QueryNode n;
  n.kind = k;
  return n;
}

QueryNode termNode(std::string text, bool plainWord) {
  QueryNode n = makeNode(Kind::kTerm);
  n.text = std::move(text);
  n.plainWord = plainWord;
  return n;
}

struct WordResult {
  QueryNode node;
  bool syntax = false;  // a known prefix was read (the value may still be text)
  bool bad = false;     // a known filter whose value did not parse
};

enum class Name {
  kNone,
  kCase,
  kWholeWord,
  kPath,
  kFile,
  kFolder,
  kExt,
  kSize,
  kModified,
  kCreated,
  kLen,
  kParent,
  kUnder,
  kRegex
};

Name nameOf(std::string_view s) {
  static const std::pair<const char*, Name> names[] = {{"case", Name::kCase},
                                                       {"ww", Name::kWholeWord},
                                                       {"wholeword", Name::kWholeWord},
                                                       {"path", Name::kPath},
                                                       {"file", Name::kFile},
                                                       {"folder", Name::kFolder},
                                                       {"ext", Name::kExt},
                                                       {"size", Name::kSize},
                                                       {"dm", Name::kModified},
                                                       {"datemodified", Name::kModified},
                                                       {"dc", Name::kCreated},
                                                       {"datecreated", Name::kCreated},
                                                       {"len", Name::kLen},
                                                       {"parent", Name::kParent},
                                                       {"infolder", Name::kUnder},
                                                       {"under", Name::kUnder},
                                                       {"regex", Name::kRegex}};
  std::string l = lower(s);
  for (const auto& [text, name] : names)
    if (l == text) return name;
  return Name::kNone;
}

WordResult parseWord(const Lexeme& w, const QueryEnv& env) {
  WordResult r;
  std::string_view rest = w.text;
  size_t prefixable = w.prefixable;
  bool caseSensitive = false, wholeWord = false, onPath = false;
  int type = -1;  // 0 files, 1 folders
  bool modifier = false;
  auto literal = [&] {
    r.node = termNode(lower(w.text), true);
    return r;
  };
  auto withType = [&](QueryNode n) {
    if (type < 0) return n;
    QueryNode t = makeNode(Kind::kType);
    t.folders = type == 1;
    QueryNode a = makeNode(Kind::kAnd);
    a.children.push_back(std::move(t));
    a.children.push_back(std::move(n));
    return a;
  };
  for (;;) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon >= prefixable || colon == 0) break;
    Name name = nameOf(rest.substr(0, colon));
    if (name == Name::kNone) break;
    r.syntax = true;
    std::string_view value = rest.substr(colon + 1);
    rest = value;
    prefixable -= colon + 1;
    switch (name) {
      case Name::kCase:
        caseSensitive = modifier = true;
        continue;
      case Name::kWholeWord:
        wholeWord = modifier = true;
        continue;
      case Name::kPath:
        onPath = modifier = true;
        continue;
      case Name::kFile:
        type = 0;
        continue;
      case Name::kFolder:
        type = 1;
        continue;
      default:
        break;
    }
    QueryNode n;
    bool ok = true;
    switch (name) {
      case Name::kExt: {
        n = makeNode(Kind::kExt);
        std::string_view v = text::TrimSpace(value);
        if (v.empty()) n.exts.push_back("");
        while (!v.empty()) {
          size_t semi = v.find(';');
          std::string_view item = text::TrimSpace(v.substr(0, semi));
          v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
          if (!item.empty() && item[0] == '.') item.remove_prefix(1);
          if (!item.empty()) n.exts.push_back(lower(item));
        }
        if (n.exts.empty()) n.exts.push_back("");
        break;
      }
      case Name::kSize:
        n = makeNode(Kind::kSize);
        ok = parseBounds(value, parseSizeValue, n.lo, n.hi);
        break;
      case Name::kModified:
      case Name::kCreated:
        n = makeNode(name == Name::kModified ? Kind::kModified : Kind::kCreated);
        ok = parseBounds(
            value, [&](std::string_view v, Span& s) { return parseDateValue(v, env, s); }, n.lo, n.hi);
        break;
      case Name::kLen:
        n = makeNode(Kind::kLen);
        ok = parseBounds(value, parseInt, n.lo, n.hi);
        break;
      case Name::kParent:
      case Name::kUnder:
        n = makeNode(name == Name::kParent ? Kind::kParent : Kind::kUnder);
        ok = parseFolder(value, env, n.text);
        break;
      case Name::kRegex: {
        n = makeNode(Kind::kRegex);
        n.text = std::string(value);
        n.caseSensitive = caseSensitive;
        // A separator in the pattern ("/", or "\\" for a backslash) means the path.
        n.onPath = onPath || value.find('/') != std::string_view::npos ||
                   value.find("\\\\") != std::string_view::npos;
        RE2::Options o;
        o.set_log_errors(false);
        o.set_case_sensitive(caseSensitive);
        o.set_never_capture(true);
        auto re = std::make_shared<const RE2>(re2::StringPiece(n.text.data(), n.text.size()), o);
        ok = !n.text.empty() && re->ok();
        n.re = std::move(re);
        break;
      }
      default:
        ok = false;
        break;
    }
    if (!ok) {
      r.bad = true;
      return literal();
    }
    r.node = withType(std::move(n));
    return r;
  }
  if (rest.empty()) {
    if (type >= 0 && !modifier) {
      QueryNode t = makeNode(Kind::kType);
      t.folders = type == 1;
      r.node = std::move(t);
      return r;
    }
    if (r.syntax) r.bad = true;  // a modifier with nothing to modify
    return literal();
  }
  QueryNode t = termNode(caseSensitive ? std::string(rest) : lower(rest), !r.syntax);
  t.caseSensitive = caseSensitive;
  t.wholeWord = wholeWord;
  t.onPath = onPath;
  r.node = withType(std::move(t));
  return r;
}

// Recursive descent over the lexemes:
//   and   := or*
//   or    := unary ('|' unary)*
//   unary := '!' unary | word | '<' and '>'
// An operator without an operand is dropped.
class Parser {
 public:
  Parser(const std::vector<Lexeme>& lx, const QueryEnv& env, ParsedQuery& out)
      : lx_(lx), env_(env), out_(out) {}

  QueryNode parseAnd(bool inGroup) {
    QueryNode n = makeNode(Kind::kAnd);
    while (pos_ < lx_.size()) {
      if (lx_[pos_].type == Lexeme::kClose) {
        if (flattened_ > 0) {
          flattened_--;  // closes a group that opened no level
        } else if (inGroup) {
          break;
        }
        pos_++;
        continue;
      }
      if (lx_[pos_].type == Lexeme::kOr) {  // no left operand
        pos_++;
        continue;
      }
      if (auto c = parseOr()) n.children.push_back(std::move(*c));
    }
    return simplify(std::move(n));
  }

  bool syntax = false;

 private:
  static constexpr int kMaxGroupDepth = 64;

  std::optional<QueryNode> parseOr() {
    std::optional<QueryNode> first = parseUnary();
    if (pos_ >= lx_.size() || lx_[pos_].type != Lexeme::kOr) return first;
    syntax = true;
    QueryNode n = makeNode(Kind::kOr);
    if (first) n.children.push_back(std::move(*first));
    while (pos_ < lx_.size() && lx_[pos_].type == Lexeme::kOr) {
      pos_++;
      if (pos_ >= lx_.size() || lx_[pos_].type == Lexeme::kClose || lx_[pos_].type == Lexeme::kOr) continue;
      if (auto c = parseUnary()) n.children.push_back(std::move(*c));
    }
    if (n.children.empty()) return std::nullopt;
    return simplify(std::move(n));
  }

  std::optional<QueryNode> parseUnary() {
    if (pos_ >= lx_.size()) return std::nullopt;
    const Lexeme& l = lx_[pos_];
    switch (l.type) {
      case Lexeme::kNot: {
        // A run of '!' counts for its parity only. It is read in a loop, not
        // a level each: thousands of them must not run the stack out.
        syntax = true;
        bool negate = false;
        for (; pos_ < lx_.size() && lx_[pos_].type == Lexeme::kNot; pos_++) negate = !negate;
        std::optional<QueryNode> c = parseUnary();
        if (!c) return std::nullopt;
        if (!negate) {
          markNotPlain(*c);  // as the negated word of a NOT would be
          return c;
        }
        QueryNode n = makeNode(Kind::kNot);
        n.children.push_back(std::move(*c));
        return n;
      }
      case Lexeme::kOpen: {
        syntax = true;
        pos_++;
        // Beyond a depth no one types, a group opens no level: its words
        // join the group around it (and its '>' is stepped over), so the
        // parse and everything that walks the tree keep to a small stack.
        // What such a group meant (a NOT or an OR around it) is lost there.
        if (depth_ >= kMaxGroupDepth) {
          flattened_++;
          return std::nullopt;
        }
        depth_++;
        QueryNode g = parseAnd(true);
        depth_--;
        if (pos_ < lx_.size() && lx_[pos_].type == Lexeme::kClose) pos_++;
        if (g.kind == Kind::kAnd && g.children.empty()) return std::nullopt;
        // Words in a group are never content words.
        markNotPlain(g);
        return g;
      }
      case Lexeme::kWord: {
        pos_++;
        WordResult w = parseWord(l, env_);
        if (w.syntax && !w.bad) syntax = true;
        if (w.bad) out_.unparsed.push_back(l.raw);
        return std::move(w.node);
      }
      default:
        return std::nullopt;  // a stray operator: parseAnd and parseOr step over it
    }
  }

  static void markNotPlain(QueryNode& n) {
    n.plainWord = false;
    for (QueryNode& c : n.children) markNotPlain(c);
  }

  static QueryNode simplify(QueryNode n) {
    if (n.children.size() == 1 && (n.kind == Kind::kAnd || n.kind == Kind::kOr)) {
      QueryNode c = std::move(n.children[0]);
      return c;
    }
    // Nested ANDs (from a filter with a type prefix) flatten into this one.
    if (n.kind == Kind::kAnd) {
      std::vector<QueryNode> flat;
      for (QueryNode& c : n.children) {
        if (c.kind == Kind::kAnd) {
          for (QueryNode& g : c.children) flat.push_back(std::move(g));
        } else {
          flat.push_back(std::move(c));
        }
      }
      n.children = std::move(flat);
    }
    return n;
  }

  const std::vector<Lexeme>& lx_;
  const QueryEnv& env_;
  ParsedQuery& out_;
  size_t pos_ = 0;
  int depth_ = 0;      // groups open around the lexeme at pos_
  int flattened_ = 0;  // of those, groups beyond kMaxGroupDepth, not yet closed
};

void describe(const QueryNode& n, std::string& out) {
  auto range = [&](const char* name) {
    out.append(name).append("[");
    if (n.lo != kMin) out.append(std::to_string(n.lo));
    out.append(",");
    if (n.hi != kMax) out.append(std::to_string(n.hi));
    out.append("]");
  };
  switch (n.kind) {
    case Kind::kAnd:
    case Kind::kOr:
    case Kind::kNot:
      out += n.kind == Kind::kAnd ? "(and" : n.kind == Kind::kOr ? "(or" : "(not";
      for (const QueryNode& c : n.children) {
        out += ' ';
        describe(c, out);
      }
      out += ')';
      return;
    case Kind::kTerm:
      out += "term";
      if (n.onPath || n.caseSensitive || n.wholeWord) {
        out += '/';
        if (n.onPath) out += 'p';
        if (n.caseSensitive) out += 'c';
        if (n.wholeWord) out += 'w';
      }
      out += "\"" + n.text + "\"";
      return;
    case Kind::kExt:
      out += "ext[";
      for (size_t i = 0; i < n.exts.size(); i++) out += (i ? "," : "") + n.exts[i];
      out += "]";
      return;
    case Kind::kType:
      out += n.folders ? "folders" : "files";
      return;
    case Kind::kSize:
      return range("size");
    case Kind::kModified:
      return range("dm");
    case Kind::kCreated:
      return range("dc");
    case Kind::kLen:
      return range("len");
    case Kind::kParent:
      out += "parent\"" + n.text + "\"";
      return;
    case Kind::kUnder:
      out += "under\"" + n.text + "\"";
      return;
    case Kind::kRegex:
      out += std::string("regex") + (n.onPath || n.caseSensitive ? "/" : "") + (n.onPath ? "p" : "") +
             (n.caseSensitive ? "c" : "") + "\"" + n.text + "\"";
      return;
  }
}

}  // namespace

ParsedQuery ParseQuery(std::string_view query, bool content, const QueryEnv& env) {
  ParsedQuery out;
  std::string_view q = text::TrimSpace(query);
  out.contentMode = content;
  if (startsWithI(q, "content:")) {
    q = text::TrimSpace(q.substr(8));
    if (q.size() >= 2 && q.front() == '"' && q.back() == '"') q = q.substr(1, q.size() - 2);
    out.contentMode = true;
  }
  if (q.empty()) return out;
  std::vector<Lexeme> lx = lex(q);
  Parser parser(lx, env, out);
  QueryNode root = parser.parseAnd(false);
  // Operators alone ("<", "<>", "!<>") leave nothing to match: they are
  // text, as a lone "!" is, not a query that matches everything.
  const bool nothingLeft = root.kind == Kind::kAnd && root.children.empty();
  if (!parser.syntax || nothingLeft) {
    // Plain text (a filter value that did not parse is text too): the
    // plain token rules decide, exactly as before the syntax existed.
    out.tokens = parseQueryTokens(q);
    return out;
  }
  out.plain = false;
  if (root.kind != Kind::kAnd) {
    QueryNode a = makeNode(Kind::kAnd);
    a.children.push_back(std::move(root));
    root = std::move(a);
  }
  if (out.contentMode) {
    // Plain words are looked for in the texts; the rest narrows the files.
    auto isWord = [](const QueryNode& c) { return c.kind == Kind::kTerm && c.plainWord; };
    if (std::any_of(root.children.begin(), root.children.end(), isWord)) {
      QueryNode rest = makeNode(Kind::kAnd);
      for (QueryNode& c : root.children) {
        if (isWord(c))
          out.tokens.push_back(c.text);
        else
          rest.children.push_back(std::move(c));
      }
      root = std::move(rest);
    }
  }
  if (root.kind == Kind::kAnd && root.children.size() == 1) {
    QueryNode only = std::move(root.children[0]);
    root = std::move(only);
  }
  out.root = std::move(root);
  return out;
}

std::string DescribeQuery(const QueryNode& n) {
  std::string out;
  describe(n, out);
  return out;
}

}  // namespace velk
