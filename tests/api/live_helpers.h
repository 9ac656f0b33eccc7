// Helpers of the live-index tests (POSIX and Windows): what a search finds,
// the status, a bounded wait, and writing a file with its folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "harness.h"
#include "support/wait.h"

namespace velk::testing {

// Every record whose name or path holds `query`: path -> size.
inline std::map<std::string, int64_t> found(Instance& app, const std::string& query) {
  std::map<std::string, int64_t> out;
  auto res = app.client().Get("/api/search?limit=1000&q=" + query);
  if (!res || res->status != 200) return out;
  auto j = nlohmann::json::parse(res->body);
  if (j["results"].is_array())
    for (const auto& r : j["results"]) out[r["path"].get<std::string>()] = r["size"].get<int64_t>();
  return out;
}

// Waits (bounded) until `done` holds; changes are applied within a second
// or so, the bound only keeps a broken build from hanging.
inline ::testing::AssertionResult eventually(const std::function<bool()>& done, int seconds = 20) {
  return WaitFor(done, std::chrono::seconds(seconds), "a live change to show");
}

inline nlohmann::json status(Instance& app) {
  auto res = app.client().Get("/api/status");
  return res ? nlohmann::json::parse(res->body) : nlohmann::json::object();
}

inline void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace velk::testing
