#include "platform/json_bytes.h"

#include "platform/unicode.h"

namespace velk::jsonbytes {
namespace {

// The value of the \uXXXX escape at `at` (its backslash), or -1.
int escapeAt(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = at + 2; k < at + 6; k++) {
    const int h = text::HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

void restoreString(std::string& s) {
  size_t at = s.find('\0');
  if (at == std::string::npos) return;
  std::string out(s, 0, at);
  for (size_t i = at; i < s.size(); i++) {
    // A zero at the very end has nothing after it and is kept as is.
    if (s[i] != '\0' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    // For the mark of byte 0xE9 the decoded string holds 0, then U+00E9 as UTF-8 C3 A9: ((0xC3 &
    // 3) << 6) | (0xA9 & 0x3F) = 0xE9.
    const unsigned char lead = static_cast<unsigned char>(s[i + 1]);
    if (lead == 0) {
      out.push_back('\0');
      i++;
    } else if ((lead == 0xC2 || lead == 0xC3) && i + 2 < s.size()) {
      // U+0080..U+00FF: the byte of the same value.
      out.push_back(static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(s[i + 2]) & 0x3F)));
      i += 2;
    } else {
      // A zero followed by anything else stays a single zero.
      out.push_back('\0');
    }
  }
  s = std::move(out);
}

template <typename Json>
void restore(Json& v) {
  // Only values are rewritten; object keys are left as the library decoded them.
  if (v.is_string()) {
    restoreString(v.template get_ref<std::string&>());
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) restore(e);
  }
}

}  // namespace

bool MarkByteEscapes(std::string_view json, std::string& out) {
  if (json.find("\\u") == std::string_view::npos) return false;
  std::string marked;
  bool changed = false, inString = false;
  size_t copied = 0;
  for (size_t i = 0; i < json.size(); i++) {
    const char c = json[i];
    // Outside a string only an opening quote matters; an escaped quote inside one is stepped over
    // with its backslash below.
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const int v = escapeAt(json, i);
    // A high surrogate followed by a low one is one real character; stepping over both keeps its
    // low half from being taken for a byte escape.
    if (v >= 0xD800 && v <= 0xDBFF) {
      const int low = escapeAt(json, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) i += 6;  // a pair: one character
    } else if ((v >= 0xDC80 && v <= 0xDCFF) || v == 0) {
      static const char kHex[] = "0123456789abcdef";
      marked.append(json.substr(copied, i - copied));
      marked += "\\u0000\\u00";
      marked.push_back(kHex[(v >> 4) & 0xF]);
      marked.push_back(kHex[v & 0xF]);
      copied = i + 6;
      changed = true;
    }
    // A valid escape spans six characters: i moves five and the loop's increment covers the sixth.
    // Any other backslash skips itself and the next character.
    i += v >= 0 ? 5 : 1;  // past the escape (the loop steps over its last char)
  }
  if (!changed) return false;
  marked.append(json.substr(copied));
  out = std::move(marked);
  return true;
}

void RestoreBytes(nlohmann::json& v) { restore(v); }
void RestoreBytes(nlohmann::ordered_json& v) { restore(v); }

nlohmann::ordered_json ParseOrdered(std::string_view text) {
  std::string marked;
  const bool hasMarks = MarkByteEscapes(text, marked);
  nlohmann::ordered_json v =
      nlohmann::ordered_json::parse(hasMarks ? std::string_view(marked) : text, nullptr, false);
  if (hasMarks) RestoreBytes(v);
  return v;
}

}  // namespace velk::jsonbytes

namespace velk {

void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    text::Rune r = text::DecodeRune(s, i);
    if (r.cp == text::kReplacement && r.width == 1) {
      // A byte that is not UTF-8 goes as a lone surrogate that readers turn
      // back into the byte (json_bytes.h).
      out += "\\udc";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.width));
    }
    // Advancing by the rune's width keeps multi-byte characters whole.
    i += r.width;
  }
  out.push_back('"');
}

}  // namespace velk
