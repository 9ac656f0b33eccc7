// Save and load of the index cache file with a million records.
//
//   build/bench/cache_file_bench --benchmark_repetitions=5
//     --benchmark_report_aggregates_only=true
//
// Records come from a deterministic in-process generator shaped like a real
// disk (folders nested up to nine deep, paths of about 100 bytes, some
// non-ASCII names).
// Set VELK_BENCH_PATHS to a path list written by the corpus tool with --meta
// ("d|f<TAB>size<TAB>mtime<TAB>path" lines) to use that instead, and
// VELK_BENCH_RECORDS to change the count. The cache file goes to a temporary
// folder (TMPDIR); saves include syncing it to disk. VELK_BENCH_CACHE_OUT
// names a file to write a copy of it to, for timing a start-up that
// restores it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/cache_codec.h"
#include "engine/cache_file.h"
#include "engine/index.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t s_;
};

const char* const kWords[] = {
    "Project", "report",  "Backup",   "photos", "Invoice", "draft",   "Music",     "archive",
    "src",     "include", "Summer",   "notes",  "Budget",  "meeting", "Übersicht", "café",
    "Фото",    "daten",   "final",    "Q3",     "Client",  "assets",  "Release",   "docs",
    "build",   "test",    "Vacation", "résumé", "Scans",   "old",     "new",       "2023",
};
const char* const kExts[] = {"txt", "pdf", "jpg",  "PNG", "docx", "xlsx", "cpp", "h",
                             "mp3", "md",  "json", "log", "zip",  "dll",  "exe", "html"};

std::string makeName(Rng& rng, bool file) {
  std::string name = kWords[rng.Below(std::size(kWords))];
  for (size_t i = rng.Below(3) / 2; i > 0; i--) {
    name += " _-"[rng.Below(3)];
    name += kWords[rng.Below(std::size(kWords))];
  }
  if (rng.Below(4) == 0) name += std::to_string(rng.Below(1000));
  if (file) {
    name += '.';
    name += kExts[rng.Below(std::size(kExts))];
  }
  return name;
}

void addTree(RecordList& out, const std::string& dir, int depth, Rng& rng, size_t limit) {
  const int64_t t = 1400000000 + static_cast<int64_t>(rng.Below(300000000));
  for (size_t i = rng.Below(17); i > 0 && out.size() < limit; i--) {
    int64_t size = static_cast<int64_t>(rng.Next() % (uint64_t{1} << rng.Below(34)));
    // The number keeps names in a folder apart.
    out.push_back(NewFileRecord(dir + "/" + std::to_string(i) + makeName(rng, true), size, t, t, false));
  }
  const size_t subdirs = depth < 3 ? 3 + rng.Below(4) : depth < 9 ? rng.Below(4) : 0;
  for (size_t i = 0; i < subdirs && out.size() < limit; i++) {
    std::string sub = dir + "/" + makeName(rng, false) + std::to_string(i);
    out.push_back(NewFileRecord(sub, 0, t, t, true));
    addTree(out, sub, depth + 1, rng, limit);
  }
}

RecordList generated(size_t n) {
  RecordList out;
  out.reserve(n);
  Rng rng(0x9E3779B97F4A7C15ULL);
  while (out.size() < n) addTree(out, "/bench/volume" + std::to_string(out.size()), 1, rng, n);
  return out;
}

RecordList fromPathList(const char* file, size_t n) {
  RecordList out;
  std::ifstream in(file);
  std::string line;
  while (out.size() < n && std::getline(in, line)) {
    size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
    if (c == std::string::npos) continue;
    int64_t size = std::stoll(line.substr(a + 1, b - a - 1));
    int64_t mtime = std::stoll(line.substr(b + 1, c - b - 1));
    out.push_back(NewFileRecord(line.substr(c + 1), size, mtime, mtime, line[0] == 'd'));
  }
  return out;
}

struct Fixture {
  std::shared_ptr<Index> index = NewIndex();
  std::string dir;
  std::string path;

  Fixture() {
    const char* countEnv = getenv("VELK_BENCH_RECORDS");
    size_t n = countEnv ? std::stoul(countEnv) : 1000000;
    const char* list = getenv("VELK_BENCH_PATHS");
    index->BatchAdd(list ? fromPathList(list, n) : generated(n));
    std::string tmpl = (fs::temp_directory_path() / "velk-cache-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    path = dir + "/index.bin";
    if (!SaveToFile(*index, path).ok()) abort();
    if (const char* out = getenv("VELK_BENCH_CACHE_OUT"); out && *out && !SaveToFile(*index, out).ok())
      abort();
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Save(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    Status s = SaveToFile(*f.index, f.path);
    if (!s.ok()) state.SkipWithError(s.Message().c_str());
  }
  state.counters["records"] = static_cast<double>(f.index->Count());
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(f.path));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Load(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto index = NewIndex();
    state.ResumeTiming();
    Result<int64_t> n = LoadFromFile(*index, f.path);
    if (!n.ok()) state.SkipWithError(n.status().Message().c_str());
    state.PauseTiming();
    index.reset();  // freeing a million records is not part of a load
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(f.index->Count());
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The decoder alone, without building records: how a load's time splits.
void BM_DecodeOnly(benchmark::State& state) {
  Fixture& f = fixture();
  struct Count : cachefile::RecordSink {
    size_t n = 0;
    void OnRecord(const cachefile::StoredRecord&) override { n++; }
  };
  for (auto _ : state) {
    auto file = fileio::OpenForReading(f.path);
    Count sink;
    Status s = cachefile::Decode(**file, sink);
    if (!s.ok()) state.SkipWithError(s.Message().c_str());
    benchmark::DoNotOptimize(sink.n);
  }
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
