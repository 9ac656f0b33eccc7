/*
 * Decides whether a file holds text (by extension, size and a NUL sniff of its head), reads it
 * with bad UTF-8 runs turned into spaces, and keeps such texts in a path-keyed cache under a
 * reader-writer lock. Each cached text keeps a lower-cased copy only when lower-casing changes
 * more than ASCII letters, and SearchText picks a plain find on that copy or an ASCII-folding find
 * on the text. Each change to the cache drops the ContentView, which View rebuilds on next use as
 * two open-addressed tables: texts by path hash, and folder-text hashes.
 */
#include "engine/content.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "engine/content_internal.h"
#include "engine/text_find.h"
#include "platform/unicode.h"

namespace velk {
namespace {

// Only this many leading bytes are checked for a NUL before the whole file is read.
constexpr size_t kSniffBytes = 1024;
// Bytes of text kept on each side of a match in a snippet.
constexpr int64_t kSnippetContext = 60;
// Cap on a snippet's length, after which one more "..." is added, so a snippet can reach
// kSnippetMax + 3 bytes.
constexpr size_t kSnippetMax = 160;
// A longer line ends snippet splitting (only a match longer than about this
// can produce one).
constexpr size_t kMaxSnippetLine = 64 * 1024;

bool inList(std::string_view ext, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// The list holds lower-case extensions without the dot; IsTextFile lower-cases and strips the dot
// first.
bool isTextExt(std::string_view ext) {
  return inList(ext, {"txt",  "log",        "md",  "markdown",   "json", "xml",  "yaml", "yml", "toml",
                      "csv",  "tsv",        "sql", "go",         "py",   "java", "c",    "cpp", "h",
                      "hpp",  "cs",         "js",  "ts",         "jsx",  "tsx",  "html", "htm", "css",
                      "scss", "less",       "sh",  "bash",       "ps1",  "bat",  "cmd",  "ini", "conf",
                      "cfg",  "properties", "env", "dockerfile", "rst",  "tex",  "rtf",  "reg", "vbs"});
}

// Messages take the form "<op> <path>: <message of ec>".
Status fsError(const char* op, const std::string& path, std::error_code ec) {
  return Status::Error(std::string(op) + " " + path + ": " + ec.message());
}
// Reads errno when called, so it must come straight after the failing C library call.
Status errnoError(const char* op, const std::string& path) {
  return fsError(op, path, std::error_code(errno, std::generic_category()));
}

// Deleter that lets unique_ptr close the file on every return path of ReadTextContent.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Replaces each maximal run of bytes that are not valid UTF-8 by one space.
void repairUTF8(std::string& s) {
  // Valid input is left as it is, with no copy.
  if (text::IsValidUTF8(s)) return;
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s, i);
    // A bad byte decodes as the replacement code point with width 1; a real U+FFFD in the text is
    // three bytes wide and is kept. Example: "a\xff\xfeb" becomes "a b".
    bool bad = r.cp == text::kReplacement && r.width == 1;
    if (bad) {
      // Only the first byte of a bad run writes the space.
      if (!inBad) out.push_back(' ');
    } else {
      out.append(s, i, r.width);
    }
    inBad = bad;
    i += r.width;
  }
  s.swap(out);
}

// Whether lower-casing `s` changes more than its ASCII letters.
bool needsFullLower(std::string_view s) {
  // Pure ASCII text is searched with ASCII folding, so no lower-cased copy is needed.
  if (textfind::IsAscii(s)) return false;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    text::Rune r = text::DecodeRune(s, i);
    // An invalid byte also makes the text keep a lower-cased copy.
    if (r.cp == text::kReplacement && r.width == 1) return true;
    if (text::ToLowerRune(r.cp) != r.cp) return true;
    i += r.width;
  }
  return false;
}

// pathHash comes from FileRecord::PathHash so that ContentView::Find can compare it with a
// record's Hash().
std::shared_ptr<const CachedText> makeCached(const std::string& path, std::string text) {
  auto t = std::make_shared<CachedText>();
  t->path = path;
  // The analysis reads text before it is moved into the entry.
  t->keepsLower = needsFullLower(text);
  if (t->keepsLower) t->lower = text::ToLower(text);
  t->text = std::move(text);
  t->pathHash = FileRecord::PathHash(path);
  return t;
}

uint64_t mix(uint64_t h) {
  // Spreads std::hash values (identity-like for some inputs) over the table.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

bool IsTextFile(std::string_view ext) {
  // Accepts "txt" as well as ".txt"; a name with no extension counts as text.
  if (!ext.empty() && ext[0] == '.') ext.remove_prefix(1);
  if (ext.empty()) return true;
  return isTextExt(text::ToLower(ext));
}

bool IsTextFileCandidate(const FileRecord& rec) {
  // Empty files and files over kMaxTextFileBytes are left out, the same bounds ReadTextContent
  // applies.
  return !rec.IsDir() && rec.Size() >= 1 && rec.Size() <= kMaxTextFileBytes && IsTextFile(rec.Ext());
}

namespace content_internal {

bool isKnownBinaryExt(std::string_view ext) {
  return inList(
      ext, {"o",   "7z",  "db",   "gz",   "so",   "xz",   "aac",  "avi",   "bin",   "bmp",    "bz2",    "dll",
            "dmg", "exe", "flv",  "gif",  "ico",  "img",  "iso",  "jpg",   "m4a",   "mkv",    "mov",    "mp3",
            "mp4", "msi", "obj",  "ogg",  "pdb",  "pkg",  "png",  "pyc",   "rar",   "sys",    "tar",    "wav",
            "wmv", "zip", "flac", "jpeg", "tiff", "webm", "webp", "class", "dylib", "sqlite", "sqlite3"});
}

// Only the sniffed head is passed here by ReadTextContent, so a NUL later in the file is not seen.
bool isBinary(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos; }

}  // namespace content_internal

using content_internal::isBinary;
using content_internal::isKnownBinaryExt;

// ok stays false with no err for a folder, an empty, oversized or known-binary file, or one whose
// head holds a NUL; err is set only when stat, open, read or seek fails.
TextContent ReadTextContent(const std::string& path) {
  TextContent out;
  // The char8_t cast makes the path be read as UTF-8 on every platform.
  const std::filesystem::path fsPath(reinterpret_cast<const char8_t*>(path.c_str()));
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(fsPath, ec);
  if (ec) {
    out.err = fsError("stat", path, ec);
    return out;
  }
  if (std::filesystem::is_directory(st)) return out;
  uintmax_t size = std::filesystem::file_size(fsPath, ec);
  if (ec) size = 0;  // not a regular file: nothing to read
  if (size == 0 || size > static_cast<uintmax_t>(kMaxTextFileBytes)) return out;

  // The extension of the path itself, checked before the file is opened.
  size_t lastSep = path.find_last_of("/\\");
  // Only a dot after the last separator counts: "/a.b/c" has no extension, ext stays empty and is
  // not a known binary one.
  size_t dot = path.rfind('.');
  std::string ext;
  if (dot != std::string::npos && (lastSep == std::string::npos || dot > lastSep))
    ext = text::ToLower(std::string_view(path).substr(dot + 1));
  if (isKnownBinaryExt(ext)) return out;

#ifdef _WIN32
  // The wide path from fsPath lets non-ASCII names open on Windows.
  std::unique_ptr<std::FILE, FileCloser> f(_wfopen(fsPath.c_str(), L"rb"));
#else
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
#endif
  if (!f) {
    out.err = errnoError("open", path);
    return out;
  }
  char head[kSniffBytes];
  size_t n = std::fread(head, 1, sizeof head, f.get());
  // A short read at the end of a small file is fine; only a stream error fails.
  if (n < sizeof head && std::ferror(f.get())) {
    out.err = errnoError("read", path);
    return out;
  }
  if (isBinary(std::string_view(head, n))) return out;
  // Rewinds so the full read starts again at the first byte.
  if (std::fseek(f.get(), 0, SEEK_SET) != 0) {
    out.err = errnoError("seek", path);
    return out;
  }
  // Sized by the metadata, but the file may have changed since: read until
  // its end or the limit, whichever comes first.
  std::string data(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < static_cast<size_t>(kMaxTextFileBytes)) {
    // The buffer doubles whenever it fills, capped at the limit: a file listed as 1000 bytes that
    // grew is read into 2000, then 4000 bytes, and so on.
    if (got == data.size()) data.resize(std::min<size_t>(data.size() * 2, kMaxTextFileBytes));
    size_t r = std::fread(data.data() + got, 1, data.size() - got, f.get());
    got += r;
    // Zero means end of file or an error; the error is checked after the loop.
    if (r == 0) break;
  }
  if (std::ferror(f.get())) {
    out.err = errnoError("read", path);
    return out;
  }
  // Trims to what was read, in case the file shrank since its size was taken.
  data.resize(got);
  repairUTF8(data);
  out.text = std::move(data);
  out.ok = true;
  return out;
}

// Example: pos 100, len 5 in a 500-byte text gives the window [40, 165), with "..." before and
// after. A pos outside the text gives "".
std::string ExtractSnippet(std::string_view text, int64_t pos, int64_t len) {
  const auto n = static_cast<int64_t>(text.size());
  if (pos < 0 || pos >= n) return "";
  int64_t start = std::max<int64_t>(0, pos - kSnippetContext);
  // A negative len counts as 0.
  int64_t end = std::min<int64_t>(n, pos + std::max<int64_t>(len, 0) + kSnippetContext);
  std::string_view window = text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));

  std::string out;
  if (start > 0) out += "...";
  bool first = true;
  while (!window.empty()) {
    size_t nl = window.find('\n');
    std::string_view line = window.substr(0, nl);
    // A line (with a carriage return before its line feed) this long ends
    // the splitting, as a bounded line reader would.
    if (line.size() >= kMaxSnippetLine) break;
    window.remove_prefix(nl == std::string_view::npos ? window.size() : nl + 1);
    // Drops the carriage return of a CRLF line end.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::TrimSpace(line);
    // Blank lines are dropped and the rest joined by single spaces.
    if (line.empty()) continue;
    if (!first) out.push_back(' ');
    out.append(line);
    first = false;
  }
  if (end < n) out += "...";
  if (out.size() > kSnippetMax) {
    out.resize(kSnippetMax);
    out += "...";
  }
  return out;
}

std::pair<bool, std::string> SearchText(const CachedText& t, const std::vector<std::string>& tokens) {
  if (tokens.empty() || t.text.empty()) return {false, ""};
  // Longer tokens first: they are usually rarer, so a miss is found sooner.
  // The answer does not depend on the order.
  size_t order[16];
  // Up to 16 token indexes sort in the stack array; more use this vector.
  std::vector<size_t> bigOrder;
  size_t* idx = order;
  if (tokens.size() > 16) {
    bigOrder.resize(tokens.size());
    idx = bigOrder.data();
  }
  for (size_t i = 0; i < tokens.size(); i++) idx[i] = i;
  std::stable_sort(idx, idx + tokens.size(),
                   [&](size_t a, size_t b) { return tokens[a].size() > tokens[b].size(); });

  size_t bestPos = textfind::npos, bestIdx = 0;
  for (size_t k = 0; k < tokens.size(); k++) {
    const std::string& tok = tokens[idx[k]];
    size_t pos = t.keepsLower ? textfind::Find(t.lower, tok) : textfind::FindAsciiFold(t.text, tok);
    if (pos == textfind::npos) return {false, ""};
    // The snippet centres on the earliest match, ties going to the lower token index, so the
    // result does not depend on the sort.
    if (pos < bestPos || (pos == bestPos && idx[k] < bestIdx)) {
      bestPos = pos;
      bestIdx = idx[k];
    }
  }
  return {true, ExtractSnippet(t.text, static_cast<int64_t>(bestPos),
                               static_cast<int64_t>(tokens[bestIdx].size()))};
}

ContentView::ContentView(std::vector<std::shared_ptr<const CachedText>> texts) : texts_(std::move(texts)) {
  // cap is the smallest power of two at least 16 and at least twice the text count, so the table
  // is at most half full and every probe reaches an empty slot. Example: 20 texts give 40, so cap
  // is 64. Slots hold index + 1, leaving 0 for empty.
  size_t cap = 16;
  while (cap < texts_.size() * 2) cap <<= 1;
  slots_.assign(cap, 0);
  dirSlots_.assign(cap, 0);
  for (size_t i = 0; i < texts_.size(); i++) {
    const CachedText& t = *texts_[i];
    for (size_t s = mix(t.pathHash) & (cap - 1);; s = (s + 1) & (cap - 1)) {
      if (slots_[s] == 0) {
        slots_[s] = static_cast<uint32_t>(i + 1);
        break;
      }
    }
    PathSplit split = SplitRecordPath(t.path);
    // A path with no folder part sets hasRootless_, which HasFolder(nullptr) returns.
    if (!split.hasDir) {
      hasRootless_ = true;
      continue;
    }
    // The table holds hashes only, so HasFolderHash answers by hash equality; equal hashes are
    // stored once.
    uint64_t dh = DirNode::TextHash(split.dir) | 1;  // 0 marks an empty slot
    for (size_t s = mix(dh) & (cap - 1);; s = (s + 1) & (cap - 1)) {
      if (dirSlots_[s] == dh) break;
      if (dirSlots_[s] == 0) {
        dirSlots_[s] = dh;
        break;
      }
    }
  }
}

const CachedText* ContentView::Find(const FileRecord& rec) const {
  if (texts_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  const uint64_t h = rec.Hash();
  // Probes until an empty slot, checking the hash before the full path.
  for (size_t s = mix(h) & mask; slots_[s] != 0; s = (s + 1) & mask) {
    const CachedText& t = *texts_[slots_[s] - 1];
    if (t.pathHash == h && rec.PathEquals(t.path)) return &t;
  }
  return nullptr;
}

bool ContentView::HasFolder(const DirNode* dir) const {
  return dir ? HasFolderHash(dir->Hash()) : hasRootless_;
}

bool ContentView::HasFolderHash(uint64_t hash) const {
  if (texts_.empty()) return false;
  const size_t mask = dirSlots_.size() - 1;
  // The low bit is set exactly as when the table was filled.
  const uint64_t dh = hash | 1;
  for (size_t s = mix(dh) & mask; dirSlots_[s] != 0; s = (s + 1) & mask)
    if (dirSlots_[s] == dh) return true;
  return false;
}

ContentManager::ContentManager() { contentCache_.reserve(2000); }

bool ContentManager::HasCached(std::string_view path) const {
  ReaderLock lock(mu_);
  return contentCache_.find(path) != contentCache_.end();
}

std::pair<bool, std::string> ContentManager::SearchCachedContent(
    std::string_view path, const std::vector<std::string>& tokens) const {
  if (tokens.empty()) return {false, ""};
  std::shared_ptr<const CachedText> t;
  {
    ReaderLock lock(mu_);
    auto it = contentCache_.find(path);
    if (it == contentCache_.end()) return {false, ""};
    // The entry is copied out under the read lock and searched outside it, so a long search does
    // not hold writers back and the text stays alive if it is removed meanwhile.
    t = it->second;
  }
  return SearchText(*t, tokens);
}

bool ContentManager::StoreContent(const std::string& path, std::string text) {
  // The folding analysis runs before the lock is taken.
  std::shared_ptr<const CachedText> entry = makeCached(path, std::move(text));
  WriterLock lock(mu_);
  // At the limit even an existing path is not replaced here; ReplaceContent replaces it.
  if (contentCache_.size() >= maxFiles_) return false;
  contentCache_[path] = std::move(entry);
  view_.reset();
  return true;
}

void ContentManager::Remove(std::string_view path) {
  // Declared before the lock, so the entry is destroyed after the lock is released.
  std::shared_ptr<const CachedText> dropped;  // freed after the lock is released
  WriterLock lock(mu_);
  auto it = contentCache_.find(path);
  if (it == contentCache_.end()) return;
  dropped = std::move(it->second);
  contentCache_.erase(it);
  view_.reset();
}

bool ContentManager::ReplaceContent(const std::string& path, std::string text) {
  std::shared_ptr<const CachedText> entry = makeCached(path, std::move(text));
  std::shared_ptr<const CachedText> dropped;
  WriterLock lock(mu_);
  auto it = contentCache_.find(std::string_view(path));
  if (it != contentCache_.end()) {
    dropped = std::move(it->second);
    it->second = std::move(entry);
  } else {
    // Only a new path is refused at the limit; replacing an existing one never grows the map.
    if (contentCache_.size() >= maxFiles_) return false;
    contentCache_[path] = std::move(entry);
  }
  view_.reset();
  return true;
}

void ContentManager::RemoveIf(const std::function<bool(std::string_view)>& drop) {
  std::vector<std::shared_ptr<const CachedText>> dropped;  // freed after the lock
  WriterLock lock(mu_);
  for (auto it = contentCache_.begin(); it != contentCache_.end();) {
    if (drop(it->first)) {
      dropped.push_back(std::move(it->second));
      it = contentCache_.erase(it);
    } else {
      ++it;
    }
  }
  if (!dropped.empty()) view_.reset();
}

void ContentManager::Rekey(const std::function<bool(std::string_view, std::string&)>& moveTo) {
  std::vector<std::shared_ptr<const CachedText>> moved;
  WriterLock lock(mu_);
  std::string to;
  for (auto it = contentCache_.begin(); it != contentCache_.end();) {
    to.clear();
    if (moveTo(it->first, to)) {
      // The entry is rebuilt so its path and pathHash match the new key; moved entries go back in
      // after the loop, so insertions do not disturb the iteration, and a new key that already
      // exists is overwritten.
      moved.push_back(makeCached(to, it->second->text));
      it = contentCache_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& t : moved) contentCache_[t->path] = std::move(t);
  if (!moved.empty()) view_.reset();
}

void ContentManager::Clear() {
  // The old map and view are destroyed after the lock's block ends.
  Map dropped;
  std::shared_ptr<const ContentView> oldView;
  {
    WriterLock lock(mu_);
    dropped.swap(contentCache_);
    contentCache_.reserve(2000);
    oldView.swap(view_);
  }
}

size_t ContentManager::Count() const {
  ReaderLock lock(mu_);
  return contentCache_.size();
}

// Returns the built view under the read lock; otherwise takes the write lock and checks again,
// since another thread may have built it between the two locks.
std::shared_ptr<const ContentView> ContentManager::View() const {
  {
    ReaderLock lock(mu_);
    if (view_) return view_;
  }
  WriterLock lock(mu_);
  if (!view_) {
    std::vector<std::shared_ptr<const CachedText>> texts;
    texts.reserve(contentCache_.size());
    // The view lists texts in the map's iteration order.
    for (const auto& [path, t] : contentCache_) texts.push_back(t);
    view_ = std::make_shared<const ContentView>(std::move(texts));
  }
  return view_;
}

std::shared_ptr<ContentManager> NewContentManager() { return std::make_shared<ContentManager>(); }

}  // namespace velk
