/*
 * Writes timestamped log lines to stderr, or to a test sink, and formats durations, lists and byte
 * counts for those lines. LogLine and SetLogSink take the same mutex, so a sink is never swapped
 * while a line is being written.
 */
#include "platform/log.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace velk {
namespace {

std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void LogLine(std::string_view message) {
  std::lock_guard<std::mutex> lock(logMu());
  if (logSink()) {
    logSink()(message);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = fmt::format("{} {}\n", stamp, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(logMu());
  logSink() = std::move(sink);
}

namespace {
// "<int>.<frac>" with the fraction's trailing zeros (and a bare dot) removed.
std::string fixedTrim(uint64_t value, int fracDigits) {
  uint64_t scale = 1;
  for (int i = 0; i < fracDigits; i++) scale *= 10;
  std::string out = std::to_string(value / scale);
  uint64_t frac = value % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Puts back the leading zeros that to_string drops: value 1050 with 3 digits gives frac 50,
    // padded to "050" and trimmed to "05", so "1.05".
    digits.insert(0, static_cast<size_t>(fracDigits) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool negative = ns < 0;
  // The magnitude is negated in unsigned arithmetic, so even the most negative count has one.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fixedTrim(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = fixedTrim(u, 6) + "ms";
  } else {
    // Past a second, whole minutes split off: 62.5e9 ns gives minutes 1 and secondsNs 2.5e9, so
    // "2.5s" becomes "1m2.5s"; 3725e9 ns also splits off hours, giving "1h2m5s".
    uint64_t secondsNs = u % 60000000000ULL;
    uint64_t minutes = u / 60000000000ULL;
    out = fixedTrim(secondsNs, 9) + "s";
    if (minutes > 0) {
      uint64_t hours = minutes / 60;
      out = std::to_string(minutes % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string FormatList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::string FormatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int64_t divisor = 1024;
  int64_t quotient = n / 1024;
  int steps = 0;
  // Divides down by 1024 once per unit step: 1536 gives quotient 1, steps 0 and divisor 1024, so
  // "1.5 KB"; 3,145,728 gives steps 1 and "3.0 MB".
  while (quotient >= 1024) {
    quotient /= 1024;
    divisor *= 1024;
    steps++;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(divisor), "KMGTPE"[steps]);
}

}  // namespace velk
