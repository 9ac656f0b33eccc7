// Bytes that are not UTF-8, in JSON text. A POSIX file name may hold any
// bytes (names from old Latin-1 archives, say); a reply that replaced them
// with U+FFFD would name another file, or none, and every action on the
// entry would miss it. So AppendJsonString (which every JSON text of ours
// is written with: replies, settings, runtime files) writes such a byte
// 0xXX as the lone low surrogate \udcXX, which no Unicode text holds: the
// page keeps it as it is in its strings and sends it back so, and readers
// here turn it back into the byte. The JSON library refuses lone
// surrogates, so a reader first swaps each for a mark the library reads,
// then swaps the marks in the decoded strings back.
// Stateless; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velk::jsonbytes {

// `json` with each lone \udc80..\udcff escape inside a string replaced by
// the mark "\u0000" and the byte's Latin-1 character ("\u00XX"), and each
// real "\u0000" written twice, so that a zero character in a decoded string
// always starts a pair. False, and `out` untouched, when the text holds
// neither (the common case: nothing is copied).
bool MarkByteEscapes(std::string_view json, std::string& out);

// Turns the pairs in every string of `v` (keys aside) back into what they
// stand for: a byte, or one zero character.
void RestoreBytes(nlohmann::json& v);
void RestoreBytes(nlohmann::ordered_json& v);

// Decodes the first JSON value of `text` with the escapes above; a value
// that is discarded (nlohmann's) when the text is not JSON.
nlohmann::ordered_json ParseOrdered(std::string_view text);

}  // namespace velk::jsonbytes

namespace velk {

// Appends `s` as a JSON string literal: "<", ">", "&", U+2028 and U+2029
// escaped as \u003c \u003e \u0026 \u2028 \u2029 (safe inside a page), a
// byte that is not UTF-8 as the lone surrogate \udcXX above.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace velk
