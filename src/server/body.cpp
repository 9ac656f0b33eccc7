#include "server/body.h"

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/json_bytes.h"
#include "platform/unicode.h"

namespace velk {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && a == b) return true;
  return text::ToLower(a) == text::ToLower(b);
}

const char* jsonTypeName(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::string:
      return "string";
    case nlohmann::ordered_json::value_t::boolean:
      return "bool";
    case nlohmann::ordered_json::value_t::array:
      return "array";
    case nlohmann::ordered_json::value_t::object:
      return "object";
    case nlohmann::ordered_json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// The shape of the JSON value that starts `s` (strings skipped): how deep
// arrays and objects nest, and the most members one object holds, counted
// only until either passes its limit. A value that is not an array or
// object has neither; what follows the value is not looked at.
struct Shape {
  size_t depth = 0, members = 0;
};
Shape shapeOf(std::string_view s, size_t depthLimit, size_t memberLimit) {
  Shape out;
  if (s.empty() || (s[0] != '[' && s[0] != '{')) return out;
  // Per open container: whether it is an object, and its members so far.
  std::vector<std::pair<bool, size_t>> open;
  bool inString = false;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      open.push_back({c == '{', 1});
      out.depth = std::max(out.depth, open.size());
      if (out.depth > depthLimit) return out;
    } else if (c == ',' && !open.empty() && open.back().first) {
      out.members = std::max(out.members, ++open.back().second);
      if (out.members > memberLimit) return out;
    } else if (c == ']' || c == '}') {
      open.pop_back();
      if (open.empty()) return out;
    }
  }
  return out;
}

}  // namespace

BodyReader::BodyReader(std::string_view body) {
  size_t start = 0;
  // A byte order mark may lead the text, as the parser allows.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") start = 3;
  while (start < body.size() &&
         (body[start] == ' ' || body[start] == '\t' || body[start] == '\n' || body[start] == '\r'))
    start++;
  if (start == body.size()) {
    status_ = Status::Error("EOF");
    doc_ = nlohmann::ordered_json::object();
    return;
  }
  // Refused before any value is built: every body an endpoint reads is a flat
  // object of a few keys, and a deep one only costs time and stack, a wide
  // one time (each key is looked for among those before it).
  const Shape shape = shapeOf(body.substr(start), kMaxDepth, kMaxMembers);
  if (shape.depth > kMaxDepth || shape.members > kMaxMembers) {
    status_ = Status::Error(shape.depth > kMaxDepth
                                ? "json: nesting deeper than " + std::to_string(kMaxDepth) + " levels"
                                : "json: more than " + std::to_string(kMaxMembers) + " keys in an object");
    doc_ = nlohmann::ordered_json::object();
    return;
  }
  try {
    // Invalid UTF-8 inside strings reads as U+FFFD rather than failing; a
    // byte the page got as an escape (json_bytes.h) reads as that byte.
    std::string text = text::ToValidUTF8(body.substr(start)), marked;
    const bool hasMarks = jsonbytes::MarkByteEscapes(text, marked);
    std::istringstream in{hasMarks ? std::move(marked) : std::move(text)};
    in >> doc_;  // reads the first value only; what follows is ignored
    if (hasMarks) jsonbytes::RestoreBytes(doc_);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Strip the library's "[json.exception.parse_error.101] " tag.
    size_t tag = what.find("] ");
    status_ = Status::Error(tag == std::string::npos ? what : what.substr(tag + 2));
    doc_ = nlohmann::ordered_json::object();
    return;
  }
  if (!doc_.is_object()) {
    if (!doc_.is_null()) {
      status_ = Status::Error(std::string("json: cannot unmarshal ") + jsonTypeName(doc_) +
                              " into the request object");
    }
    doc_ = nlohmann::ordered_json::object();
  }
}

const nlohmann::ordered_json* BodyReader::Find(std::string_view key) const {
  const nlohmann::ordered_json* found = nullptr;
  // Exact match first; otherwise the last case-insensitive match.
  for (auto it = doc_.begin(); it != doc_.end(); ++it)
    if (it.key() == key) found = &it.value();
  if (found) return found;
  for (auto it = doc_.begin(); it != doc_.end(); ++it)
    if (equalFold(it.key(), key)) found = &it.value();
  return found;
}

void BodyReader::typeError(std::string_view key, const char* want, const nlohmann::ordered_json& got) {
  if (!status_.ok()) return;
  status_ = Status::Error("json: cannot unmarshal " + std::string(jsonTypeName(got)) + " into field " +
                          std::string(key) + " of type " + want);
}

void BodyReader::GetString(std::string_view key, std::string& out) {
  const auto* v = Find(key);
  if (!v || v->is_null()) return;
  if (v->is_string())
    out = v->get<std::string>();
  else
    typeError(key, "string", *v);
}

void BodyReader::GetBool(std::string_view key, bool& out) {
  const auto* v = Find(key);
  if (!v || v->is_null()) return;
  if (v->is_boolean())
    out = v->get<bool>();
  else
    typeError(key, "bool", *v);
}

void BodyReader::GetStringList(std::string_view key, std::vector<std::string>& out) {
  bool has = false;
  GetOptionalStringList(key, out, has);
}

void BodyReader::GetOptionalStringList(std::string_view key, std::vector<std::string>& out, bool& hasValue) {
  hasValue = false;
  const auto* v = Find(key);
  if (!v || v->is_null()) return;
  if (!v->is_array()) {
    typeError(key, "[]string", *v);
    return;
  }
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else if (e.is_null()) {
      list.emplace_back();
    } else {
      typeError(key, "string", e);
      list.emplace_back();
    }
  }
  out = std::move(list);
  hasValue = true;
}

}  // namespace velk
