// Watcher: the root watcher. (Periodic task not built yet: only the
// lifecycle the entry point needs.)
#pragma once

#include <memory>

#include "engine/index.h"

namespace velk {

class Watcher {
 public:
  explicit Watcher(std::shared_ptr<Index> index);
  // Stops the running watch, if any. Safe at any moment.
  void Stop();

 private:
  std::shared_ptr<Index> index_;
};

std::shared_ptr<Watcher> NewWatcher(std::shared_ptr<Index> index);

}  // namespace velk
