// Which running service the `velk` client talks to: the one asked for by
// port; else the one whose root holds the working folder (the deepest such
// root); else the newest. Pure functions over the runtime files' records.
#pragma once

#include <string>
#include <vector>

#include "platform/runtime_file.h"

namespace velk::cli {

// Whether folder `root` holds `dir` (or is it). Both absolute and cleaned;
// letter case is ignored on Windows.
bool RootHolds(const std::string& root, const std::string& dir);

// The services to try, best first: with `port` > 0 only the service on that
// port (none when no runtime file names it); otherwise every service, those
// whose root holds the working folder first (deeper roots before
// shallower), then the rest, each group newest first. `services` comes
// newest first. `cwds` are the working folder's spellings (as the shell
// names it, with links resolved, by the name of a root that is a link): a
// root given any of these ways holds it.
std::vector<runtime::ServiceInfo> RankServices(const std::vector<runtime::ServiceInfo>& services,
                                               const std::vector<std::string>& cwds, int port);

// The spelling of the working folder, of `cwds`, that `root` holds: the
// one a path relative to it must be joined to for the service's index to
// know it. The first spelling when the root holds none.
std::string WorkingDirUnder(const std::string& root, const std::vector<std::string>& cwds);

}  // namespace velk::cli
