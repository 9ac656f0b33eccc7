// Scan of a real tree against `find ROOT -printf '%s %T@ %p\n' > /dev/null`
// on the same tree, warm cache, alternating in one run so that both see the
// same machine load. Reports the times, their ratio and the resident memory
// after the scan.
//
//   build/bench/scan_bench ROOT [ROUNDS]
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

// Wall and processor time (user + system) of one run.
struct Timing {
  double wall = 0, cpu = 0, user = 0;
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

// The scan as the service runs it: clear, walk, records, batches into the index.
Timing timeScan(velk::Scanner& scanner, const std::string& root) {
  struct rusage before {
  }, after{};
  getrusage(RUSAGE_SELF, &before);
  auto t = Clock::now();
  velk::Status st = scanner.ScanEx(root, true, false);
  Timing out{secondsSince(t), 0};
  getrusage(RUSAGE_SELF, &after);
  out.cpu = cpuSeconds(after) - cpuSeconds(before);
  out.user = seconds(after.ru_utime) - seconds(before.ru_utime);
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
  double rssStart = statusMiB("VmRSS:");

  auto index = velk::NewIndex();
  auto scanner = velk::NewScanner(index);

  // Warm the page and dentry caches for both.
  timeFind(root);
  double firstScan = timeScan(*scanner, root).wall;
  double rssAfterScan = statusMiB("VmRSS:");
  size_t entries = index->Count();

  std::vector<double> finds, scans, findCpu, scanCpu;
  for (int i = 0; i < rounds; i++) {
    Timing f = timeFind(root);
    Timing s = timeScan(*scanner, root);
    finds.push_back(f.wall);
    findCpu.push_back(f.cpu);
    scans.push_back(s.wall);
    scanCpu.push_back(s.cpu);
    std::printf("round %d: find %.3f s (cpu %.3f s, user %.3f s), scan %.3f s (cpu %.3f s, user %.3f s)\n",
                i + 1, f.wall, f.cpu, f.user, s.wall, s.cpu, s.user);
  }
  double f = median(finds), s = median(scans);
  std::printf("entries indexed:   %zu\n", entries);
  std::printf("find  median:      %.3f s (best %.3f s), cpu %.3f s\n", f,
              *std::min_element(finds.begin(), finds.end()), median(findCpu));
  std::printf("scan  median:      %.3f s (best %.3f s, first %.3f s), cpu %.3f s\n", s,
              *std::min_element(scans.begin(), scans.end()), firstScan, median(scanCpu));
  std::printf("scan / find:       %.2f wall, %.2f cpu\n", s / f, median(scanCpu) / median(findCpu));
  std::printf("RSS before scan:   %.1f MiB\n", rssStart);
  std::printf("RSS after scan:    %.1f MiB (%.0f bytes per entry)\n", rssAfterScan,
              entries ? (rssAfterScan - rssStart) * 1048576.0 / static_cast<double>(entries) : 0.0);
  std::printf("RSS peak:          %.1f MiB\n", statusMiB("VmHWM:"));
  return 0;
}
