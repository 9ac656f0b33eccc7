/*
 * Builds JSON text by appending to out_ as calls arrive, with no tree in between. first_ holds one
 * flag per open array or object, telling whether the next element is its first, and afterKey_ lets
 * the value after a Key go without a comma. Callers must pair each Begin with its End and put a
 * Key before each object member, since nothing is checked. Finish adds a newline and moves the
 * text out, so the writer is not reused after it.
 */
#include "server/json_writer.h"

#include <charconv>
#include <cmath>

namespace velk {

std::string FormatJsonDouble(double v) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  double a = std::fabs(v);
  // Exponent form is used below 1e-6 and from 1e21 up; to_chars without a precision writes the
  // shortest text that reads back the same. So 0.5 gives "0.5" and 1e21 gives "1e+21".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res =
      std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // "1e-07" -> "1e-7", as shortest-form encoders write it.
    size_t e = s.find('e');
    // Only a two-digit exponent with a leading zero is trimmed: "1e-07" has 'e' at 1 and size 5,
    // so 5-1 is 4 and s[3] is '0', giving "1e-7". "1e+100" (5-1 is 5) and "1e-7" are left as they
    // are.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4) s.erase(e + 2, 1);
  }
  return s;
}

void JsonWriter::separate() {
  // A value right after its key takes no comma, and the key's own call has already placed any
  // comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // At top level (no open container) nothing is ever separated; inside one, every element but the
  // first gets a leading comma.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::Key(std::string_view key) {
  separate();
  AppendJsonString(out_, key);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view s) {
  separate();
  AppendJsonString(out_, s);
  return *this;
}
JsonWriter& JsonWriter::Int(int64_t v) {
  separate();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::Bool(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::Double(double v) {
  separate();
  out_ += FormatJsonDouble(v);
  return *this;
}
JsonWriter& JsonWriter::Null() {
  separate();
  out_ += "null";
  return *this;
}

// Both JSON flavours share one template; their value_t enums are the same type, so one switch
// serves both.
JsonWriter& JsonWriter::Value(const nlohmann::json& v) { return anyValue(v); }
JsonWriter& JsonWriter::Value(const nlohmann::ordered_json& v) { return anyValue(v); }

template <typename Json>
JsonWriter& JsonWriter::anyValue(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      return EndObject();
    case nlohmann::json::value_t::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      return EndArray();
    case nlohmann::json::value_t::string:
      return String(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return Bool(v.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Int(v.template get<int64_t>());
    // Kept apart from Int so that values above the int64 range are written exactly.
    case nlohmann::json::value_t::number_unsigned:
      separate();
      out_ += std::to_string(v.template get<uint64_t>());
      return *this;
    case nlohmann::json::value_t::number_float:
      return Double(v.template get<double>());
    default:
      // Any other type, such as null, binary or discarded, writes null.
      return Null();
  }
}

JsonWriter& JsonWriter::StringList(const std::vector<std::string>* list) {
  // A null pointer writes JSON null, so an unset list stays apart from an empty [].
  if (!list) return Null();
  BeginArray();
  for (const std::string& s : *list) String(s);
  return EndArray();
}

std::string JsonWriter::Finish() {
  // The newline ends the reply text; out_ is left moved-from.
  out_.push_back('\n');
  return std::move(out_);
}

}  // namespace velk
