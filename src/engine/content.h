// Text content: which files count as text, reading a file's text as valid
// UTF-8, snippets, and ContentManager, the content cache (path -> full text
// of small text files).
//
// ContentManager owns its map; its reader/writer lock `mu_` guards the map
// and the search view built from it. It is never called while the index's
// lock is held. Thread-safe.
//
// Case-insensitive search without lower-casing per query: most texts
// lower-case to themselves apart from ASCII letters (all ASCII text, and any
// text whose other characters are already lower-case). Such a text is stored
// once and searched with ASCII letters folded on the fly; only a text with
// other upper-case characters (or bytes that are not UTF-8) also keeps its
// lower-cased copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/record.h"
#include "platform/status.h"
#include "platform/thread_annotations.h"

namespace velk {

// Largest file whose text is read, in bytes.
constexpr int64_t kMaxTextFileBytes = 2097152;

// Whether a record's extension (with or without a leading dot, any case)
// marks a text file; an empty extension counts as text.
bool IsTextFile(std::string_view ext);
// A record that content indexing may read: a file of 1 byte to 2 MiB whose
// extension marks text.
bool IsTextFileCandidate(const FileRecord& rec);

struct TextContent {
  std::string text;
  bool ok = false;  // true: `text` holds the file's text
  Status err;       // the file system's error, when there was one
};
// Reads a file's text: ok false without error when the file is not text or
// not eligible (size, extension, zero bytes); ok false with the error when
// the file system failed. Runs of bytes that are not UTF-8 become one space.
TextContent ReadTextContent(const std::string& path);

// The excerpt of `text` around the match at byte `pos` of `len` bytes: up to
// 60 bytes either side, lines trimmed and joined by spaces, "..." where the
// text goes on, at most 160 bytes plus "...". Empty when pos is outside text.
std::string ExtractSnippet(std::string_view text, int64_t pos, int64_t len);

// One cached text. Immutable; shared by the cache and the searches using it.
struct CachedText {
  std::string path;
  std::string text;
  // The lower-cased text when it differs from `text` by more than ASCII
  // letters; empty otherwise (then search folds ASCII letters on the fly).
  std::string lower;
  bool keepsLower = false;
  uint64_t pathHash = 0;  // FileRecord::PathHash(path)
};

// Whether every token occurs in the lower-cased text, and the snippet around
// the earliest occurrence (the earlier token wins a tie). Tokens are
// lower-cased; no wildcard meaning.
std::pair<bool, std::string> SearchText(const CachedText& t, const std::vector<std::string>& tokens);

// An immutable picture of the cache, taken once per content query so that
// each record costs a hash probe instead of a locked map lookup by a built
// path string.
class ContentView {
 public:
  explicit ContentView(std::vector<std::shared_ptr<const CachedText>> texts);
  // The cached text stored under exactly rec's path, or null.
  const CachedText* Find(const FileRecord& rec) const;
  // Whether any text is cached for a path directly inside `dir` (null: for
  // a path without a folder part). Lets a search skip whole folders.
  bool HasFolder(const DirNode* dir) const;
  size_t Size() const { return texts_.size(); }

 private:
  // HasFolder for the folder whose DirNode::Hash is `hash`.
  bool HasFolderHash(uint64_t hash) const;
  std::vector<std::shared_ptr<const CachedText>> texts_;
  std::vector<uint32_t> slots_;     // open addressing on pathHash: index+1, 0 empty
  std::vector<uint64_t> dirSlots_;  // open addressing set of folder hashes, 0 empty
  bool hasRootless_ = false;
};

class ContentManager {
 public:
  ContentManager();
  bool HasCached(std::string_view path) const EXCLUDES(mu_);
  // Whether the cached text of `path` holds every token (tokens already
  // lower-cased), and an excerpt around the earliest occurrence.
  std::pair<bool, std::string> SearchCachedContent(std::string_view path,
                                                   const std::vector<std::string>& tokens) const
      EXCLUDES(mu_);
  // Stores `text` for `path` while the cache holds fewer than its limit of
  // entries (a full cache takes nothing, not even a replacement); reports
  // whether it stored.
  bool StoreContent(const std::string& path, std::string text) EXCLUDES(mu_);
  // Forgets the cached text of exactly `path`; nothing if absent.
  void Remove(std::string_view path) EXCLUDES(mu_);
  // Stores `text` for `path`, replacing a text already cached for it (a
  // file that changed on disk); a new path only while there is room.
  bool ReplaceContent(const std::string& path, std::string text) EXCLUDES(mu_);
  // Forgets the cached text of every path for which `drop(path)` is true.
  void RemoveIf(const std::function<bool(std::string_view)>& drop) EXCLUDES(mu_);
  // Moves cached texts along with their files: each path for which
  // `moveTo(path, out)` returns true is stored under `out` instead.
  void Rekey(const std::function<bool(std::string_view, std::string&)>& moveTo) EXCLUDES(mu_);
  // Forgets every cached text.
  void Clear() EXCLUDES(mu_);
  size_t Count() const EXCLUDES(mu_);
  // The cache as it is now, for one search; rebuilt after a change.
  std::shared_ptr<const ContentView> View() const EXCLUDES(mu_);

  static constexpr size_t kMaxFiles = 10000;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::shared_ptr<const CachedText>, StringHash, std::equal_to<>>;

  mutable SharedMutex mu_;
  Map contentCache_ GUARDED_BY(mu_);
  mutable std::shared_ptr<const ContentView> view_ GUARDED_BY(mu_);  // null when stale
  size_t maxFiles_ = kMaxFiles;
};

std::shared_ptr<ContentManager> NewContentManager();

}  // namespace velk
