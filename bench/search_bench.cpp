// The search benchmark: fills an index with a generated disk of a million
// records (or a path list), adds a set of real text files for content search,
// and prints one table of fill time, snapshot rebuild, the first builds of the
// kept orders, memory per record and median query latencies, for the engine
// and for a straightforward reference search side by side. Each query is
// timed as a first ask (no match set remembered) and asked again (warm: the
// page re-asks a query when the user sorts or scrolls). Content
// search is also timed against `rg -i -l` over the same files when ripgrep is
// installed.
//
//   search_bench [--entries N] [--paths LIST] [--cache FILE] [--content N]
//                [--content-dir DIR] [--reps N] [--no-reference] [--keep] [--only TEXT]
//
// --cache fills the index from an index cache file instead, as a start-up
// that restores one does.
#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/cache_file.h"
#include "engine/dir_ids.h"
#include "engine/index.h"
#include "engine/ranking.h"
#include "engine/search.h"
#include "support/corpus.h"
#include "support/reference_search.h"

namespace velk::bench {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// CPU time of the whole process (all threads), in ms: steadier than wall
// time on a loaded machine; a query split over two cores uses about twice
// its wall time.
double cpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

size_t rssBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Bytes the heap holds for the program: small blocks in use plus blocks
// mapped on their own, with their headers and rounding.
size_t heapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#else
  return 0;
#endif
}

// A buffer's bytes in use, and its room reserved beyond them: such room
// is mapped in only once written, and the engine writes only what it uses.
struct Use {
  size_t used = 0, reserved = 0;
  template <typename V>
  void add(const V& v) {
    used += v.size() * sizeof(v[0]);
    reserved += (v.capacity() - v.size()) * sizeof(v[0]);
  }
};

// Where the memory per record goes: the parts the engine can count (records
// with their names, folders, the path table, the snapshot's columns, each
// by the bytes in use), what the heap adds around its blocks, and what RSS
// holds beyond the heap's blocks (which count reserved room in full) and the
// records (which lie in a space of their own, outside the heap).
void printMemoryBreakdown(Index& index, size_t records, size_t rssGrowth, size_t heapGrowth) {
  std::shared_ptr<const IndexSnapshot> s = index.GetSnapshot();
  size_t recordBytes = 0, folderBytes = 0;
  std::unordered_set<const DirNode*> folders;
  for (const FileRecord* r : s->records) {
    recordBytes += r->FootprintBytes();
    // A folder and the parents above it that no other record's folder reached yet.
    for (const DirNode* d = r->Dir(); d && folders.insert(d).second; d = d->Parent())
      folderBytes += d->FootprintBytes();
  }
  const size_t keys = s->HasKeys() ? s->Keys().Bytes() : 0;
  Use names, columns, folderColumns;
  names.add(s->names);
  columns.add(s->nameStart);
  columns.add(s->folderOf);
  columns.add(s->meta);
  folderColumns.add(s->folderNames);
  folderColumns.add(s->folderSpan);
  const RecordTable::Bytes table = index.TableBytes();
  const size_t reserved = names.reserved + columns.reserved + folderColumns.reserved + table.reserved;
  const size_t idMap = DirIdMap::FootprintBytes();
  const double n = static_cast<double>(std::max<size_t>(records, 1));
  auto line = [&](const char* what, double bytes) { std::printf("  %-58s %8.1f B\n", what, bytes / n); };
  std::printf("memory per record, by part (%zu folders):\n", folders.size());
  line("records: fixed part, optional fields, names, lower forms", static_cast<double>(recordBytes));
  line("folders: shared folder texts", static_cast<double>(folderBytes));
  line("folders: id map", static_cast<double>(idMap));
  line("path table: list and hash slots", static_cast<double>(table.used));
  line("snapshot: record list (the path table's list, shared)", 0);
  line("snapshot: names column", static_cast<double>(names.used));
  line("snapshot: name starts, folder ids, meta", static_cast<double>(columns.used));
  line("snapshot: keys by size and time (once a query asks for them)", static_cast<double>(keys));
  line("snapshot: folder table", static_cast<double>(folderColumns.used));
  line("(room reserved beyond the above, mapped in only once written)", static_cast<double>(reserved));
  const size_t counted =
      recordBytes + folderBytes + idMap + table.used + names.used + columns.used + keys + folderColumns.used;
  if (heapGrowth > 0) {
    line("heap: headers, rounding, free blocks among the used",
         static_cast<double>(heapGrowth) - static_cast<double>(counted - recordBytes) -
             static_cast<double>(reserved));
    line("RSS beyond the heap's blocks, the records and the reserved room",
         static_cast<double>(rssGrowth) + static_cast<double>(reserved) - static_cast<double>(heapGrowth) -
             static_cast<double>(recordBytes));
  } else {
    line("not counted above (heap overhead and the rest)",
         static_cast<double>(rssGrowth) - static_cast<double>(counted));
  }
  std::printf("\n");
}

struct Options {
  size_t entries = 1000000;
  std::string paths;
  std::string cache;
  size_t contentFiles = 10000;
  std::string contentDir;
  int reps = 15;
  bool reference = true;
  bool keep = false;
  std::string only;  // run only the queries whose label holds this text
};

struct Query {
  std::string label;
  std::string q;
  bool content = false;
  std::string folder;
  std::string sort = "name";
  bool asc = true;
  std::string reach;
  bool syntax = false;  // uses the query language, which the reference does not read
  int64_t offset = 0;
};

std::string fmtMs(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, ms < 10 ? "%.2f ms" : "%.1f ms", ms);
  return buf;
}

void row(const std::string& what, const std::string& engine, const std::string& cpu, const std::string& ref,
         const std::string& reach, const std::string& note = "") {
  std::printf("| %-46s | %10s | %10s | %12s | %9s | %s\n", what.c_str(), engine.c_str(), cpu.c_str(),
              ref.c_str(), reach.c_str(), note.c_str());
}

// Runs a program and returns its wall time, or a negative value when it
// could not run.
double timeCommand(const std::vector<std::string>& argv) {
  std::fflush(nullptr);  // the child must not write out this process's buffered output
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return -1;
  return msSince(t0);
}

int run(const Options& opt) {
  const std::vector<std::string> excludes = {"tmp", "log"};  // what the page always sends
  auto index = NewIndex();
  std::string root = "/corpus";
  // The generator's plan exists before the first measurement, so that only
  // the index's growth is counted.
  std::unique_ptr<CorpusGenerator> gen;
  if (opt.paths.empty() && opt.cache.empty()) gen = std::make_unique<CorpusGenerator>(opt.entries, root);
  size_t rss0 = rssBytes();
  size_t heap0 = heapInUse();

  // Fill: records made and added in batches of 2000, as a scan does.
  double fillMs = 0, fillCpu = 0;
  size_t records = 0;
  auto sink = [&](std::vector<Entry>& batch) {
    auto t0 = Clock::now();
    double c0 = cpuMs();
    RecordList list;
    list.reserve(batch.size());
    for (const Entry& e : batch) list.push_back(NewFileRecord(e.path, e.size, e.mtime, e.mtime, e.isDir));
    index->BatchAdd(list);
    fillMs += msSince(t0);
    fillCpu += cpuMs() - c0;
    records += batch.size();
  };
  if (!opt.cache.empty()) {
    auto t0 = Clock::now();
    double c0 = cpuMs();
    Result<int64_t> loaded = LoadFromFile(*index, opt.cache);
    if (!loaded.ok()) {
      std::fprintf(stderr, "cannot load %s: %s\n", opt.cache.c_str(), loaded.status().Message().c_str());
      return 1;
    }
    fillMs = msSince(t0);
    fillCpu = cpuMs() - c0;
    records = static_cast<size_t>(*loaded);
  } else if (!opt.paths.empty()) {
    if (!LoadPathList(opt.paths, 2000, sink)) {
      std::fprintf(stderr, "cannot read %s\n", opt.paths.c_str());
      return 1;
    }
  } else {
    gen->Generate(2000, sink);
  }

  auto t0 = Clock::now();
  double c0 = cpuMs();
  Snapshot snap = index->GetSlice();
  double firstSliceMs = msSince(t0), firstSliceCpu = cpuMs() - c0;
  snap.reset();
  // A rebuild after a change, as each scan batch or edit causes.
  struct Rebuilds {
    std::vector<double> wall, cpu, change;
  };
  auto rebuildAfterChanges = [&] {
    Rebuilds out;
    RecordRef probe = NewFileRecord(root + "/bench-probe.txt", 1, 0, 0, false);
    for (int i = 0; i < 5; i++) {
      auto t2 = Clock::now();
      index->BatchAdd({probe});
      out.change.push_back(msSince(t2));
      auto t1 = Clock::now();
      double c1 = cpuMs();
      index->GetSlice();
      out.wall.push_back(msSince(t1));
      out.cpu.push_back(cpuMs() - c1);
    }
    index->Remove(probe->Path());
    return out;
  };
  const Rebuilds rebuilds = rebuildAfterChanges();
  // One search so that whatever a search builds lazily is counted too.
  index->Search("x", false, "", excludes, "name", true, 100, 0);
  size_t rss1 = rssBytes();
  size_t heap1 = heapInUse();
  printMemoryBreakdown(*index, records, rss1 - rss0, heap1 > heap0 ? heap1 - heap0 : 0);
  // The keys by size and time, as the first query filtering or sorting by
  // them builds them, and the memory they add.
  double keysMs = 0, keysCpu = 0;
  {
    std::shared_ptr<const IndexSnapshot> now = index->GetSnapshot();
    auto t1 = Clock::now();
    double c1 = cpuMs();
    now->Keys();
    keysMs = msSince(t1);
    keysCpu = cpuMs() - c1;
  }
  const size_t rssKeys = rssBytes();

  // The path order, as the first path-sorted search of a snapshot builds it.
  double pathOrderMs = 0, pathOrderCpu = 0;
  size_t orderBytes = 0;
  {
    std::shared_ptr<const IndexSnapshot> now = index->GetSnapshot();
    size_t r0 = rssBytes();
    auto t1 = Clock::now();
    double c1 = cpuMs();
    rank::KeptPathOrder(*now);
    pathOrderMs = msSince(t1);
    pathOrderCpu = cpuMs() - c1;
    orderBytes = rssBytes() - r0;
  }

  // The same rebuilds once the snapshot keeps a path order, which each one
  // carries over.
  const Rebuilds carried = rebuildAfterChanges();
  rank::KeptPathOrder(*index->GetSnapshot());

  // The orders by the other sort keys, as broad queries sorted by them build
  // them (the name order first: the others are cut from it).
  struct KeptBuild {
    const char* label;
    SortKey key;
    double ms = 0, cpu = 0;
  };
  std::vector<KeptBuild> keptBuilds = {{"kept name order, first build", SortKey::kName},
                                       {"kept size order, first build", SortKey::kSize},
                                       {"kept modified order, first build", SortKey::kModified},
                                       {"kept created order, first build", SortKey::kCreated},
                                       {"kept type order, first build", SortKey::kExt}};
  {
    std::shared_ptr<const IndexSnapshot> now = index->GetSnapshot();
    for (KeptBuild& b : keptBuilds) {
      auto t1 = Clock::now();
      double c1 = cpuMs();
      rank::KeptOrderFor(*now, b.key);
      b.ms = msSince(t1);
      b.cpu = cpuMs() - c1;
    }
  }

  // Content set: real files, their records, their texts in the cache.
  std::string contentDir = opt.contentDir;
  bool madeContent = false;
  std::vector<Entry> contentEntries;
  if (opt.contentFiles > 0 || !contentDir.empty()) {
    if (contentDir.empty()) {
      contentDir =
          (std::filesystem::temp_directory_path() / ("velk-bench-content-" + std::to_string(getpid())))
              .string();
      contentEntries = WriteContentFiles(contentDir, opt.contentFiles);
      madeContent = true;
    } else {
      for (auto& e : std::filesystem::recursive_directory_iterator(contentDir))
        contentEntries.push_back({e.path().string(), e.is_directory(),
                                  e.is_directory() ? 0 : static_cast<int64_t>(e.file_size()), 0});
    }
    RecordList list;
    for (const Entry& e : contentEntries)
      list.push_back(NewFileRecord(e.path, e.size, e.mtime, e.mtime, e.isDir));
    index->BatchAdd(list);
    size_t cached = 0;
    for (const RecordRef& r : list) {
      if (r->IsDir()) continue;
      TextContent t = ReadTextContent(r->Path());
      if (t.ok && !t.text.empty() && index->Content().StoreContent(r->Path(), std::move(t.text))) {
        r->SetHasContent(true);
        cached++;
      }
    }
    std::printf("content set: %zu files cached from %s\n", cached, contentDir.c_str());
  }

  std::printf("records: %zu (%s), RSS %.1f MiB\n\n", records,
              !opt.cache.empty()  ? opt.cache.c_str()
              : opt.paths.empty() ? "generated"
                                  : opt.paths.c_str(),
              static_cast<double>(rss1) / (1024 * 1024));
  row("measure", "engine", "engine cpu", "reference", "reach", "notes");
  row("----------------------------------------------", "----------", "----------", "------------",
      "---------", "-----");
  row(opt.cache.empty() ? "index fill, BatchAdd in batches of 2000" : "index fill, load of the cache file",
      fmtMs(fillMs), fmtMs(fillCpu), "", "");
  row("snapshot, first build", fmtMs(firstSliceMs), fmtMs(firstSliceCpu), "", "");
  row("snapshot rebuild after a change (median)", fmtMs(median(rebuilds.wall)), fmtMs(median(rebuilds.cpu)),
      "", "");
  row("the change before it: one record added (median)", fmtMs(median(rebuilds.change)), "", "", "");
  row("the rebuild, path order carried over (median)", fmtMs(median(carried.wall)),
      fmtMs(median(carried.cpu)), "", "");
  char mem[64];
  std::snprintf(mem, sizeof mem, "%.0f B", static_cast<double>(rss1 - rss0) / static_cast<double>(records));
  row("memory per record (RSS growth / records)", mem, "", "", "<= 200 B");
  row("keys by size and time, first build", fmtMs(keysMs), fmtMs(keysCpu), "", "");
  std::snprintf(mem, sizeof mem, "%.0f B",
                static_cast<double>(rssKeys - rss0) / static_cast<double>(records));
  row("memory per record with those keys", mem, "", "", "");
  row("kept path order, first build", fmtMs(pathOrderMs), fmtMs(pathOrderCpu), "", "");
  std::snprintf(mem, sizeof mem, "%.1f B", static_cast<double>(orderBytes) / static_cast<double>(records));
  row("kept path order, memory per record", mem, "", "", "");
  for (const KeptBuild& b : keptBuilds) row(b.label, fmtMs(b.ms), fmtMs(b.cpu), "", "");
  std::printf(
      "\nQueries: engine and engine cpu ask each query as a first ask (no match set remembered; kept\n"
      "orders built above); warm and warm cpu ask it again after the same query was answered once.\n\n");
  row("query", "engine", "engine cpu", "reference", "reach", "notes");
  row("----------------------------------------------", "----------", "----------", "------------",
      "---------", "-----");

  const std::vector<Query> queries = {
      {"rare name substring, first page", "kwyjibo", false, "", "name", true, "<= 5 ms"},
      {"common substring (>50% match), by name", "e", false, "", "name", true, "<= 15 ms"},
      {"empty query, first page by name", "", false, "", "name", true, "<= 10 ms"},
      {"empty query, first page by size descending", "", false, "", "size", false, "<= 10 ms"},
      {"empty query, first page by path", "", false, "", "path", true, "<= 20 ms"},
      {"common substring, first page by path", "e", false, "", "path", true, "<= 20 ms"},
      {"common substring, by path descending", "e", false, "", "path", false, "<= 20 ms"},
      {"common substring, second page by name", "e", false, "", "name", true, "<= 15 ms", false, 100},
      {"common substring, by size descending", "e", false, "", "size", false, "<= 15 ms"},
      {"common substring, by modified descending", "e", false, "", "modified", false, "<= 15 ms"},
      {"common substring, by type", "e", false, "", "ext", true, "<= 15 ms"},
      {"empty query, first page by type", "", false, "", "ext", true, "<= 10 ms"},
      {"wildcard *.pdf", "*.pdf", false, "", "name", true, "<= 10 ms"},
      {"path token docs/", "docs/", false, "", "name", true, "<= 15 ms"},
      {"folder scope " + root + "/Users/alex", "", false, root + "/Users/alex", "name", true, "<= 15 ms"},
      {"two-word content query", "fernwhistle copperlynx", true, "", "name", true, "<= rg/4"},
      {"filter ext:pdf", "ext:pdf", false, "", "name", true, "<= 5 ms", true},
      {"filter size:>1gb", "size:>1gb", false, "", "name", true, "<= 5 ms", true},
      {"filter dm:thisyear", "dm:thisyear", false, "", "name", true, "<= 5 ms", true},
      {"filter folder:", "folder:", false, "", "name", true, "<= 5 ms", true},
      {"OR: report | invoice", "report | invoice", false, "", "name", true, "<= 10 ms", true},
      {"NOT: report !2019", "report !2019", false, "", "name", true, "<= 10 ms", true},
      {"filters with a word: report ext:pdf;docx dm:2023", "report ext:pdf;docx dm:2023", false, "", "name",
       true, "<= 10 ms", true},
      {"regex:^img.*\\d\\.jpg$", "regex:^img.*\\d\\.jpg$", false, "", "name", true, "<= 50 ms", true},
      {"regex:\\d{4}-\\d\\d (no literal)", "regex:\\d{4}-\\d\\d", false, "", "name", true, "<= 50 ms", true},
  };
  // Date words in the queries refer to the end of the generated decade.
  QueryEnv env = QueryEnv::Current();
  env.now = 1734264000;  // 2024-12-15
  double contentEngineMs = 0;
  for (const Query& q : queries) {
    if (q.content && contentEntries.empty()) continue;
    if (!opt.only.empty() && q.label.find(opt.only) == std::string::npos) continue;
    std::vector<double> eng, cpu, ref, warm, warmCpu;
    int64_t total = 0;
    for (int i = 0; i < opt.reps; i++) {
      index->GetSnapshot()->matchSets.Clear();
      auto t1 = Clock::now();
      double c1 = cpuMs();
      SearchResult r = index->Search(q.q, q.content, q.folder, excludes, q.sort, q.asc, 100, q.offset, env);
      eng.push_back(msSince(t1));
      cpu.push_back(cpuMs() - c1);
      total = r.total;
    }
    for (int i = 0; i < opt.reps; i++) {
      auto t1 = Clock::now();
      double c1 = cpuMs();
      SearchResult r = index->Search(q.q, q.content, q.folder, excludes, q.sort, q.asc, 100, q.offset, env);
      warm.push_back(msSince(t1));
      warmCpu.push_back(cpuMs() - c1);
      if (r.total != total)
        std::fprintf(stderr, "%s: warm total %lld differs\n", q.label.c_str(), (long long)r.total);
    }
    std::string refCell;
    if (opt.reference && !q.syntax) {
      int64_t refTotal = 0;
      for (int i = 0; i < std::max(3, opt.reps / 5); i++) {
        auto t1 = Clock::now();
        SearchResult r =
            ReferenceSearch(*index, q.q, q.content, q.folder, excludes, q.sort, q.asc, 100, q.offset);
        ref.push_back(msSince(t1));
        refTotal = r.total;
      }
      refCell = fmtMs(median(ref));
      if (refTotal != total) refCell += " (total differs!)";
    }
    if (q.content) contentEngineMs = median(eng);
    char note[128];
    std::snprintf(note, sizeof note, "%lld matches; warm %s, cpu %s", static_cast<long long>(total),
                  fmtMs(median(warm)).c_str(), fmtMs(median(warmCpu)).c_str());
    row(q.label, fmtMs(median(eng)), fmtMs(median(cpu)), refCell, q.reach, note);
  }

  if (!contentEntries.empty()) {
    std::vector<double> rg;
    for (int i = 0; i < 6; i++) {
      double ms = timeCommand({"rg", "-i", "-l", "fernwhistle", contentDir});
      if (ms < 0) break;
      if (i > 0) rg.push_back(ms);  // the first run warms the page cache
    }
    if (rg.empty()) {
      row("rg -i -l fernwhistle (same files)", "", "", "", "",
          "ripgrep not installed: apt-get install ripgrep");
    } else {
      char ratio[64];
      std::snprintf(ratio, sizeof ratio, "engine/rg = %.2f", contentEngineMs / median(rg));
      row("rg -i -l fernwhistle (same files, warm)", fmtMs(median(rg)), "", "", "", ratio);
    }
  }
  if (madeContent && !opt.keep) std::filesystem::remove_all(contentDir);
  return 0;
}

}  // namespace
}  // namespace velk::bench

int main(int argc, char** argv) {
  velk::bench::Options opt;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--entries")
      opt.entries = std::stoul(next());
    else if (a == "--paths")
      opt.paths = next();
    else if (a == "--cache")
      opt.cache = next();
    else if (a == "--content")
      opt.contentFiles = std::stoul(next());
    else if (a == "--content-dir")
      opt.contentDir = next();
    else if (a == "--reps")
      opt.reps = std::max(1, std::stoi(next()));
    else if (a == "--no-reference")
      opt.reference = false;
    else if (a == "--keep")
      opt.keep = true;
    else if (a == "--only")
      opt.only = next();
    else {
      std::fprintf(stderr,
                   "usage: search_bench [--entries N] [--paths LIST] [--cache FILE] [--content N] "
                   "[--content-dir DIR] [--reps N] "
                   "[--no-reference] [--keep] [--only TEXT]\n");
      return 2;
    }
  }
  return velk::bench::run(opt);
}
