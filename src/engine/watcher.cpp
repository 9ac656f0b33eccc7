#include "engine/watcher.h"

namespace velk {

Watcher::Watcher(std::shared_ptr<Index> index) : index_(std::move(index)) {}

void Watcher::Stop() {}

std::shared_ptr<Watcher> NewWatcher(std::shared_ptr<Index> index) {
  return std::make_shared<Watcher>(std::move(index));
}

}  // namespace velk
