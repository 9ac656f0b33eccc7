// The process-wide logger: every line goes to stderr as
// "YYYY/MM/DD HH:MM:SS message\n" in local time. Lines from concurrent
// threads never interleave. A test may capture the lines with SetLogSink.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces stderr as the destination (nullptr restores stderr). The sink gets
// the message without the time prefix. For tests.
void SetLogSink(std::function<void(std::string_view)> sink);

// Formats a duration the way log lines show it: "1m2.5s", "3.25s", "850ms".
std::string FormatDuration(std::chrono::nanoseconds d);
// Formats a list the way log lines show it: "[a b c]", "[]" when empty.
std::string FormatList(const std::vector<std::string>& items);
// Formats a size the way log lines show it: "512 B", "1.5 KB", "2.0 MB".
std::string FormatBytes(int64_t n);

}  // namespace velk
