/*
 * Turns statuses and messages into httplib responses; JsonWriter's Finish ends each JSON body with
 * a line feed, and text replies append their own.
 */
#include "server/reply.h"

namespace velk {

void ReplyJSON(httplib::Response& res, JsonWriter& w, int status) {
  res.status = status;
  res.set_content(w.Finish(), kJSONContentType);
}

void ReplyJSON(httplib::Response& res, const nlohmann::json& envelope, int status) {
  JsonWriter w;
  w.Value(envelope);
  ReplyJSON(res, w, status);
}

void ReplyJSONError(httplib::Response& res, int status, std::string_view message) {
  // The initializer builds an object, which nlohmann::json keeps in byte order, so "error" is
  // written before "success".
  ReplyJSON(res, nlohmann::json{{"error", std::string(message)}, {"success", false}}, status);
}

void ReplyText(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  std::string body(message);
  body += '\n';
  res.set_content(body, kTextContentType);
}

void ReplyTextError(httplib::Response& res, int status, std::string_view message) {
  // Erased so the text reply carries only its own type and length.
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
  res.set_header("X-Content-Type-Options", "nosniff");
  ReplyText(res, status, message);
}

nlohmann::json ListOrNull(const std::vector<std::string>& list) {
  return list.empty() ? nlohmann::json(nullptr) : nlohmann::json(list);
}

}  // namespace velk
