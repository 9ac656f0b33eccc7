// Deterministic synthetic corpora for the benchmarks: file records that look
// like a real disk (folder depth and fan-out, word-built names, versions and
// dates, some non-ASCII, a realistic extension mix, long-tailed sizes and
// mtimes over ten years), and a set of real text files for content search.
// Same arguments, same output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velk::bench {

struct Entry {
  std::string path;
  bool isDir = false;
  int64_t size = 0;
  int64_t mtime = 0;
};

// Name markers planted in file names: the marker and how many files hold it
// (in lower, capitalised or upper case).
struct Marker {
  const char* word;
  int files;
};
extern const Marker kNameMarkers[4];
// Words planted in the content files, and how many files hold each (the two
// pair words share 30 files).
extern const Marker kContentMarkers[6];

class CorpusGenerator {
 public:
  // A tree of `entries` files and folders under `root` (root not counted).
  CorpusGenerator(size_t entries, std::string root, uint64_t seed = 20240601);
  ~CorpusGenerator();
  // Calls `sink` with batches of up to `batch` entries in walk order (each
  // folder, then its files, then its subfolders). The plan is fixed at
  // construction; entries are produced as they are handed out.
  void Generate(size_t batch, const std::function<void(std::vector<Entry>&)>& sink);

 private:
  struct Plan;
  Plan* plan_;
};

// Reads a path list written by the shared corpus tool with its --meta
// option ("d|f<TAB>size<TAB>mtime<TAB>path" per line).
bool LoadPathList(const std::string& file, size_t batch,
                  const std::function<void(std::vector<Entry>&)>& sink);

// Writes `files` text files (1 KB to 200 KB of prose, code and log lines)
// under `dir`, 100 per subfolder, with the content markers planted. Returns
// their entries (the folders included).
std::vector<Entry> WriteContentFiles(const std::string& dir, size_t files, uint64_t seed = 20240601);

}  // namespace velk::bench
