// Request-body decoding shared by every JSON endpoint.
//
// A body is read as its first JSON value only (anything after it is
// ignored). Keys are matched to an endpoint's expected keys exactly or,
// failing that, without regard to letter case; when several keys match, the
// last one in the body wins. Keys nobody expects are ignored; a missing key
// leaves the field at its empty value. Decoding never throws, and a body
// nested deeper than kMaxDepth, or with an object of more than kMaxMembers
// keys, is refused before any value is built.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace velk {

class BodyReader {
 public:
  // Bodies whose arrays and objects nest deeper than this are refused
  // unread, with an error like any other undecodable body.
  static constexpr size_t kMaxDepth = 32;
  // Nor may one object hold more keys than this.
  static constexpr size_t kMaxMembers = 1000;

  // Decodes `body`. A failure (empty body, syntax error) is kept in status();
  // the reader then behaves as an empty object.
  explicit BodyReader(std::string_view body);

  const Status& status() const { return status_; }

  // Each getter sets `out` when the key is present with a value of the right
  // type. A present key of the wrong type leaves `out` unchanged and records
  // a type error in status() (if none was recorded before); the other fields
  // are still decoded.
  void GetString(std::string_view key, std::string& out);
  void GetBool(std::string_view key, bool& out);
  void GetStringList(std::string_view key, std::vector<std::string>& out);
  // Like GetStringList, but tells whether the key held null or was missing
  // (hasValue false) apart from an empty list.
  void GetOptionalStringList(std::string_view key, std::vector<std::string>& out, bool& hasValue);
  // The raw value of a key, or null when missing.
  const nlohmann::ordered_json* Find(std::string_view key) const;

 private:
  void typeError(std::string_view key, const char* want, const nlohmann::ordered_json& got);
  nlohmann::ordered_json doc_;
  Status status_;
};

}  // namespace velk
