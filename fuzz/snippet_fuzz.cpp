// Snippets and UTF-8 repair on arbitrary bytes.
//
// Input: two bytes choose the match position and length, the rest is the
// text. Checked:
// - IsValidUTF8 agrees with a table-free reference reading of the encoding
//   (shortest form, no surrogates, nothing above U+10FFFF);
// - ToValidUTF8 gives valid UTF-8 and leaves valid input alone; so does the
//   repair of a file's text in ReadTextContent, which also never grows it;
// - TrimSpace and ToLower/IsLower keep their promises;
// - ExtractSnippet stays within 163 bytes, holds no line feed and keeps a
//   short plain match whole;
// - the snippet and the raw bytes reach the page as JSON strings that read
//   back as themselves (bytes that are not UTF-8 as escapes of them).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/content.h"
#include "fuzz_check.h"
#include "platform/json_bytes.h"
#include "platform/unicode.h"
#include "server/json_writer.h"

namespace {

namespace text = velk::text;

// Valid UTF-8, read straight from the definition of the encoding.
bool referenceValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n;
    char32_t cp;
    if (b < 0x80) {
      i++;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const char32_t minimum = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// One file, rewritten for every input, to run the repair a file's text gets.
// Written in place and cut to size, never truncated to empty first: a file
// emptied and rewritten is flushed to disk on close by some file systems.
struct Scratch {
  std::string path;
  int fd = -1;
  Scratch() {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir && *dir ? dir : "/tmp") + "/velk-snippet-fuzz-XXXXXX";
    fd = mkstemp(path.data());
    CHECK(fd >= 0);
  }
  ~Scratch() {
    close(fd);
    unlink(path.c_str());
  }
};

void checkFileRepair(std::string_view bytes) {
  if (bytes.empty()) return;
  static Scratch file;
  CHECK(pwrite(file.fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  CHECK(ftruncate(file.fd, static_cast<off_t>(bytes.size())) == 0);
  velk::TextContent c = velk::ReadTextContent(file.path);
  CHECK(c.err.ok());
  // A 0 byte in the first block marks the file as not text.
  bool binary = bytes.substr(0, 1024).find('\0') != std::string_view::npos;
  CHECK(c.ok == !binary);
  if (!c.ok) return;
  CHECK(text::IsValidUTF8(c.text));
  CHECK(c.text.size() <= bytes.size());
  if (text::IsValidUTF8(bytes)) CHECK(c.text == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Positions from -2 to past the end; lengths from -1 up, now and then huge.
  const std::string_view t(reinterpret_cast<const char*>(data + 2), size - 2);
  const int64_t n = static_cast<int64_t>(t.size());
  const int64_t pos = static_cast<int64_t>(data[0]) * (n + 4) / 256 - 2;
  int64_t len = static_cast<int64_t>(data[1]) - 1;
  if (data[1] == 255) len = INT64_MAX / 2;

  const bool valid = text::IsValidUTF8(t);
  CHECK(valid == referenceValid(t));
  const std::string repaired = text::ToValidUTF8(t);
  CHECK(text::IsValidUTF8(repaired));
  if (valid) CHECK(repaired == t);
  CHECK(repaired.size() <= 3 * t.size());

  std::string_view trimmed = text::TrimSpace(t);
  CHECK(trimmed.data() >= t.data() && trimmed.data() + trimmed.size() <= t.data() + t.size());
  if (!trimmed.empty()) {
    CHECK(!text::IsSpace(text::DecodeRune(trimmed, 0).cp));
    CHECK(text::TrimSpace(trimmed) == trimmed);
  }

  const std::string lower = text::ToLower(t);
  CHECK(text::IsValidUTF8(lower));
  CHECK(text::IsLower(t) == (lower == t));
  CHECK(text::IsLower(lower));

  const std::string snip = velk::ExtractSnippet(t, pos, len);
  if (pos < 0 || pos >= n) CHECK(snip.empty());
  CHECK(snip.size() <= 163);
  CHECK(snip.find('\n') == std::string::npos);
  // A short match of plain ASCII, with no character straddling its start,
  // shows whole.
  if (pos >= 0 && len >= 1 && len <= 40 && pos + len <= n &&
      (pos == 0 || static_cast<unsigned char>(t[pos - 1]) < 0x80)) {
    std::string_view match = t.substr(static_cast<size_t>(pos), static_cast<size_t>(len));
    bool plain = true;
    for (char c : match) plain = plain && c > ' ' && c < 0x7F;
    if (plain) CHECK(snip.find(match) != std::string::npos);
  }

  // The snippet and the raw bytes (a file name can hold any) as JSON.
  for (std::string_view s : {std::string_view(snip), t}) {
    std::string js;
    velk::AppendJsonString(js, s);
    CHECK(text::IsValidUTF8(js));
    nlohmann::ordered_json back = velk::jsonbytes::ParseOrdered(js);
    CHECK(back.is_string() && back.get<std::string>() == s);
  }

  checkFileRepair(t);
  return 0;
}
