#include "engine/search.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/index.h"
#include "engine/matcher.h"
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
// Pages of more than this many matches that end by this position are picked
// with a bounded heap instead of a full sort.
constexpr int64_t kHeapAbove = 1000;
constexpr int64_t kHeapPageEnd = 500;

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
  // The excluded extensions of at most 8 bytes as the top bytes of the
  // little-endian number formed by the 8 bytes ending where a name ends (the
  // name buffer is padded, so those can always be loaded); longer ones are
  // compared as text.
  struct Tail {
    size_t len;
    uint64_t bits;
  };
  std::vector<Tail> shortExcludes;
  std::vector<std::string> longExcludes;
  std::string scope;                  // lower-cased path prefix; empty: none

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

Plan makePlan(std::string_view query, bool content, std::string_view folder,
              const std::vector<std::string>& excludes) {
  Plan p;
  std::string_view q = text::TrimSpace(query);
  p.contentMode = content;
  std::string lowerHead = text::ToLower(q.substr(0, 8));
  if (lowerHead == "content:") {
    q = text::TrimSpace(q.substr(8));
    if (q.size() >= 2 && q.front() == '"' && q.back() == '"') q = q.substr(1, q.size() - 2);
    p.contentMode = true;
  }
  if (!q.empty()) p.tokens = parseQueryTokens(q);
  for (const std::string& e : excludes) {
    std::string_view t = text::TrimSpace(e);
    if (!t.empty() && t[0] == '.') t.remove_prefix(1);
    std::string l = text::ToLower(t);
    if (!l.empty() && std::find(p.excludes.begin(), p.excludes.end(), l) == p.excludes.end())
      p.excludes.push_back(std::move(l));
  }
  for (const std::string& e : p.excludes) {
    if (e.size() > 8) {
      p.longExcludes.push_back(e);
      continue;
    }
    unsigned char buf[8] = {};
    std::memcpy(buf + 8 - e.size(), e.data(), e.size());
    uint64_t v;
    std::memcpy(&v, buf, 8);
    p.shortExcludes.push_back({e.size(), v >> (8 * (8 - e.size()))});
  }
  std::string_view sc = folder;
  while (!sc.empty() && (sc.back() == '/' || sc.back() == '\\')) sc.remove_suffix(1);
  p.scope = text::ToLower(sc);

  if (p.contentMode && !p.tokens.empty()) return p;  // the name matchers play no part
  p.matchers.reserve(p.tokens.size());
  for (const std::string& t : p.tokens) p.matchers.push_back(createTokenMatcher(t));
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
  return p;
}

enum Verdict : uint8_t { kUnknown = 0, kReject, kPass, kCheck };

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// What a folder's path decides for every entry directly inside it: all
// rejected, all passed, or each entry checked on its whole lower-cased path.
Verdict folderVerdict(const Plan& p, std::string_view lower, uint64_t hash, std::string& buf) {
  bool check = false;
  if (!p.scope.empty()) {
    if (p.scope.size() <= lower.size()) {
      if (!startsWith(lower, p.scope)) return kReject;
    } else {
      if (!startsWith(p.scope, lower) || p.scope[lower.size()] != path::kSeparator) return kReject;
      check = true;  // the scope goes on into the name
    }
  }
  if (p.content && !p.content->HasFolderHash(hash)) return kReject;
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
  Matcher(const Plan& p, const IndexSnapshot& s)
      : p_(p), s_(s), names_(s.names.data()), start_(s.nameStart.data()), meta_(s.meta.data()) {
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
    if (v == kUnknown) v = folderVerdict(p_, s_.FolderLower(f), s_.folderHash[f], buf_);
    return static_cast<Verdict>(v);
  }

  VELK_HOT bool excluded(size_t i) const {
    if (p_.excludes.empty()) return false;
    const size_t len = meta_[i] & IndexSnapshot::kExtMask;
    if (len == 0) return false;
    if (len <= 8) {
      uint64_t tail;
      std::memcpy(&tail, names_ + start_[i + 1] - 1 - 8, 8);
      tail >>= 8 * (8 - len);
      for (const Plan::Tail& e : p_.shortExcludes)
        if (e.len == len && e.bits == tail) return true;
      return false;
    }
    std::string_view ext = s_.Ext(i);
    for (const std::string& e : p_.longExcludes)
      if (ext == e) return true;
    return false;
  }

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
  const char* names_;
  const uint32_t* start_;
  const uint16_t* meta_;
  std::vector<uint8_t> verdicts_;  // by folder index; the last slot: no folder
  std::string buf_;
};


// Where one worker puts its matches. A first page of many matches (page end
// at most kHeapPageEnd) only ever needs each worker's first page-end matches,
// so those are kept in a bounded heap as they come; any other page keeps
// every match for a full sort.
struct Collector {
  Collector(const Ranker& r, bool keepAll, size_t pageEnd)
      : ranker(r), keepAll(keepAll), limit(pageEnd), heap(pageEnd, r) {}
  VELK_HOT void Add(uint32_t i) {
    count++;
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
  const Ranker& ranker;
  bool keepAll;
  size_t limit;
  size_t count = 0;
  std::vector<uint32_t> all;
  recordHeap<Ranked, const Ranker&> heap;
  bool full = false;
  uint64_t topKey = 0;
};

void matchNames(const Plan& p, const IndexSnapshot& s, size_t lo, size_t hi, Collector& out) {
  Matcher m(p, s);
  if (p.driver.empty() && !p.perFolder() && p.nameSubs.empty() && p.nameWilds.empty()) {
    // A plain listing: only the excluded extensions are tested.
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
  // entry's name.
  const std::string_view names(s.names);
  const uint32_t* start = s.nameStart.data();
  size_t pos = start[lo], end = start[hi], i = lo;
  while (pos < end) {
    size_t at = textfind::Find(names.substr(pos, end - pos), p.driver);
    if (at == textfind::npos) break;
    at += pos;
    while (start[i + 1] <= at) i++;
    if (m.nameMatch(i)) out.Add(static_cast<uint32_t>(i));
    pos = start[++i];
  }
}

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
  WorkerPool::Shared().ParallelFor(split.workers, [&](size_t k) {
    fn(k, k * split.chunk, std::min(n, (k + 1) * split.chunk));
  });
}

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
  std::shared_ptr<const IndexSnapshot> snap = GetSnapshot();
  const IndexSnapshot& s = *snap;
  const size_t n = s.Size();
  Plan p = makePlan(query, content, folder, excludes);
  if (offset < 0) offset = 0;
  if (limit < 1) limit = kDefaultLimit;
  const int64_t pageEnd =
      limit > std::numeric_limits<int64_t>::max() - offset ? std::numeric_limits<int64_t>::max() : offset + limit;
  const Ranker ranker(s, ParseSortKey(sortBy), asc);
  SearchResult res;

  const bool contentSearch = p.contentMode && !p.tokens.empty();
  const MatchSplit split =
      PlanMatchSplit(n, contentSearch, !p.tokens.empty(), !p.scope.empty(), LogicalProcessors());

  if (contentSearch) {
    p.content = content_->View();
    std::vector<std::vector<ContentHit>> parts(split.workers);
    forRanges(n, split, [&](size_t k, size_t lo, size_t hi) { matchContent(p, s, lo, hi, parts[k]); });
    std::vector<ContentHit> hits;
    for (std::vector<ContentHit>& part : parts)
      for (ContentHit& h : part) hits.push_back(std::move(h));
    res.total = static_cast<int64_t>(hits.size());
    if (offset >= res.total) return res;
    std::vector<uint32_t> order(hits.size());
    for (size_t k = 0; k < hits.size(); k++) order[k] = static_cast<uint32_t>(k);
    auto before = [&](uint32_t a, uint32_t b) { return ranker.order()(hits[a].index, hits[b].index); };
    std::vector<SearchHit> page;
    for (uint32_t k : sortedPage(order, offset, pageEnd, before))
      page.push_back({s.records[hits[k].index], std::move(hits[k].snippet), true});
    res.results = std::move(page);
    return res;
  }

  const bool keepAll = pageEnd > kHeapPageEnd;
  const size_t heapSize = keepAll ? 0 : static_cast<size_t>(pageEnd);
  std::vector<Collector> parts;
  if (!split.parallel) {
    parts.emplace_back(ranker, keepAll, heapSize);
    matchNames(p, s, 0, n, parts[0]);
  } else {
    parts.reserve(split.workers);
    for (size_t k = 0; k < split.workers; k++) parts.emplace_back(ranker, keepAll, heapSize);
    forRanges(n, split, [&](size_t k, size_t lo, size_t hi) {
      if (keepAll) parts[k].all.reserve((hi - lo) / 10);
      matchNames(p, s, lo, hi, parts[k]);
    });
  }
  for (const Collector& c : parts) res.total += static_cast<int64_t>(c.count);
  if (offset >= res.total) return res;

  std::vector<SearchHit> page;
  if (keepAll) {
    // Matches join in worker order, which is snapshot order.
    std::vector<uint32_t> all;
    all.reserve(static_cast<size_t>(res.total));
    for (Collector& c : parts) all.insert(all.end(), c.all.begin(), c.all.end());
    for (uint32_t i : sortedPage(all, offset, pageEnd, ranker.order())) page.push_back({s.records[i], "", false});
  } else {
    // Every worker kept its own first page-end matches; together they hold
    // the first page-end of all.
    std::vector<Ranked> kept;
    for (Collector& c : parts) {
      std::vector<Ranked> first = c.heap.Drain();
      kept.insert(kept.end(), first.begin(), first.end());
    }
    for (const Ranked& r : sortedPage(kept, offset, pageEnd, ranker)) page.push_back({s.records[r.index], "", false});
  }
  res.results = std::move(page);
  return res;
}

}  // namespace velk
