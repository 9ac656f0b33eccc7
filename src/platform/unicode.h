// UTF-8 text helpers shared by the engine and the service.
//
// Decoding follows one rule everywhere: a byte that does not start a valid,
// shortest-form UTF-8 sequence of a scalar value decodes as U+FFFD and
// consumes exactly one byte. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::text {

constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;
  size_t width;  // bytes consumed, >= 1 (0 only at end of input)
};

// Decodes the code point starting at s[i] (i < s.size()).
Rune DecodeRune(std::string_view s, size_t i);
// Appends the UTF-8 form of cp.
void AppendRune(std::string& out, char32_t cp);

// Unicode simple lower-case mapping of one code point.
char32_t ToLowerRune(char32_t cp);
// Unicode simple upper-case mapping of one code point.
char32_t ToUpperRune(char32_t cp);

// Lower-cases every character; invalid bytes become U+FFFD. ASCII input takes
// a fast path.
std::string ToLower(std::string_view s);
// True when ToLower(s) == s, without building the lower-case form.
bool IsLower(std::string_view s);
// Replaces every invalid byte with U+FFFD; valid input is returned unchanged.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

// White space in the Unicode sense (what a user sees as blank).
bool IsSpace(char32_t cp);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// The value of a hexadecimal digit (either case), or -1.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace velk::text
