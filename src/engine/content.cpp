#include "engine/content.h"

#include <mutex>

namespace velk {

ContentManager::ContentManager() { content_.reserve(2000); }

void ContentManager::Remove(std::string_view path) {
  std::unique_lock lock(mu_);
  content_.erase(std::string(path));
}

void ContentManager::Clear() {
  std::unique_lock lock(mu_);
  content_.clear();
}

size_t ContentManager::Count() const {
  std::shared_lock lock(mu_);
  return content_.size();
}

std::shared_ptr<ContentManager> NewContentManager() { return std::make_shared<ContentManager>(); }

}  // namespace velk
