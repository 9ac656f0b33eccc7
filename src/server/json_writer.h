// JsonWriter: builds reply bodies byte for byte as the page expects them:
// keys in the order written, "<", ">", "&", U+2028 and U+2029 escaped as
// \u003c \u003e \u0026 \u2028 \u2029, a byte that is not UTF-8 written as
// a lone surrogate \udcXX that readers turn back into it (json_bytes.h),
// integers in plain decimal, doubles in the shortest form that reads back.
// Not thread-safe; one writer per reply.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_bytes.h"

namespace velk {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Double(double v);
  JsonWriter& Null();
  // Writes a decoded value; objects keep nlohmann::json's key order, which
  // is ascending byte order: the order of envelope replies.
  JsonWriter& Value(const nlohmann::json& v);
  // The same for a value read in its own key order (as `velk` keeps replies).
  JsonWriter& Value(const nlohmann::ordered_json& v);
  // Key-value shorthands.
  JsonWriter& Field(std::string_view key, std::string_view s) { return Key(key).String(s); }
  JsonWriter& Field(std::string_view key, const char* s) { return Key(key).String(s); }
  JsonWriter& Field(std::string_view key, int64_t v) { return Key(key).Int(v); }
  JsonWriter& Field(std::string_view key, int v) { return Key(key).Int(v); }
  JsonWriter& Field(std::string_view key, bool v) { return Key(key).Bool(v); }
  // A list of strings: null when absent (nullptr), [] when empty.
  JsonWriter& StringList(const std::vector<std::string>* list);

  const std::string& str() const { return out_; }
  // The finished body: the value followed by one line feed.
  std::string Finish();

 private:
  template <typename Json>
  JsonWriter& anyValue(const Json& v);
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
};

// Shortest round-trip decimal, as "took_ms" is written.
std::string FormatJsonDouble(double v);

}  // namespace velk
