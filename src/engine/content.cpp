#include "engine/content.h"

#include <mutex>

namespace velk {

// Text detection, reading and snippets are not built yet.
bool IsTextFile(std::string_view) { return false; }
bool isKnownBinaryExt(std::string_view) { return true; }
bool isBinary(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos; }
TextContent ReadTextContent(const std::string&) { return {}; }
std::string ExtractSnippet(std::string_view, size_t, size_t) { return ""; }

ContentManager::ContentManager() { contentCache_.reserve(2000); }

bool ContentManager::HasCached(std::string_view path) const {
  std::shared_lock lock(mu_);
  return contentCache_.count(std::string(path)) != 0;
}

std::pair<bool, std::string> ContentManager::SearchCachedContent(std::string_view,
                                                                 const std::vector<std::string>&) const {
  return {false, ""};
}

bool ContentManager::StoreContent(const std::string& path, std::string text) {
  std::unique_lock lock(mu_);
  if (contentCache_.size() >= maxFiles_) return false;
  contentCache_[path] = std::move(text);
  return true;
}

void ContentManager::Remove(std::string_view path) {
  std::unique_lock lock(mu_);
  contentCache_.erase(std::string(path));
}

void ContentManager::Clear() {
  std::unique_lock lock(mu_);
  contentCache_ = {};
  contentCache_.reserve(2000);
}

size_t ContentManager::Count() const {
  std::shared_lock lock(mu_);
  return contentCache_.size();
}

std::shared_ptr<ContentManager> NewContentManager() { return std::make_shared<ContentManager>(); }

}  // namespace velk
