/*
 * Decodes and encodes UTF-8 one code point at a time and builds the case, validity and white-space
 * helpers on that pair. Every scan advances by the width DecodeRune reports, so an invalid byte
 * moves the scan on by one and reads as U+FFFD. Case mapping outside ASCII goes to utf8proc.
 */
#include "platform/unicode.h"

#include <utf8proc.h>

namespace velk::text {

Rune DecodeRune(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  // At or past the end the width is 0, so a caller looping on width must check the index first or
  // it will not advance.
  if (i >= n) return {kReplacement, 0};
  unsigned char b0 = p[i];
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, so they are left out here
  // and reach the final replacement.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[i + 1] & 0x3F)), 2};
    return {kReplacement, 1};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kReplacement, 1};
    unsigned char b1 = p[i + 1];
    // Example: E0 80 80 would encode U+0000 in three bytes; requiring b1 of at least 0xA0 keeps
    // only code points from U+0800 up.
    if (b0 == 0xE0 && b1 < 0xA0) return {kReplacement, 1};  // overlong
    if (b0 == 0xED && b1 > 0x9F) return {kReplacement, 1};  // surrogate
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (p[i + 2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kReplacement, 1};
    unsigned char b1 = p[i + 1];
    // F0 with b1 below 0x90 would be overlong (below U+10000), and F4 with b1 above 0x8F would go
    // past U+10FFFF; both are rejected.
    if (b0 == 0xF0 && b1 < 0x90) return {kReplacement, 1};
    if (b0 == 0xF4 && b1 > 0x8F) return {kReplacement, 1};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) |
                                  (p[i + 3] & 0x3F)),
            4};
  }
  return {kReplacement, 1};
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Surrogates cannot be encoded, so they are written as U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // Values above U+10FFFF also become U+FFFD.
    AppendRune(out, kReplacement);
  }
}

char32_t ToLowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

char32_t ToUpperRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

namespace {
bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}
}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (isAscii(s)) {
    // The ASCII path copies byte by byte without decoding, so the output has the input's length.
    for (char c : s) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    AppendRune(out, ToLowerRune(r.cp));
    i += r.width;
  }
  return out;
}

bool IsLower(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') return false;
      i++;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // ToLower would turn this invalid byte into U+FFFD, so the string is not already in its
    // lower-case form.
    if (r.cp == kReplacement && r.width == 1) return false;  // invalid byte changes
    if (ToLowerRune(r.cp) != r.cp) return false;
    i += r.width;
  }
  return true;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.cp == kReplacement && r.width == 1) return false;
    i += r.width;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  // Valid input costs one scan and a copy; otherwise each invalid byte becomes the three-byte
  // U+FFFD and valid sequences are copied as they stand.
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.cp == kReplacement && r.width == 1)
      AppendRune(out, kReplacement);
    else
      out.append(s.substr(i, r.width));
    i += r.width;
  }
  return out;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (!IsSpace(r.cp)) break;
    start += r.width;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    // Stepping back stops at most four bytes before end and never before start, so a run of stray
    // continuation bytes cannot pull k into the part already skipped.
    size_t lim = end >= start + 4 ? end - 4 : start;
    while (k > lim && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k--;
    Rune r = DecodeRune(s, k);
    // Example: for "a\x80", end is 2 and k steps back to 0; 'a' decodes with width 1 and 0 + 1 is
    // not 2, so trimming stops and the tail stays.
    if (k + r.width != end) {  // invalid tail byte: not space
      break;
    }
    if (!IsSpace(r.cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace velk::text
