// Windows change feed: not built yet (ReadDirectoryChangesW on the root with
// the subtree flag is the plan); until then the index is not kept live.
#include <cstdlib>

#include "platform/change_feed.h"
#include "platform/env.h"

namespace velk::changefeed {

Options OptionsFromEnvironment() {
  Options o;
  o.backend = env::Get("VELK_WATCH_BACKEND");
  std::string budget = env::Get("VELK_WATCH_BUDGET");
  if (!budget.empty()) o.budget = std::strtoll(budget.c_str(), nullptr, 10);
  return o;
}

bool PlatformHasFeed() { return false; }

Result<std::unique_ptr<Feed>> Open(const Options&) { return Status::Error("no change feed on this system"); }

}  // namespace velk::changefeed
