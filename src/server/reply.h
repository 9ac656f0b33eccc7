// Replies: the one way every route answers. Each reply kind of the API has
// one helper here; only the page's own files and the redirects (the access
// gate's, the static handler's) are written elsewhere:
//   - a JSON value (a fixed record, keys in the record's order): ReplyJSON
//     with a JsonWriter;
//   - a JSON envelope (keys in ascending byte order): ReplyJSON with an
//     nlohmann::json object, and ReplyJSONError for {"error","success":false};
//   - a plain-text error: ReplyTextError (the message and a line feed,
//     "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff").
// Every JSON body is one value followed by one line feed. The helpers keep no
// state and may be called from any thread.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "server/json_writer.h"

namespace velk {

inline constexpr const char* kJSONContentType = "application/json";
inline constexpr const char* kTextContentType = "text/plain; charset=utf-8";

// The writer's value and a line feed, with status `status`.
void ReplyJSON(httplib::Response& res, JsonWriter& w, int status = 200);
// An envelope: its keys in ascending byte order (nlohmann::json's order).
void ReplyJSON(httplib::Response& res, const nlohmann::json& envelope, int status = 200);
// The failure envelope {"error":message,"success":false}.
void ReplyJSONError(httplib::Response& res, int status, std::string_view message);

// A plain-text error: replaces any Content-Type set before, drops any
// Content-Length, adds "X-Content-Type-Options: nosniff"; the other headers
// set before stay.
void ReplyTextError(httplib::Response& res, int status, std::string_view message);
// Plain text without the error headers: the message and a line feed. Only
// the refusal of a body without a declared length answers this way.
void ReplyText(httplib::Response& res, int status, std::string_view message);

// A list in an envelope: null when empty, as the API writes absent lists.
nlohmann::json ListOrNull(const std::vector<std::string>& list);

}  // namespace velk
