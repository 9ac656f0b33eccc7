#include "engine/search.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>

#include "engine/hot_path.h"
#include "engine/index.h"
#include "engine/matcher.h"
#include "engine/query.h"
#include "engine/ranking.h"
#include "engine/text_find.h"
#include "engine/worker_pool.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace velk {
namespace {

using rank::Order;
using rank::Ranked;
using rank::Ranker;
using rank::recordHeap;
using rank::sortedPage;

constexpr int64_t kDefaultLimit = 100;
// Pages that end by this position are picked with a bounded heap instead of
// a full sort.
constexpr int64_t kHeapPageEnd = 500;

// Lower-cased extensions that an entry's extension is tested against, bound
// to one snapshot: an extension the snapshot numbered is found by its number
// in meta alone; only entries whose extension has no number compare text
// (extensions of at most 8 bytes as the top bytes of the little-endian
// number formed by the 8 bytes ending where a name ends, the name buffer
// being padded so those can always be loaded; longer ones as strings).
struct ExtSet {
  struct Tail {
    size_t len;
    uint64_t bits;
  };
  std::vector<Tail> shorts;
  std::vector<std::string> longs;
  uint8_t ids[IndexSnapshot::kExtIds] = {};  // 1 for the numbers that are a match
  bool checkOther = false;                   // test kOtherExt entries' text

  void Add(const std::string& e, const IndexSnapshot& s) {
    const bool numbered = e.size() <= ExtNumbers::kLongest;
    const unsigned id = numbered ? s.extIds.Find(ExtNumbers::Key(e)) : IndexSnapshot::kOtherExt;
    if (e.size() <= 8) {
      unsigned char buf[8] = {};
      std::memcpy(buf + 8 - e.size(), e.data(), e.size());
      uint64_t v;
      std::memcpy(&v, buf, 8);
      shorts.push_back({e.size(), v >> (8 * (8 - e.size()))});
    } else {
      longs.push_back(e);
    }
    if (id != IndexSnapshot::kOtherExt)
      ids[id] = 1;
    else if (!numbered || !s.extIds.Complete())
      checkOther = true;
  }
  // Which entries of [first, last), all in one 64-entry word, have one:
  // bit i % 64 for entry i. Branch-free over meta but for entries whose
  // extension has no number.
  VELK_HOT uint64_t HasWord(const IndexSnapshot& s, size_t first, size_t last) const {
    const uint16_t* meta = s.meta.data();
    uint64_t has = 0;
    if (last - first == 64) {
      // A whole word, as nearly all are: a fixed count the compiler
      // unrolls, in two chains of ORs rather than one.
      const uint16_t* m = meta + first;
      uint64_t odd = 0;
      for (size_t k = 0; k < 64; k += 2) {
        has |= uint64_t{ids[IndexSnapshot::ExtIdOf(m[k])]} << k;
        odd |= uint64_t{ids[IndexSnapshot::ExtIdOf(m[k + 1])]} << (k + 1);
      }
      has |= odd;
    } else {
      for (size_t i = first; i < last; i++) has |= uint64_t{ids[IndexSnapshot::ExtIdOf(meta[i])]} << (i & 63);
    }
    if (checkOther) {
      for (size_t i = first; i < last; i++)
        if (IndexSnapshot::ExtIdOf(meta[i]) == IndexSnapshot::kOtherExt && hasText(s, i))
          has |= uint64_t{1} << (i & 63);
    }
    return has;
  }
  // Whether entry i of `s` has one of the extensions (an empty one never).
  VELK_HOT bool Has(const IndexSnapshot& s, size_t i) const {
    const unsigned id = IndexSnapshot::ExtIdOf(s.meta[i]);
    if (ids[id]) return true;
    return id == IndexSnapshot::kOtherExt && checkOther && hasText(s, i);
  }

 private:
  bool hasText(const IndexSnapshot& s, size_t i) const {
    const size_t len = s.ExtLen(i);
    if (len <= 8) {
      uint64_t tail;
      std::memcpy(&tail, s.names.data() + s.nameStart[i + 1] - 1 - 8, 8);
      tail >>= 8 * (8 - len);
      for (const Tail& e : shorts)
        if (e.len == len && e.bits == tail) return true;
      return false;
    }
    std::string_view ext = s.Ext(i);
    for (const std::string& e : longs)
      if (ext == e) return true;
    return false;
  }
};

// A path substring token, split at its last separator: a match that reaches
// into the name must put that separator between the folder and the name, so
// whether a folder's entries can match is mostly decided once per folder.
struct PathSub {
  const std::string* token;
  bool hasSep;
  std::string_view before;  // text before the last separator
  std::string_view after;   // text after it
};

// What a query decides once; shared read-only by its workers.
struct Plan {
  bool contentMode = false;
  std::vector<std::string> tokens;
  std::vector<tokenMatcher> matchers;
  std::vector<std::string> excludes;  // lower-cased, without a leading dot
  ExtSet excluded;
  std::string scope;  // lower-cased path prefix; empty: none

  // Name-mode matchers by what they test. `driver` is text every matching
  // name holds (the longest name substring token, or a wildcard's required
  // literal); one pass over the snapshot's name buffer finds the candidates.
  std::string driver;
  std::vector<const std::string*> nameSubs;  // besides a driver taken from them
  std::vector<const WildcardPattern*> nameWilds;
  std::vector<PathSub> pathSubs;
  std::vector<const WildcardPattern*> pathWilds;

  std::shared_ptr<const ContentView> content;  // content mode

  bool perFolder() const { return !scope.empty() || !pathSubs.empty() || !pathWilds.empty() || content; }
};

void classifyMatchers(Plan& p);

// `tokens` and `contentMode` as ParseQuery found them.
Plan makePlan(std::vector<std::string> tokens, bool contentMode, std::string_view folder,
              const std::vector<std::string>& excludes, const IndexSnapshot& s) {
  Plan p;
  p.contentMode = contentMode;
  p.tokens = std::move(tokens);
  for (const std::string& e : excludes) {
    std::string_view t = text::TrimSpace(e);
    if (!t.empty() && t[0] == '.') t.remove_prefix(1);
    std::string l = text::ToLower(t);
    if (!l.empty() && std::find(p.excludes.begin(), p.excludes.end(), l) == p.excludes.end())
      p.excludes.push_back(std::move(l));
  }
  for (const std::string& e : p.excludes) p.excluded.Add(e, s);
  std::string_view sc = folder;
  while (!sc.empty() && (sc.back() == '/' || sc.back() == '\\')) sc.remove_suffix(1);
  p.scope = text::ToLower(sc);

  if (p.contentMode && !p.tokens.empty()) return p;  // the name matchers play no part
  p.matchers.reserve(p.tokens.size());
  for (const std::string& t : p.tokens) p.matchers.push_back(createTokenMatcher(t));
  classifyMatchers(p);
  return p;
}

// The plan of one term of the query language: its token alone.
Plan makeTermPlan(const std::string& token, bool onPath) {
  Plan p;
  p.tokens.push_back(token);
  p.matchers.push_back(createTokenMatcher(token, onPath));
  classifyMatchers(p);
  return p;
}

// Sorts the matchers by what they test and picks the driver.
void classifyMatchers(Plan& p) {
  const std::string* driverToken = nullptr;
  for (const tokenMatcher& m : p.matchers) {
    if (const substringMatcher* sub = m.Substring()) {
      if (sub->onPath) {
        PathSub ps{&sub->sub, false, {}, {}};
        size_t sep = sub->sub.rfind(path::kSeparator);
        if (sep != std::string::npos) {
          ps.hasSep = true;
          ps.before = std::string_view(sub->sub).substr(0, sep);
          ps.after = std::string_view(sub->sub).substr(sep + 1);
        }
        p.pathSubs.push_back(ps);
      } else {
        p.nameSubs.push_back(&sub->sub);
        // A token holding the buffer's separator byte could match across
        // names, so it is never the driver.
        if (sub->sub.find(IndexSnapshot::kNameEnd) == std::string::npos &&
            (!driverToken || sub->sub.size() > driverToken->size()))
          driverToken = &sub->sub;
      }
    } else {
      const wildcardMatcher* w = m.Wildcard();
      (w->onPath ? p.pathWilds : p.nameWilds).push_back(&w->re);
    }
  }
  if (driverToken) {
    p.driver = *driverToken;
    p.nameSubs.erase(std::find(p.nameSubs.begin(), p.nameSubs.end(), driverToken));
  }
  for (const WildcardPattern* w : p.nameWilds) {
    std::string lit = w->RequiredLiteral();
    if (lit.size() > p.driver.size()) {
      // The wildcard still decides; its literal only finds the candidates.
      if (driverToken) p.nameSubs.push_back(driverToken);
      driverToken = nullptr;
      p.driver = std::move(lit);
    }
  }
}

enum Verdict : uint8_t { kUnknown = 0, kReject, kPass, kCheck };

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// What a folder's path decides for every entry directly inside it: all
// rejected, all passed, or each entry checked on its whole lower-cased path.
// `dir` is the folder's node when the plan asks about cached texts.
Verdict folderVerdict(const Plan& p, std::string_view lower, const DirNode* dir, std::string& buf) {
  bool check = false;
  if (!p.scope.empty()) {
    if (p.scope.size() <= lower.size()) {
      if (!startsWith(lower, p.scope)) return kReject;
    } else {
      if (!startsWith(p.scope, lower) || p.scope[lower.size()] != path::kSeparator) return kReject;
      check = true;  // the scope goes on into the name
    }
  }
  if (p.content && !p.content->HasFolder(dir)) return kReject;
  for (const PathSub& t : p.pathSubs) {
    if (textfind::Find(lower, *t.token) != textfind::npos) continue;
    if (!t.hasSep) {
      check = true;  // it can still lie inside the name
    } else if (endsWith(lower, t.before)) {
      if (!t.after.empty()) check = true;  // the name must begin with the rest
    } else {
      return kReject;
    }
  }
  if (!p.pathWilds.empty()) {
    buf.assign(lower);
    buf.push_back(path::kSeparator);
    for (const WildcardPattern* w : p.pathWilds)
      if (w->CheckPrefix(buf) == WildcardPattern::Prefix::kNo) return kReject;
    check = true;
  }
  return check ? kCheck : kPass;
}

// Entries without a folder part: their path is their name.
Verdict rootlessVerdict(const Plan& p) {
  if (p.content && !p.content->HasFolder(nullptr)) return kReject;
  return kCheck;
}

// One worker's view of the snapshot: the per-folder answers it has found so
// far and a buffer for whole paths. Nothing here is shared between workers.
class Matcher {
 public:
  Matcher(const Plan& p, const IndexSnapshot& s) : p_(p), s_(s) {
    if (p.perFolder()) verdicts_.assign(s.FolderCount() + 1, kUnknown);
  }

  // The per-folder answer for entry i.
  VELK_HOT Verdict verdict(size_t i) {
    if (verdicts_.empty()) return kPass;
    const uint32_t f = s_.folderOf[i];
    if (f == IndexSnapshot::kNoDir) {
      uint8_t& v = verdicts_.back();
      if (v == kUnknown) v = rootlessVerdict(p_);
      return static_cast<Verdict>(v);
    }
    uint8_t& v = verdicts_[f];
    if (v == kUnknown)
      v = folderVerdict(p_, s_.FolderLower(f), p_.content ? s_.records[i]->Dir() : nullptr, buf_);
    return static_cast<Verdict>(v);
  }

  VELK_HOT bool excluded(size_t i) const { return !p_.excludes.empty() && p_.excluded.Has(s_, i); }

  // Every test of name mode but the driver token.
  VELK_HOT bool nameMatch(size_t i) {
    Verdict v = verdict(i);
    if (v == kReject || excluded(i)) return false;
    std::string_view name = s_.NameLower(i);
    for (const std::string* sub : p_.nameSubs)
      if (textfind::Find(name, *sub) == textfind::npos) return false;
    for (const WildcardPattern* w : p_.nameWilds)
      if (!w->Match(name)) return false;
    if (v == kCheck) {
      std::string_view path = pathLower(i);
      if (!startsWith(path, p_.scope)) return false;
      for (const PathSub& t : p_.pathSubs)
        if (textfind::Find(path, *t.token) == textfind::npos) return false;
      for (const WildcardPattern* w : p_.pathWilds)
        if (!w->Match(path)) return false;
    }
    return true;
  }

  // Content mode: the cached text of entry i, if it may match at all.
  const CachedText* contentCandidate(size_t i) {
    if (s_.IsDir(i)) return nullptr;
    Verdict v = verdict(i);
    if (v == kReject || excluded(i)) return nullptr;
    if (v == kCheck && !startsWith(pathLower(i), p_.scope)) return nullptr;
    return p_.content->Find(*s_.records[i]);
  }

 private:
  std::string_view pathLower(size_t i) {
    buf_.clear();
    s_.records[i]->AppendPathLower(buf_);
    return buf_;
  }

  const Plan& p_;
  const IndexSnapshot& s_;
  std::vector<uint8_t> verdicts_;  // by folder index; the last slot: no folder
  std::string buf_;
};

// Where one worker puts its matches. A first page of many matches (page end
// at most kHeapPageEnd) only ever needs each worker's first page-end matches,
// so those are kept in a bounded heap as they come; any other page keeps
// every match for a full sort.
struct Collector {
  Collector(const Ranker& r, bool keepAll, size_t pageEnd, bool countOnly = false)
      : ranker(r), keepAll(keepAll), countOnly(countOnly), limit(pageEnd), heap(pageEnd, r) {}
  VELK_HOT void Add(uint32_t i) {
    count++;
    if (bits) {
      const size_t w = i >> 6;
      if (w != word) {
        Flush();
        word = w;
      }
      pending |= uint64_t{1} << (i & 63);
    }
    if (countOnly) return;
    if (keepAll) {
      all.push_back(i);
      return;
    }
    const uint64_t k = ranker.keyOf(i);
    // Once the heap is full most items lose to its top on the key alone.
    if (full && ranker.surelyAfter(k, topKey)) return;
    heap.Offer({k, i});
    full = heap.Len() == limit;
    topKey = heap.Top().key;
  }
  // Writes the word of matches gathered last into `bits`. A word can span
  // two workers' ranges, hence the atomic OR.
  void Flush() {
    if (pending) __atomic_fetch_or(&bits[word], pending, __ATOMIC_RELAXED);
    pending = 0;
  }
  const Ranker& ranker;
  bool keepAll;
  bool countOnly;            // the page comes from elsewhere; only the total is wanted
  uint64_t* bits = nullptr;  // when set, every match is also marked here
  size_t word = 0;
  uint64_t pending = 0;
  size_t limit;
  size_t count = 0;
  std::vector<uint32_t> all;
  recordHeap<Ranked, const Ranker&> heap;
  bool full = false;
  uint64_t topKey = 0;
};

// Hits of a driver this dense or denser are found a word of names at a
// time (textfind::ContainsEachEnded) rather than one hit after another.
constexpr size_t kDenseHits = 8;

// Counts and marks, a word of 64 entries at a time, the entries of
// [lo, hi) that candidates(first, last) gives (bit j for entry first + j)
// and whose extension is not excluded. Words wholly in the range are this
// worker's alone; the ones at its edges are shared.
template <typename Candidates>
void countWords(const Plan& p, const IndexSnapshot& s, size_t lo, size_t hi, Collector& out,
                Candidates candidates) {
  for (size_t w = lo >> 6; w << 6 < hi; w++) {
    const size_t first = std::max(lo, w << 6), last = std::min(hi, (w + 1) << 6);
    uint64_t mask = candidates(first, last) << (first & 63);
    if (!p.excludes.empty() && mask) mask &= ~p.excluded.HasWord(s, first, last);
    out.count += static_cast<size_t>(__builtin_popcountll(mask));
    if (last - first == 64)
      out.bits[w] = mask;
    else
      __atomic_fetch_or(&out.bits[w], mask, __ATOMIC_RELAXED);
  }
}

// The driver's candidates in [lo, hi) tested per word of 64 names.
void matchWords(const Plan& p, const IndexSnapshot& s, Matcher& m, size_t lo, size_t hi, Collector& out) {
  if (out.countOnly && out.bits && !p.perFolder() && p.nameSubs.empty() && p.nameWilds.empty()) {
    // Only the driver and the excluded extensions to test.
    countWords(p, s, lo, hi, out, [&](size_t first, size_t last) {
      return textfind::ContainsEachEnded(s.names.data(), s.names.size(), s.nameStart.data() + first,
                                         last - first, p.driver, IndexSnapshot::kNameEnd);
    });
    return;
  }
  for (size_t first = lo; first < hi;) {
    const size_t last = std::min(hi, (first | 63) + 1);
    uint64_t hit = textfind::ContainsEachEnded(s.names.data(), s.names.size(), s.nameStart.data() + first,
                                               last - first, p.driver, IndexSnapshot::kNameEnd);
    for (; hit; hit &= hit - 1) {
      const size_t i = first + static_cast<size_t>(__builtin_ctzll(hit));
      if (m.nameMatch(i)) out.Add(static_cast<uint32_t>(i));
    }
    first = last;
  }
}

void matchNamesInto(const Plan& p, const IndexSnapshot& s, size_t lo, size_t hi, Collector& out) {
  Matcher m(p, s);
  if (p.driver.empty() && !p.perFolder() && p.nameSubs.empty() && p.nameWilds.empty()) {
    // A plain listing: only the excluded extensions are tested.
    if (out.countOnly && out.bits) {
      countWords(p, s, lo, hi, out, [](size_t first, size_t last) {
        return last - first == 64 ? ~uint64_t{0} : (uint64_t{1} << (last - first)) - 1;
      });
      return;
    }
    if (p.excludes.empty()) {
      for (size_t i = lo; i < hi; i++) out.Add(static_cast<uint32_t>(i));
    } else {
      for (size_t i = lo; i < hi; i++)
        if (!m.excluded(i)) out.Add(static_cast<uint32_t>(i));
    }
    return;
  }
  if (p.driver.empty()) {
    const bool perFolder = p.perFolder();
    for (size_t i = lo; i < hi;) {
      if (perFolder && m.verdict(i) == kReject) {
        // A folder's entries are next to each other: skip them together.
        const uint32_t d = s.folderOf[i];
        do i++;
        while (i < hi && s.folderOf[i] == d);
        continue;
      }
      if (m.nameMatch(i)) out.Add(static_cast<uint32_t>(i));
      i++;
    }
    return;
  }
  // One pass over the names of the range; each hit is mapped to its entry
  // by walking the name starts forward, then the scan resumes at the next
  // entry's name. Once hits prove dense (one entry in kDenseHits or more),
  // the rest of the range is tested a word of names at a time instead.
  const std::string_view names(s.names);
  const uint32_t* start = s.nameStart.data();
  size_t pos = start[lo], end = start[hi], i = lo, hits = 0;
  while (pos < end) {
    if (hits >= 256 && hits * kDenseHits >= i - lo) {
      matchWords(p, s, m, i, hi, out);
      return;
    }
    size_t at = textfind::Find(names.substr(pos, end - pos), p.driver);
    if (at == textfind::npos) break;
    at += pos;
    while (start[i + 1] <= at) i++;
    hits++;
    if (m.nameMatch(i)) out.Add(static_cast<uint32_t>(i));
    pos = start[++i];
  }
}

void matchNames(const Plan& p, const IndexSnapshot& s, size_t lo, size_t hi, Collector& out) {
  matchNamesInto(p, s, lo, hi, out);
  if (out.bits) out.Flush();
}

// The matches of [lo, hi) a remembered set holds, in position order.
void addKnown(const MatchSet& known, size_t lo, size_t hi, Collector& out) {
  for (size_t w = lo >> 6; w << 6 < hi; w++) {
    uint64_t x = known.bits[w];
    const size_t first = w << 6;
    if (first < lo) x &= ~uint64_t{0} << (lo - first);
    if (hi - first < 64) x &= (uint64_t{1} << (hi - first)) - 1;
    for (; x; x &= x - 1) out.Add(static_cast<uint32_t>(first + __builtin_ctzll(x)));
  }
}

// The key a match set is remembered by: everything that decides which
// entries a plain name query matches, and nothing of its sort or page.
std::string matchSetKey(const Plan& p) {
  std::string key = p.contentMode ? "c" : "n";
  for (const std::string& t : p.tokens) key.append(t).push_back('\0');
  key.push_back('\1');
  key.append(p.scope).push_back('\1');
  std::vector<std::string> ex = p.excludes;
  std::sort(ex.begin(), ex.end());
  for (const std::string& e : ex) key.append(e).push_back('\0');
  return key;
}

// Entries tested per wanted match before a walk gives up: a query must match
// at least one entry in this many for its first page to come from a walk.
constexpr size_t kWalkSpan = 8;

// A first page walked off a kept order: the order is followed from its
// start (or its end, descending) and each entry tested, until `want` matches
// are found or `budget` entries are tested. Broad queries fill a page within a
// few hundred entries; others give up early and are ranked as usual.
enum class Walk { kGaveUp, kPageFull, kAll };

// Whether entry i matches a plain name query.
bool matchesAt(const Plan& p, const IndexSnapshot& s, Matcher& m, uint32_t i) {
  return (p.driver.empty() || textfind::Find(s.NameLower(i), p.driver) != textfind::npos) && m.nameMatch(i);
}

Walk walkOrder(const Plan& p, const IndexSnapshot& s, const std::vector<uint32_t>& order, bool asc,
               size_t want, size_t budget, std::vector<uint32_t>& found) {
  Matcher m(p, s);
  const size_t n = order.size(), steps = std::min(n, budget);
  for (size_t k = 0; k < steps; k++) {
    // Sparse matches give up early: fewer than one in 2 * kWalkSpan so far.
    if (k % 128 == 0 && k > 0 && (found.size() + 1) * 2 * kWalkSpan < k) return Walk::kGaveUp;
    const uint32_t i = order[asc ? k : n - 1 - k];
    if (!matchesAt(p, s, m, i)) continue;
    found.push_back(i);
    if (found.size() == want) return Walk::kPageFull;
  }
  return steps == n ? Walk::kAll : Walk::kGaveUp;
}

// Whether one entry in kWalkSpan or more seems to match, judged from
// entries spread evenly over the snapshot. Only the way to the answer
// depends on it.
bool looksBroad(const Plan& p, const IndexSnapshot& s) {
  constexpr size_t kSamples = 512;
  Matcher m(p, s);
  const size_t n = s.Size();
  size_t hits = 0;
  for (size_t k = 0; k < kSamples; k++) hits += matchesAt(p, s, m, static_cast<uint32_t>(k * n / kSamples));
  return hits * kWalkSpan >= kSamples;
}

// The same walk over a remembered match set: a bit test per entry.
Walk walkKnown(const MatchSet& known, const std::vector<uint32_t>& order, bool asc, size_t want,
               std::vector<uint32_t>& found) {
  const size_t n = order.size();
  for (size_t k = 0; k < n; k++) {
    const uint32_t i = order[asc ? k : n - 1 - k];
    if (!known.Has(i)) continue;
    found.push_back(i);
    if (found.size() == want) return Walk::kPageFull;
  }
  return Walk::kAll;
}

// Kept orders and remembered match sets serve snapshots from this size;
// smaller ones rank in no time without them.
constexpr size_t kKeptOrderFrom = kParallelSearchFrom;
// An order by a sort key is built by the broad query sorted by that key (one
// entry in kWalkSpan or more matched) that finds this many before it on the
// snapshot. A build costs a few broad rankings, and while the index changes
// quickly (a scan, a burst of edits) snapshots come and go before it would
// pay off; a narrow query ranks its few matches cheaply without it.
constexpr uint32_t kBroadQueriesBeforeBuild = 1;
// The orders by name, size, times and type are cut from the path order and
// each other, a few hundred ms at a million entries together: beyond that
// they wait until the snapshot has stayed current for kSettled (a scan or a
// burst of edits replaces snapshots long before), unless this many broad
// queries sorted by the key have asked for it anyway.
constexpr auto kSettled = std::chrono::seconds(1);
constexpr uint32_t kBroadQueriesBeforeUnsettledBuild = 8;

struct ContentHit {
  uint32_t index;
  std::string snippet;
};

void matchContent(const Plan& p, const IndexSnapshot& s, size_t lo, size_t hi, std::vector<ContentHit>& out) {
  Matcher m(p, s);
  for (size_t i = lo; i < hi;) {
    if (m.verdict(i) == kReject) {
      const uint32_t d = s.folderOf[i];
      do i++;
      while (i < hi && s.folderOf[i] == d);
      continue;
    }
    const CachedText* t = m.contentCandidate(i++);
    if (!t) continue;
    auto [found, snippet] = SearchText(*t, p.tokens);
    if (found) out.push_back({static_cast<uint32_t>(i - 1), std::move(snippet)});
  }
}

// Runs fn(worker, lo, hi) on the split's ranges of n entries.
template <typename Fn>
void forRanges(size_t n, const MatchSplit& split, Fn fn) {
  WorkerPool::Shared().ParallelFor(
      split.workers, [&](size_t k) { fn(k, k * split.chunk, std::min(n, (k + 1) * split.chunk)); });
}

// ------------------------------------------------------ the query language

using Bits = std::vector<uint64_t>;
using QKind = QueryNode::Kind;

// Code points of a valid UTF-8 text.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool isWordRune(char32_t cp) {
  if (cp == '_') return true;
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 32) >= 'a' && (cp | 32) <= 'z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Whether `word` occurs in `hay` with no word character right before or
// right after it.
bool hasWholeWord(std::string_view hay, std::string_view word) {
  for (size_t from = 0; from + word.size() <= hay.size();) {
    size_t at = textfind::Find(hay.substr(from), word);
    if (at == textfind::npos) return false;
    at += from;
    bool ok = true;
    if (at > 0) {
      size_t b = at - 1;
      while (b > 0 && (static_cast<unsigned char>(hay[b]) & 0xC0) == 0x80) b--;
      ok = !isWordRune(text::DecodeRune(hay, b).cp);
    }
    size_t end = at + word.size();
    if (ok && end < hay.size()) ok = !isWordRune(text::DecodeRune(hay, end).cp);
    if (ok) return true;
    from = at + 1;
  }
  return false;
}

// A parsed node made ready for matching: plans and expressions built once
// per query, shared read-only by the workers. `slot` numbers the nodes that
// keep per-worker state.
struct QNode {
  const QueryNode* q = nullptr;
  QKind kind = QKind::kAnd;
  std::vector<QNode> children;
  int cost = 0;
  size_t slot = 0;
  // kTerm
  std::unique_ptr<Plan> plan;
  bool termOnPath = false;
  std::unique_ptr<RE2> exactWildcard;  // case-sensitive wildcard
  // kExt
  bool noExt = false;
  ExtSet exts;
  // kSize, kModified, kCreated: the bounds as column keys
  uint32_t keyLo = 0, keyHi = 0;
  // kRegex: literals every match holds (in the lower-cased text); the
  // longest drives a scan of the name buffer
  std::vector<std::string> atoms;
  std::string driver;
};

// Literal texts that every text `re` matches must hold, lower-cased, from
// RE2's prefilter. Only ASCII literals without 's' or 'k' are kept, which
// mean the same in our lower-cased texts as in RE2's folding.
std::vector<std::string> requiredAtoms(const QueryNode& q) {
  re2::FilteredRE2 f(2);
  RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(q.caseSensitive);
  o.set_never_capture(true);
  int id;
  if (f.Add(re2::StringPiece(q.text.data(), q.text.size()), o, &id) != RE2::NoError) return {};
  std::vector<std::string> atoms;
  f.Compile(&atoms);
  auto safe = [](const std::string& a) {
    for (unsigned char c : a)
      if (c >= 0x80 || c == 's' || c == 'k') return false;
    return !a.empty();
  };
  // An atom is required when the expression cannot match without it.
  std::vector<std::string> out;
  for (size_t k = 0; k < atoms.size(); k++) {
    if (!safe(atoms[k])) continue;
    std::vector<int> matched, potential;
    for (size_t j = 0; j < atoms.size(); j++)
      if (j != k) matched.push_back(static_cast<int>(j));
    f.AllPotentials(matched, &potential);
    if (potential.empty()) out.push_back(atoms[k]);
  }
  return out;
}

// Turns a wildcard token into an anchored, case-sensitive expression.
std::string wildcardExpression(std::string_view token) {
  std::string re = "^";
  for (char c : token) {
    if (c == '*')
      re += ".*";
    else if (c == '?')
      re += ".";
    else if (std::strchr("$()+.[\\]^{|}", c) && c)
      re += '\\', re += c;
    else
      re += c;
  }
  return re + "$";
}

QNode compile(const QueryNode& q, const IndexSnapshot& s, size_t& slots) {
  QNode n;
  n.q = &q;
  n.kind = q.kind;
  n.slot = slots++;
  switch (q.kind) {
    case QKind::kAnd:
    case QKind::kOr:
    case QKind::kNot:
      for (const QueryNode& c : q.children) {
        n.children.push_back(compile(c, s, slots));
        n.cost = std::max(n.cost, n.children.back().cost + 1);
      }
      // AND narrows with the cheap tests first; the answer is the same.
      if (q.kind == QKind::kAnd)
        std::stable_sort(n.children.begin(), n.children.end(),
                         [](const QNode& a, const QNode& b) { return a.cost < b.cost; });
      break;
    case QKind::kTerm: {
      std::string token = q.caseSensitive ? text::ToLower(q.text) : q.text;
      n.plan = std::make_unique<Plan>(makeTermPlan(token, q.onPath));
      n.termOnPath = n.plan->matchers[0].OnPath();
      if (q.caseSensitive && n.plan->matchers[0].Wildcard()) {
        RE2::Options o;
        o.set_log_errors(false);
        o.set_never_capture(true);
        n.exactWildcard = std::make_unique<RE2>(wildcardExpression(q.text), o);
      }
      n.cost = n.termOnPath ? 4 : 3;
      break;
    }
    case QKind::kExt:
      for (const std::string& e : q.exts) {
        if (e.empty())
          n.noExt = true;
        else
          n.exts.Add(e, s);
      }
      n.cost = 1;
      break;
    case QKind::kSize:
    case QKind::kModified:
    case QKind::kCreated: {
      auto key = [&](int64_t v) {
        return q.kind == QKind::kSize ? IndexSnapshot::SizeKey(v) : IndexSnapshot::TimeKey(v);
      };
      n.keyLo = key(q.lo);
      n.keyHi = key(q.hi);
      n.cost = 1;
      break;
    }
    case QKind::kRegex:
      n.atoms = requiredAtoms(q);
      for (const std::string& a : n.atoms)
        if (a.size() > n.driver.size() && a.find(IndexSnapshot::kNameEnd) == std::string::npos) n.driver = a;
      n.cost = 10;
      break;
    default:
      n.cost = q.kind == QKind::kParent || q.kind == QKind::kUnder ? 2 : 1;
      break;
  }
  return n;
}

// One worker's evaluation of the query over entries [lo, hi): each node
// gives the bit set of the entries it accepts among those it is asked
// about, so AND asks each child only about what its elders accepted, and a
// test never runs twice for an entry. Nothing here is shared.
class QueryEval {
 public:
  QueryEval(const IndexSnapshot& s, size_t lo, size_t hi, size_t slots)
      : s_(s), lo_(lo), hi_(hi), words_((hi - lo + 63) / 64), matchers_(slots), folderCache_(slots) {}

  Bits All() const {
    Bits b(words_, ~0ull);
    if ((hi_ - lo_) % 64) b.back() = (1ull << ((hi_ - lo_) % 64)) - 1;
    return b;
  }

  // out: the entries of `within` that n accepts.
  void Eval(const QNode& n, const Bits& within, Bits& out) {
    out.assign(words_, 0);
    switch (n.kind) {
      case QKind::kAnd: {
        Bits cur = within, next;
        for (const QNode& c : n.children) {
          if (none(cur)) break;
          Eval(c, cur, next);
          cur.swap(next);
        }
        out.swap(cur);
        return;
      }
      case QKind::kOr: {
        Bits rest = within, got;
        for (const QNode& c : n.children) {
          if (none(rest)) break;
          Eval(c, rest, got);
          for (size_t w = 0; w < words_; w++) out[w] |= got[w], rest[w] &= ~got[w];
        }
        return;
      }
      case QKind::kNot: {
        Bits got;
        Eval(n.children[0], within, got);
        for (size_t w = 0; w < words_; w++) out[w] = within[w] & ~got[w];
        return;
      }
      case QKind::kTerm:
        return evalTerm(n, within, out);
      case QKind::kType: {
        const bool folders = n.q->folders;
        return each(within, out, [&](size_t i) { return s_.IsDir(i) == folders; });
      }
      case QKind::kExt:
        return each(within, out, [&](size_t i) { return extMatch(n, i); });
      case QKind::kSize: {
        const uint32_t* keys = s_.Keys().size.data();
        return each(within, out, [&](size_t i) {
          return !s_.IsDir(i) && inRange(n, keys[i], [&] { return s_.records[i]->Size(); });
        });
      }
      case QKind::kModified: {
        const uint32_t* keys = s_.Keys().modified.data();
        return each(within, out, [&](size_t i) {
          return inRange(n, keys[i], [&] { return s_.records[i]->ModifiedAt(); });
        });
      }
      case QKind::kCreated: {
        const uint32_t* keys = s_.Keys().Created();
        return each(within, out, [&](size_t i) {
          return inRange(n, keys[i], [&] { return s_.records[i]->CreatedAt(); });
        });
      }
      case QKind::kLen:
        return each(within, out, [&](size_t i) {
          int64_t len = static_cast<int64_t>(runeCount(s_.NameLower(i)));
          return len >= n.q->lo && len <= n.q->hi;
        });
      case QKind::kParent:
      case QKind::kUnder:
        return evalFolder(n, within, out);
      case QKind::kRegex:
        return evalRegex(n, within, out);
    }
  }

  template <typename Fn>
  void ForEach(const Bits& b, Fn fn) const {
    for (size_t w = 0; w < words_; w++)
      for (uint64_t x = b[w]; x; x &= x - 1) fn(lo_ + w * 64 + __builtin_ctzll(x));
  }

 private:
  bool none(const Bits& b) const {
    for (uint64_t x : b)
      if (x) return false;
    return true;
  }
  size_t count(const Bits& b) const {
    size_t c = 0;
    for (uint64_t x : b) c += __builtin_popcountll(x);
    return c;
  }
  bool has(const Bits& b, size_t i) const { return (b[(i - lo_) / 64] >> ((i - lo_) % 64)) & 1; }
  void set(Bits& b, size_t i) const { b[(i - lo_) / 64] |= 1ull << ((i - lo_) % 64); }

  template <typename Test>
  VELK_HOT void each(const Bits& within, Bits& out, Test test) {
    for (size_t w = 0; w < words_; w++) {
      uint64_t x = within[w], acc = 0;
      const size_t base = lo_ + w * 64;
      if (x == ~0ull) {
        // Every entry of the word: no bit walking.
        for (unsigned b = 0; b < 64; b++) acc |= static_cast<uint64_t>(test(base + b)) << b;
      } else {
        for (; x; x &= x - 1) {
          const int b = __builtin_ctzll(x);
          if (test(base + b)) acc |= 1ull << b;
        }
      }
      out[w] = acc;
    }
  }

  // Scans the names of the range for `driver` and tests each entry of
  // `within` holding it: faster than asking every entry when most are asked.
  template <typename Test>
  void scan(const std::string& driver, const Bits& within, Bits& out, Test test) {
    const std::string_view names(s_.names);
    const uint32_t* start = s_.nameStart.data();
    size_t pos = start[lo_], end = start[hi_], i = lo_;
    while (pos < end) {
      size_t at = textfind::Find(names.substr(pos, end - pos), driver);
      if (at == textfind::npos) break;
      at += pos;
      while (start[i + 1] <= at) i++;
      if (has(within, i) && test(i)) set(out, i);
      pos = start[++i];
    }
  }
  bool dense(const Bits& within) const { return count(within) * 8 > hi_ - lo_; }

  template <typename Exact>
  bool inRange(const QNode& n, uint32_t key, Exact exact) const {
    // Keys order like the values; only a key equal to a bound's key leaves
    // the answer to the value itself.
    if (key < n.keyLo || key > n.keyHi) return false;
    if (key > n.keyLo && key < n.keyHi) return true;
    int64_t v = exact();
    return v >= n.q->lo && v <= n.q->hi;
  }

  bool extMatch(const QNode& n, size_t i) const {
    if (s_.IsDir(i)) return false;
    if (s_.ExtLen(i) == 0) return n.noExt;
    return n.exts.Has(s_, i);
  }

  Matcher& matcher(const QNode& n) {
    std::unique_ptr<Matcher>& m = matchers_[n.slot];
    if (!m) m = std::make_unique<Matcher>(*n.plan, s_);
    return *m;
  }

  std::string_view pathText(size_t i, bool lower) {
    buf_.clear();
    if (lower)
      s_.records[i]->AppendPathLower(buf_);
    else
      s_.records[i]->AppendPath(buf_);
    return buf_;
  }

  void evalTerm(const QNode& n, const Bits& within, Bits& out) {
    const Plan& p = *n.plan;
    Matcher& m = matcher(n);
    const QueryNode& q = *n.q;
    const bool exact = q.caseSensitive || (q.wholeWord && !n.exactWildcard && !p.matchers[0].Wildcard());
    auto rest = [&](size_t i) {
      if (!m.nameMatch(i)) return false;
      if (!exact) return true;
      std::string_view t = n.termOnPath ? pathText(i, !q.caseSensitive)
                                        : (q.caseSensitive ? s_.records[i]->Name() : s_.NameLower(i));
      if (n.exactWildcard) return RE2::FullMatch(re2::StringPiece(t.data(), t.size()), *n.exactWildcard);
      if (p.matchers[0].Wildcard()) return true;  // a whole-word wildcard is the wildcard
      if (q.wholeWord) return hasWholeWord(t, q.text);
      return textfind::Find(t, q.text) != textfind::npos;
    };
    if (!p.driver.empty() && dense(within)) return scan(p.driver, within, out, rest);
    each(within, out, [&](size_t i) {
      return (p.driver.empty() || textfind::Find(s_.NameLower(i), p.driver) != textfind::npos) && rest(i);
    });
  }

  void evalFolder(const QNode& n, const Bits& within, Bits& out) {
    std::vector<uint8_t>& cache = folderCache_[n.slot];
    if (cache.empty()) cache.assign(s_.FolderCount(), 0);
    const std::string& want = n.q->text;
    const bool under = n.kind == QKind::kUnder;
    each(within, out, [&](size_t i) {
      const uint32_t f = s_.folderOf[i];
      if (f == IndexSnapshot::kNoDir) return false;
      uint8_t& v = cache[f];
      if (v == 0) {
        std::string_view dir = s_.FolderLower(f);
        bool ok = dir == want || (under && dir.size() > want.size() && startsWith(dir, want) &&
                                  dir[want.size()] == path::kSeparator);
        v = ok ? 2 : 1;
      }
      return v == 2;
    });
  }

  void evalRegex(const QNode& n, const Bits& within, Bits& out) {
    const QueryNode& q = *n.q;
    auto test = [&](size_t i) {
      std::string_view t = n.q->onPath ? pathText(i, true) : s_.NameLower(i);
      for (const std::string& a : n.atoms)
        if (textfind::Find(t, a) == textfind::npos) return false;
      if (q.caseSensitive) t = n.q->onPath ? pathText(i, false) : s_.records[i]->Name();
      return RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), *q.re);
    };
    if (!q.onPath && !n.driver.empty() && dense(within)) return scan(n.driver, within, out, test);
    each(within, out, test);
  }

  const IndexSnapshot& s_;
  const size_t lo_, hi_, words_;
  std::vector<std::unique_ptr<Matcher>> matchers_;  // by slot
  std::vector<std::vector<uint8_t>> folderCache_;   // by slot: 0 unknown, 1 no, 2 yes
  std::string buf_;
};

// The entries of [lo, hi) the query matches that pass the scope and the
// excluded extensions, and (content search) are files. A scope usually
// rules out most entries, so it is applied first; excluded extensions rule
// out few, so they are applied to the matches only.
Bits baseBits(const Plan& base, const IndexSnapshot& s, QueryEval& ev, size_t lo, size_t hi, bool filesOnly);

Bits matchRange(const QNode& root, const Plan& base, const IndexSnapshot& s, QueryEval& ev, size_t lo,
                size_t hi, bool filesOnly) {
  Bits match;
  if (!base.scope.empty()) {
    ev.Eval(root, baseBits(base, s, ev, lo, hi, filesOnly), match);
    return match;
  }
  ev.Eval(root, ev.All(), match);
  if (!base.excludes.empty() || filesOnly) {
    Matcher m(base, s);
    for (size_t w = 0; w < match.size(); w++)
      for (uint64_t x = match[w]; x; x &= x - 1) {
        const size_t i = lo + w * 64 + __builtin_ctzll(x);
        if ((filesOnly && s.IsDir(i)) || m.excluded(i)) match[w] &= ~(1ull << (i - lo - w * 64));
      }
  }
  return match;
}

Bits baseBits(const Plan& base, const IndexSnapshot& s, QueryEval& ev, size_t lo, size_t hi, bool filesOnly) {
  Bits b = ev.All();
  if (base.scope.empty() && base.excludes.empty() && !filesOnly) return b;
  Matcher m(base, s);
  const bool scoped = !base.scope.empty();
  for (size_t w = 0; w < b.size(); w++) {
    uint64_t keep = b[w];
    const size_t first = lo + w * 64, last = std::min(hi, first + 64);
    for (size_t i = first; i < last; i++) {
      const bool drop = (filesOnly && s.IsDir(i)) || (scoped ? !m.nameMatch(i) : m.excluded(i));
      keep &= ~(static_cast<uint64_t>(drop) << (i - first));
    }
    b[w] = keep;
  }
  return b;
}

// The total and the page of a content search from its workers' hits.
SearchResult finishContent(SearchResult& res, std::vector<std::vector<ContentHit>>& parts,
                           const IndexSnapshot& s, const Ranker& ranker, int64_t offset, int64_t pageEnd) {
  std::vector<ContentHit> hits;
  for (std::vector<ContentHit>& part : parts)
    for (ContentHit& h : part) hits.push_back(std::move(h));
  res.total = static_cast<int64_t>(hits.size());
  if (offset >= res.total) return std::move(res);
  std::vector<uint32_t> order(hits.size());
  for (size_t k = 0; k < hits.size(); k++) order[k] = static_cast<uint32_t>(k);
  auto before = [&](uint32_t a, uint32_t b) { return ranker.order()(hits[a].index, hits[b].index); };
  std::vector<SearchHit> page;
  for (uint32_t k : sortedPage(order, offset, pageEnd, before))
    page.push_back({RecordRef(s.records[hits[k].index]), std::move(hits[k].snippet), true});
  res.results = std::move(page);
  return std::move(res);
}

// The total and the page of a name search from its workers' collectors.
SearchResult finishNames(SearchResult& res, std::vector<Collector>& parts, const IndexSnapshot& s,
                         const Ranker& ranker, bool keepAll, int64_t offset, int64_t pageEnd) {
  for (const Collector& c : parts) res.total += static_cast<int64_t>(c.count);
  if (offset >= res.total) return std::move(res);

  std::vector<SearchHit> page;
  if (keepAll) {
    // Matches join in worker order, which is snapshot order.
    std::vector<uint32_t> all;
    all.reserve(static_cast<size_t>(res.total));
    for (Collector& c : parts) all.insert(all.end(), c.all.begin(), c.all.end());
    for (uint32_t i : sortedPage(all, offset, pageEnd, ranker.order()))
      page.push_back({RecordRef(s.records[i]), "", false});
  } else {
    // Every worker kept its own first page-end matches; together they hold
    // the first page-end of all.
    std::vector<Ranked> kept;
    for (Collector& c : parts) {
      std::vector<Ranked> first = c.heap.Drain();
      kept.insert(kept.end(), first.begin(), first.end());
    }
    for (const Ranked& r : sortedPage(kept, offset, pageEnd, ranker))
      page.push_back({RecordRef(s.records[r.index]), "", false});
  }
  res.results = std::move(page);
  return std::move(res);
}

// A query that uses the query language: each worker evaluates the tree over
// its range; the rest (content test, ranking, paging) is as for plain
// queries.
SearchResult searchQuery(ParsedQuery& parsed, const IndexSnapshot& s, ContentManager* contentCache,
                         std::string_view folder, const std::vector<std::string>& excludes,
                         const Ranker& ranker, int64_t offset, int64_t pageEnd);

}  // namespace

MatchSplit PlanMatchSplit(size_t n, bool contentWithTokens, bool anyToken, bool anyScope, size_t processors) {
  MatchSplit split;
  if (!contentWithTokens && (n < kParallelSearchFrom || (!anyToken && !anyScope))) return split;
  const size_t w = std::max<size_t>(processors, 1);
  split.parallel = true;
  split.chunk = (n + w - 1) / w;
  while (split.workers < w && split.workers * split.chunk < n) split.workers++;
  return split;
}

SearchResult Index::Search(std::string_view query, bool content, std::string_view folder,
                           const std::vector<std::string>& excludes, std::string_view sortBy, bool asc,
                           int64_t limit, int64_t offset) {
  return Search(query, content, folder, excludes, sortBy, asc, limit, offset, QueryEnv::Current());
}

SearchResult Index::Search(std::string_view query, bool content, std::string_view folder,
                           const std::vector<std::string>& excludes, std::string_view sortBy, bool asc,
                           int64_t limit, int64_t offset, const QueryEnv& env) {
  std::shared_ptr<const IndexSnapshot> snap = GetSnapshot();
  const IndexSnapshot& s = *snap;
  const size_t n = s.Size();
  ParsedQuery parsed = ParseQuery(query, content, env);
  if (offset < 0) offset = 0;
  if (limit < 1) limit = kDefaultLimit;
  const int64_t pageEnd = limit > std::numeric_limits<int64_t>::max() - offset
                              ? std::numeric_limits<int64_t>::max()
                              : offset + limit;
  const SortKey key = ParseSortKey(sortBy);
  const bool large = n >= kKeptOrderFrom;
  // Sorting by path compares kept ranks, when the snapshot keeps them,
  // instead of building paths. While the path order is being built, waiting
  // for it costs less than ranking without it; so does building it on a
  // snapshot that has stayed current for kSettled.
  if (large && key == SortKey::kPath && !s.pathOrder.load(std::memory_order_acquire) &&
      (s.keyOrderStarted[static_cast<size_t>(SortKey::kPath)].load(std::memory_order_acquire) ||
       std::chrono::steady_clock::now() - s.madeAt >= kSettled))
    rank::KeptPathOrder(s);
  const Ranker ranker(s, key, asc);
  if (!parsed.plain) return searchQuery(parsed, s, content_.get(), folder, excludes, ranker, offset, pageEnd);
  Plan p = makePlan(std::move(parsed.tokens), parsed.contentMode, folder, excludes, s);
  SearchResult res;
  res.unparsed = std::move(parsed.unparsed);

  const bool contentSearch = p.contentMode && !p.tokens.empty();
  const MatchSplit split =
      PlanMatchSplit(n, contentSearch, !p.tokens.empty(), !p.scope.empty(), LogicalProcessors());

  if (contentSearch) {
    p.content = content_->View();
    std::vector<std::vector<ContentHit>> parts(split.workers);
    forRanges(n, split, [&](size_t k, size_t lo, size_t hi) { matchContent(p, s, lo, hi, parts[k]); });
    return finishContent(res, parts, s, ranker, offset, pageEnd);
  }

  // On a large snapshot the matches of a query are remembered, so the same
  // query asked again with another sort or page skips the matching.
  std::string setKey;
  std::shared_ptr<const MatchSet> known;
  if (large) {
    setKey = matchSetKey(p);
    known = s.matchSets.Find(setKey);
  }
  std::shared_ptr<MatchSet> fresh;  // filled by this search's pass, when it makes one
  auto newSet = [&]() -> uint64_t* {
    if (!large) return nullptr;
    fresh = std::make_shared<MatchSet>();
    fresh->bits.assign((n + 63) / 64, 0);
    return fresh->bits.data();
  };
  auto remember = [&](int64_t total) {
    fresh->count = static_cast<size_t>(total);
    fresh->Shrink();
    std::shared_ptr<const MatchSet> set = fresh;
    s.matchSets.Put(std::move(setKey), std::move(fresh));
    return set;
  };
  // Every match counted and remembered, split over the workers even when
  // there is nothing but excluded extensions to test.
  auto countAll = [&]() {
    std::vector<Collector> counts;
    const MatchSplit countSplit = PlanMatchSplit(n, false, true, false, LogicalProcessors());
    const size_t workers = countSplit.parallel ? countSplit.workers : 1;
    uint64_t* bits = newSet();
    for (size_t k = 0; k < workers; k++) {
      counts.emplace_back(ranker, false, 0, true);
      counts.back().bits = bits;
    }
    if (!countSplit.parallel)
      matchNames(p, s, 0, n, counts[0]);
    else
      forRanges(n, countSplit, [&](size_t k, size_t lo, size_t hi) { matchNames(p, s, lo, hi, counts[k]); });
    int64_t total = 0;
    for (const Collector& c : counts) total += static_cast<int64_t>(c.count);
    return remember(total);
  };

  // A first page from a kept order; the total is known or counted in full.
  // When the walk gives up (the order's first entries hardly match) but the
  // query still looks broad, its matches are counted all the same and the
  // page walked over them (or, if few after all, ranked from them below);
  // a narrow query is ranked below in one pass.
  const KeptOrder* kept = nullptr;
  if (large && static_cast<uint64_t>(pageEnd) <= n / kWalkSpan) kept = rank::KeptOrderIfAny(s, key);
  if (kept && !(known && known->Listed())) {
    std::vector<uint32_t> found;
    const auto want = static_cast<size_t>(pageEnd);
    Walk w = known ? walkKnown(*known, kept->order, asc, want, found)
                   : walkOrder(p, s, kept->order, asc, want, want * kWalkSpan, found);
    if (w == Walk::kGaveUp && !known && looksBroad(p, s)) {
      found.clear();
      known = countAll();
      if (!known->Listed() && known->count * kWalkSpan >= n)
        w = walkKnown(*known, kept->order, asc, want, found);
    }
    if (w != Walk::kGaveUp) {
      if (known)
        res.total = static_cast<int64_t>(known->count);
      else if (w == Walk::kAll)
        res.total = static_cast<int64_t>(found.size());
      else
        res.total = static_cast<int64_t>(countAll()->count);
      if (offset < static_cast<int64_t>(found.size())) {
        std::vector<SearchHit> page;
        for (size_t k = static_cast<size_t>(offset); k < found.size(); k++)
          page.push_back({RecordRef(s.records[found[k]]), "", false});
        res.results = std::move(page);
      }
      return res;
    }
  }

  const bool keepAll = pageEnd > kHeapPageEnd;
  const size_t heapSize = keepAll ? 0 : static_cast<size_t>(pageEnd);
  std::vector<Collector> parts;
  uint64_t* bits = known ? nullptr : newSet();
  auto fill = [&](size_t k, size_t lo, size_t hi) {
    if (!known) {
      matchNames(p, s, lo, hi, parts[k]);
    } else if (known->Listed()) {
      for (uint32_t i : known->list) parts[k].Add(i);
    } else {
      addKnown(*known, lo, hi, parts[k]);
    }
  };
  // Ranking remembered matches needs no token: a set of bits is split
  // whenever the snapshot is large, a short list is ranked at once.
  MatchSplit rankSplit = split;
  if (known)
    rankSplit = known->Listed() ? MatchSplit{} : PlanMatchSplit(n, false, true, false, LogicalProcessors());
  if (!rankSplit.parallel) {
    parts.emplace_back(ranker, keepAll, heapSize);
    parts[0].bits = bits;
    fill(0, 0, n);
  } else {
    parts.reserve(rankSplit.workers);
    for (size_t k = 0; k < rankSplit.workers; k++) {
      parts.emplace_back(ranker, keepAll, heapSize);
      parts.back().bits = bits;
    }
    forRanges(n, rankSplit, [&](size_t k, size_t lo, size_t hi) {
      if (keepAll) parts[k].all.reserve((hi - lo) / 10);
      fill(k, lo, hi);
    });
  }
  SearchResult out = finishNames(res, parts, s, ranker, keepAll, offset, pageEnd);
  if (fresh) remember(out.total);
  // A broad query sorted by a key the snapshot keeps no order for yet: the
  // second one has it built aside, for the queries that follow on this
  // snapshot; no query waits for it.
  if (large && !rank::KeptOrderIfAny(s, key) && static_cast<uint64_t>(out.total) * kWalkSpan >= n) {
    std::atomic<uint32_t>& asked =
        key == SortKey::kPath ? s.broadPathQueries : s.broadKeyQueries[static_cast<size_t>(key)];
    const uint32_t before = asked.fetch_add(1, std::memory_order_relaxed);
    const bool settled = std::chrono::steady_clock::now() - s.madeAt >= kSettled;
    const bool build = before >= kBroadQueriesBeforeBuild &&
                       (key == SortKey::kPath || settled || before >= kBroadQueriesBeforeUnsettledBuild);
    if (build) rank::BuildKeptOrderAside(snap, key);
  }
  return out;
}

}  // namespace velk

namespace velk {
namespace {

SearchResult searchQuery(ParsedQuery& parsed, const IndexSnapshot& s, ContentManager* contentCache,
                         std::string_view folder, const std::vector<std::string>& excludes,
                         const Ranker& ranker, int64_t offset, int64_t pageEnd) {
  SearchResult res;
  res.unparsed = std::move(parsed.unparsed);
  const size_t n = s.Size();
  const bool contentSearch = parsed.contentMode && !parsed.tokens.empty();
  const Plan base = makePlan({}, false, folder, excludes, s);
  size_t slots = 0;
  const QNode root = compile(parsed.root, s, slots);
  const MatchSplit split = PlanMatchSplit(n, contentSearch, true, true, LogicalProcessors());
  const size_t workers = split.parallel ? split.workers : (n ? 1 : 0);
  const size_t chunk = split.parallel ? split.chunk : n;
  auto run = [&](auto perWorker) {
    if (split.parallel) {
      WorkerPool::Shared().ParallelFor(
          workers, [&](size_t k) { perWorker(k, k * chunk, std::min(n, (k + 1) * chunk)); });
    } else if (n) {
      perWorker(0, 0, n);
    }
  };

  if (contentSearch) {
    std::shared_ptr<const ContentView> view = contentCache->View();
    std::vector<std::vector<ContentHit>> parts(workers);
    run([&](size_t k, size_t lo, size_t hi) {
      QueryEval ev(s, lo, hi, slots);
      const Bits match = matchRange(root, base, s, ev, lo, hi, true);
      ev.ForEach(match, [&](size_t i) {
        const CachedText* t = view->Find(*s.records[i]);
        if (!t) return;
        auto [found, snippet] = SearchText(*t, parsed.tokens);
        if (found) parts[k].push_back({static_cast<uint32_t>(i), std::move(snippet)});
      });
    });
    return finishContent(res, parts, s, ranker, offset, pageEnd);
  }

  const bool keepAll = pageEnd > kHeapPageEnd;
  const size_t heapSize = keepAll ? 0 : static_cast<size_t>(pageEnd);
  std::vector<Collector> parts;
  parts.reserve(workers);
  for (size_t k = 0; k < workers; k++) parts.emplace_back(ranker, keepAll, heapSize);
  run([&](size_t k, size_t lo, size_t hi) {
    QueryEval ev(s, lo, hi, slots);
    const Bits match = matchRange(root, base, s, ev, lo, hi, false);
    ev.ForEach(match, [&](size_t i) { parts[k].Add(static_cast<uint32_t>(i)); });
  });
  return finishNames(res, parts, s, ranker, keepAll, offset, pageEnd);
}

}  // namespace
}  // namespace velk
