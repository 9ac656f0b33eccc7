// ContentManager: the content cache, path -> full text of small text files.
// Owns its map; its reader/writer lock guards the map. Never called while the
// index's lock is held. Thread-safe.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velk {

class ContentManager {
 public:
  ContentManager();
  // Forgets the cached text of exactly `path`; nothing if absent.
  void Remove(std::string_view path);
  // Forgets every cached text.
  void Clear();
  size_t Count() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> content_;  // guarded by mu_
  size_t maxFiles_ = 10000;
};

std::shared_ptr<ContentManager> NewContentManager();

}  // namespace velk
