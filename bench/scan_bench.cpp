// Scan of a real tree against `find ROOT -printf '%s %T@ %p\n' > /dev/null`
// on the same tree, warm cache, alternating in one run so that both see the
// same machine load. Reports the times, their ratio and the resident memory
// after the scan. With HELPERS (such as "0 1"), each round scans once per
// number of listing threads besides the scan's own, to compare them in the
// same run; without, the scanner's default.
//
//   build/bench/scan_bench ROOT [ROUNDS] [HELPERS...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/index.h"
#include "engine/scanner.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double seconds(const struct timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}
double cpuSeconds(const struct rusage& u) { return seconds(u.ru_utime) + seconds(u.ru_stime); }

// Wall and processor time (user + system) of one run; for a scan also the
// calling thread's share (the rest ran on its listing threads).
struct Timing {
  double wall = 0, cpu = 0, user = 0, callerCpu = 0;
};

// find with its output thrown away, as a shell would run it.
Timing timeFind(const std::string& root) {
  auto t = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execlp("find", "find", root.c_str(), "-printf", "%s %T@ %p\n", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  Timing out{secondsSince(t), cpuSeconds(usage), seconds(usage.ru_utime)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "find exited with %d\n", status);
  return out;
}

// The service's scanner, with the number of listing threads chosen.
class BenchScanner : public velk::Scanner {
 public:
  using Scanner::Scanner;
  void SetListingHelpers(int n) { listingHelpers_ = n; }
};

// The scan as the service runs it: clear, walk, records, batches into the index.
Timing timeScan(velk::Scanner& scanner, const std::string& root) {
  struct rusage before {
  }, after{}, threadBefore{}, threadAfter{};
  getrusage(RUSAGE_SELF, &before);
  getrusage(RUSAGE_THREAD, &threadBefore);
  auto t = Clock::now();
  velk::Status st = scanner.ScanEx(root, true, false);
  Timing out{secondsSince(t), 0};
  getrusage(RUSAGE_THREAD, &threadAfter);
  getrusage(RUSAGE_SELF, &after);
  out.cpu = cpuSeconds(after) - cpuSeconds(before);
  out.user = seconds(after.ru_utime) - seconds(before.ru_utime);
  out.callerCpu = cpuSeconds(threadAfter) - cpuSeconds(threadBefore);
  if (!st.ok()) std::fprintf(stderr, "scan failed: %s\n", st.Message().c_str());
  return out;
}

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM").
double statusMiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0)
      return std::strtod(line.c_str() + std::string(key).size() + 1, nullptr) / 1024.0;
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [ROUNDS]\n", argv[0]);
    return 2;
  }
  std::string root = argv[1];
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<int> helpers;  // empty: the default
  for (int i = 3; i < argc; i++) helpers.push_back(std::atoi(argv[i]));
  const size_t modes = helpers.empty() ? 1 : helpers.size();
  double rssStart = statusMiB("VmRSS:");

  auto index = velk::NewIndex();
  BenchScanner scanner(index);
  auto useMode = [&](size_t m) {
    if (!helpers.empty()) scanner.SetListingHelpers(helpers[m]);
  };

  // Warm the page and dentry caches for both.
  timeFind(root);
  useMode(0);
  double firstScan = timeScan(scanner, root).wall;
  double rssAfterScan = statusMiB("VmRSS:");
  size_t entries = index->Count();

  std::vector<double> finds, findCpu;
  std::vector<std::vector<double>> scans(modes), scanCpu(modes);
  for (int i = 0; i < rounds; i++) {
    Timing f = timeFind(root);
    finds.push_back(f.wall);
    findCpu.push_back(f.cpu);
    std::printf("round %d: find %.3f s (cpu %.3f s, user %.3f s)", i + 1, f.wall, f.cpu, f.user);
    for (size_t m = 0; m < modes; m++) {
      useMode(m);
      Timing s = timeScan(scanner, root);
      scans[m].push_back(s.wall);
      scanCpu[m].push_back(s.cpu);
      std::printf(", scan");
      if (!helpers.empty()) std::printf(" [%d helpers]", helpers[m]);
      std::printf(" %.3f s (cpu %.3f s, user %.3f s, calling thread %.3f s)", s.wall, s.cpu, s.user,
                  s.callerCpu);
    }
    std::printf("\n");
  }
  double f = median(finds);
  std::printf("entries indexed:   %zu\n", entries);
  std::printf("find  median:      %.3f s (best %.3f s), cpu %.3f s\n", f,
              *std::min_element(finds.begin(), finds.end()), median(findCpu));
  for (size_t m = 0; m < modes; m++) {
    std::string label = helpers.empty() ? "" : " [" + std::to_string(helpers[m]) + " helpers]";
    double s = median(scans[m]);
    std::printf("scan  median%s:      %.3f s (best %.3f s", label.c_str(), s,
                *std::min_element(scans[m].begin(), scans[m].end()));
    if (m == 0) std::printf(", first %.3f s", firstScan);
    std::printf("), cpu %.3f s\n", median(scanCpu[m]));
    std::printf("scan / find%s:       %.2f wall, %.2f cpu\n", label.c_str(), s / f,
                median(scanCpu[m]) / median(findCpu));
  }
  std::printf("RSS before scan:   %.1f MiB\n", rssStart);
  std::printf("RSS after scan:    %.1f MiB (%.0f bytes per entry)\n", rssAfterScan,
              entries ? (rssAfterScan - rssStart) * 1048576.0 / static_cast<double>(entries) : 0.0);
  std::printf("RSS after rounds:  %.1f MiB\n", statusMiB("VmRSS:"));
  std::printf("RSS peak:          %.1f MiB\n", statusMiB("VmHWM:"));
  return 0;
}
