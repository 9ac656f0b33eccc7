// "/api/platform": what the page needs to know about the platform it runs
// on. The page starts browsing, pasting and re-indexing at the platform's
// default root ("C:\" on Windows, "/" elsewhere) and joins paths with its
// separator.
#include "platform/paths.h"
#include "server/server.h"

namespace velk {

void Server::handlePlatform(const httplib::Request&, httplib::Response& res) {
  ReplyJSON(res, nlohmann::json{{"default_root", path::DefaultRoot()},
                                {"separator", std::string(1, path::kSeparator)},
                                {"success", true}});
}

}  // namespace velk
