// "/api/platform": what the page needs to know about the platform it runs
// on. The page starts browsing, pasting and re-indexing at the platform's
// default root ("C:\" on Windows, "/" elsewhere) and joins paths with its
// separator. It also learns the home folder ("~" in Quick Access, to mark
// the entry being browsed), whether a folder dialog can be shown, and the
// platform's name for its labels ("Linux x64").
#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "server/server.h"

namespace velk {

void Server::handlePlatform(const httplib::Request&, httplib::Response& res) {
  std::string home = env::HomeDir();
  ReplyJSON(res, nlohmann::json{{"default_root", path::DefaultRoot()},
                                {"folder_picker", desktop::HasFolderPicker()},
                                {"home", home.empty() ? home : path::Clean(home)},
                                {"platform", env::PlatformName()},
                                {"separator", std::string(1, path::kSeparator)},
                                {"success", true}});
}

}  // namespace velk
