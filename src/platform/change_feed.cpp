// The change feed's options, read the same way on every platform.
#include "platform/change_feed.h"

#include <cstdlib>

#include "platform/env.h"

namespace velk::changefeed {

Options OptionsFromEnvironment() {
  Options o;
  o.backend = env::Get("VELK_WATCH_BACKEND");
  std::string budget = env::Get("VELK_WATCH_BUDGET");
  if (!budget.empty()) {
    char* end = nullptr;
    long long n = std::strtoll(budget.c_str(), &end, 10);
    if (end && *end == '\0' && n >= 0) o.budget = n;
  }
  return o;
}

}  // namespace velk::changefeed
