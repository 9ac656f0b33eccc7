// Text content: which files count as text, reading a file's text as valid
// UTF-8, snippets, and ContentManager, the content cache (path -> full text
// of small text files).
//
// ContentManager owns its map; its reader/writer lock guards the map. It is
// never called while the index's lock is held. Thread-safe.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace velk {

// Largest file whose text is read, in bytes.
constexpr int64_t kMaxTextFileBytes = 2097152;

// Whether a record's extension (with or without a leading dot, any case)
// marks a text file; an empty extension counts as text.
bool IsTextFile(std::string_view ext);
// Whether a lower-case extension is one ReadTextContent refuses unopened.
bool isKnownBinaryExt(std::string_view ext);
// Whether any of the bytes is 0.
bool isBinary(std::string_view bytes);

struct TextContent {
  std::string text;
  bool ok = false;  // true: `text` holds the file's text
  Status err;       // the file system's error, when there was one
};
// Reads a file's text: ok false without error when the file is not text or
// not eligible (size, extension, zero bytes); ok false with the error when
// the file system failed.
TextContent ReadTextContent(const std::string& path);

// The excerpt of `text` around the match at byte `pos` of `len` bytes.
std::string ExtractSnippet(std::string_view text, size_t pos, size_t len);

class ContentManager {
 public:
  ContentManager();
  bool HasCached(std::string_view path) const;
  // Whether the cached text of `path` holds every token (tokens already
  // lower-cased), and an excerpt around the earliest occurrence.
  std::pair<bool, std::string> SearchCachedContent(std::string_view path,
                                                   const std::vector<std::string>& tokens) const;
  // Stores `text` for `path` unless the cache is full; reports whether it did.
  bool StoreContent(const std::string& path, std::string text);
  // Forgets the cached text of exactly `path`; nothing if absent.
  void Remove(std::string_view path);
  // Forgets every cached text.
  void Clear();
  size_t Count() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> contentCache_;  // guarded by mu_
  size_t maxFiles_ = 10000;
};

std::shared_ptr<ContentManager> NewContentManager();

}  // namespace velk
