// Scanner: walks a root into the index and carries the progress counters
// that the status endpoint reports. (Walk not built yet: only the lifecycle
// the service and entry point need.)
#pragma once

#include <atomic>
#include <memory>

#include "engine/index.h"

namespace velk {

class Scanner {
 public:
  explicit Scanner(std::shared_ptr<Index> index);
  // Cancels the running scan, if any. Safe at any moment.
  void Stop();
  bool IsDebugLogging() const { return debugLogging_.load(); }
  void SetDebugLogging(bool on) { debugLogging_.store(on); }

 private:
  std::shared_ptr<Index> index_;
  std::atomic<bool> debugLogging_{true};
};

std::shared_ptr<Scanner> NewScanner(std::shared_ptr<Index> index);

}  // namespace velk
