// Request-body decoding on arbitrary bytes, for every body shape an endpoint
// reads (the keys and types each handler asks for, in its order). It must
// never crash or throw, and whatever it decodes must be usable by a handler:
// - every decoded string, and the error reply for a refused body, is valid
//   UTF-8, but for the bytes a body gives as escapes (json_bytes.h);
// - a body that decoded cleanly, written back out as JSON, decodes to the
//   same values (what the page sends is what the handler reads);
// - posted settings, saved as the settings file, read back the same on the
//   next start (a file the loader refuses would silently reset them).
// An input that starts with a zero byte is read as a recipe for a large body
// instead (see expand): runs
// of openers, keys, closers and values, so that a few bytes reach nesting
// millions deep in any mix of arrays and objects. Such a body is refused
// exactly when it nests deeper than the decoder's limit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/json_bytes.h"
#include "platform/unicode.h"
#include "server/body.h"
#include "server/json_writer.h"
#include "server/settings.h"

namespace {

enum class Kind { kString, kBool, kList, kOptionalList };
struct Field {
  const char* key;
  Kind kind;
};
struct Shape {
  std::vector<Field> fields;
};

// The bodies the endpoints read.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {{{"path", Kind::kString}}},                                                          // open, reveal
      {{{"url", Kind::kString}}},                                                           // open-url
      {{{"paths", Kind::kList}}},                                                           // delete
      {{{"old_path", Kind::kString}, {"new_name", Kind::kString}}},                         // rename
      {{{"target_dir", Kind::kString}, {"name", Kind::kString}}},                           // new folder
      {{{"paths", Kind::kList}, {"is_cut", Kind::kBool}}},                                  // copy / cut
      {{{"target_dir", Kind::kString}}},                                                    // paste
      {{{"content_folders", Kind::kOptionalList}, {"debug_logging", Kind::kBool}}},         // settings
      {{{"enabled", Kind::kBool}}},                                                         // debug log
      {{{"path", Kind::kString}, {"clear", Kind::kBool}, {"index_content", Kind::kBool}}},  // scan
  };
  return all;
}

struct Values {
  std::vector<std::string> strings;
  std::vector<bool> bools;
  std::vector<std::vector<std::string>> lists;
  std::vector<bool> hasList;
  bool operator==(const Values&) const = default;
};

Values decode(const Shape& shape, velk::BodyReader& r) {
  Values v;
  for (const Field& f : shape.fields) {
    switch (f.kind) {
      case Kind::kString:
        r.GetString(f.key, v.strings.emplace_back());
        break;
      case Kind::kBool: {
        bool b = false;
        r.GetBool(f.key, b);
        v.bools.push_back(b);
        break;
      }
      case Kind::kList:
        r.GetStringList(f.key, v.lists.emplace_back());
        break;
      case Kind::kOptionalList: {
        bool has = false;
        r.GetOptionalStringList(f.key, v.lists.emplace_back(), has);
        v.hasList.push_back(has);
        break;
      }
    }
  }
  return v;
}

std::string encode(const Shape& shape, const Values& v) {
  velk::JsonWriter w;
  w.BeginObject();
  size_t s = 0, b = 0, l = 0, h = 0;
  for (const Field& f : shape.fields) {
    switch (f.kind) {
      case Kind::kString:
        w.Field(f.key, v.strings[s++]);
        break;
      case Kind::kBool:
        w.Field(f.key, static_cast<bool>(v.bools[b++]));
        break;
      case Kind::kList:
        w.Key(f.key).StringList(&v.lists[l++]);
        break;
      case Kind::kOptionalList: {
        const std::vector<std::string>& list = v.lists[l++];
        w.Key(f.key).StringList(v.hasList[h++] ? &list : nullptr);
        break;
      }
    }
  }
  w.EndObject();
  return w.Finish();
}

// Each byte is one piece (its low 3 bits) repeated 1 to 2^21 times (its high
// 5 bits), up to 512 KiB in all.
std::string expand(const uint8_t* data, size_t size) {
  static const char* const kPieces[] = {"[", "{\"paths\":", "{\"a\":[", "]", "}", "\"s\",", ",", "1"};
  // Far past any nesting a call stack could follow, yet small enough to keep
  // the run fast.
  constexpr size_t kMaxBody = 512 * 1024;
  std::string out;
  for (size_t i = 0; i < size; i++) {
    const unsigned op = data[i] & 7, n = data[i] >> 3;
    const size_t reps = n < 16 ? n + 1 : size_t{1} << (n - 10);
    const std::string_view piece = kPieces[op];
    for (size_t r = 0; r < reps && out.size() + piece.size() <= kMaxBody; r++) out.append(piece);
  }
  return out;
}

// Nesting depth of the first value; the pieces hold no brackets in strings.
size_t depthOf(std::string_view body) {
  if (body.empty() || (body[0] != '[' && body[0] != '{')) return 0;
  size_t depth = 0, deepest = 0;
  for (char c : body) {
    if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && --depth == 0) {
      break;
    }
  }
  return deepest;
}

void checkExpanded(const uint8_t* data, size_t size) {
  const std::string body = expand(data, size);
  const velk::BodyReader parsed(body);
  const size_t depth = depthOf(body);
  if (depth > velk::BodyReader::kMaxDepth) {
    CHECK(!parsed.status().ok());
  } else if (!body.empty() && body.size() <= 64 * 1024) {
    // Shallow enough: decoded as before, whatever shapes are mixed in it.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_discarded() && doc.is_object()) CHECK(parsed.status().ok());
  }
  for (const Shape& shape : shapes()) {
    velk::BodyReader r = parsed;
    decode(shape, r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An input that starts with a zero byte (never a body's first byte) is a
  // recipe; the rest are bodies as they are, so both stay fast.
  if (size > 0 && data[0] == 0) {
    checkExpanded(data + 1, size - 1);
    return 0;
  }
  const velk::BodyReader parsed(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.status().ok()) {
    // The refusal as a handler writes it: its message quotes the input.
    velk::JsonWriter w;
    w.Value(nlohmann::json{{"error", parsed.status().Message()}, {"success", false}});
    std::string reply = w.Finish();
    CHECK(velk::text::IsValidUTF8(reply) && !velk::jsonbytes::ParseOrdered(reply).is_discarded());
  }
  std::string marked;
  const bool byteEscapes =
      velk::jsonbytes::MarkByteEscapes(std::string_view(reinterpret_cast<const char*>(data), size), marked);
  for (const Shape& shape : shapes()) {
    velk::BodyReader r = parsed;  // each handler reads its own copy
    Values v = decode(shape, r);
    for (const std::string& s : v.strings) CHECK(byteEscapes || velk::text::IsValidUTF8(s));
    for (const auto& list : v.lists)
      for (const std::string& s : list) CHECK(byteEscapes || velk::text::IsValidUTF8(s));
    if (!r.status().ok()) continue;
    std::string again = encode(shape, v);
    velk::BodyReader r2(again);
    CHECK(r2.status().ok());
    CHECK(decode(shape, r2) == v);
  }

  // Settings as posted, then as saved and loaded on the next start.
  velk::BodyReader r = parsed;
  std::vector<std::string> folders;
  bool hasFolders = false, debug = false;
  r.GetOptionalStringList("content_folders", folders, hasFolders);
  r.GetBool("debug_logging", debug);
  if (r.status().ok()) {
    std::string file = velk::EncodeSettings(hasFolders ? &folders : nullptr, debug);
    std::string fileMarked;  // as the loader reads it
    CHECK(nlohmann::json::accept(velk::jsonbytes::MarkByteEscapes(file, fileMarked) ? fileMarked : file));
    velk::BodyReader loaded(file);
    std::vector<std::string> folders2;
    bool hasFolders2 = false, debug2 = !debug;
    loaded.GetOptionalStringList("content_folders", folders2, hasFolders2);
    loaded.GetBool("debug_logging", debug2);
    CHECK(loaded.status().ok() && hasFolders2 == hasFolders && folders2 == folders && debug2 == debug);
  }
  return 0;
}
