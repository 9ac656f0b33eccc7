// Endpoints whose groups are not built yet answer a clear JSON error.
#include "server/server.h"

namespace velk {
namespace {
void notBuilt(httplib::Response& res) {
  ReplyJSON(res, nlohmann::json{{"error", "not implemented yet"}, {"success", false}}, 501);
}
}  // namespace

void Server::handleSearch(const httplib::Request&, httplib::Response& res) { notBuilt(res); }
void Server::handleOpen(const httplib::Request&, httplib::Response& res) { notBuilt(res); }
void Server::handleReveal(const httplib::Request&, httplib::Response& res) { notBuilt(res); }
void Server::handleOpenURL(const httplib::Request&, httplib::Response& res) { notBuilt(res); }
void Server::handleDelete(const httplib::Request&, httplib::Response& res) { notBuilt(res); }
void Server::handleRename(const httplib::Request&, httplib::Response& res) { notBuilt(res); }
void Server::handleMkdir(const httplib::Request&, httplib::Response& res) { notBuilt(res); }
void Server::handleClipboardFile(const httplib::Request&, httplib::Response& res) { notBuilt(res); }
void Server::handleClipboardPaste(const httplib::Request&, httplib::Response& res) { notBuilt(res); }
void Server::handleDisks(const httplib::Request&, httplib::Response& res) { notBuilt(res); }
void Server::handleBrowse(const httplib::Request&, httplib::Response& res) { notBuilt(res); }
void Server::handlePickFolder(const httplib::Request&, httplib::Response& res) { notBuilt(res); }

}  // namespace velk
