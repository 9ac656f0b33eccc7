// Endpoints whose groups are not built yet answer a clear JSON error.
#include "server/server.h"

namespace velk {
namespace {
void notBuilt(httplib::Response& res) {
  ReplyJSON(res, nlohmann::json{{"error", "not implemented yet"}, {"success", false}}, 501);
}
}  // namespace

void Server::handleSearch(const httplib::Request&, httplib::Response& res) { notBuilt(res); }

}  // namespace velk
