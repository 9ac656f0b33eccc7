// The file-system primitives of a walk: folders opened relative to their
// parent's descriptor (so a deep walk never re-resolves full paths), whole
// listings read in one go, and per-entry metadata that does not follow links.
// Each Folder owns one open descriptor; everything else is stateless. Safe to
// use from several threads as long as a Folder is used by one at a time,
// except that once listed, OpenChild and StatChild may run on several
// threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace velk::fswalk {

struct Info {
  bool isDir = false;
  bool isLink = false;
  int64_t size = 0;     // bytes, as the file system reports it
  int64_t mtime = 0;    // whole seconds since 1970-01-01 UTC
  int64_t mtimeNs = 0;  // the nanoseconds of the modification time, where known
  int64_t btime = 0;    // birth time in whole seconds; 0 where the file system keeps none
  uint64_t dev = 0;     // id of the file system holding the entry
};

// What a listing says about an entry; kUnknown when the file system does
// not tell (the entry must then be examined with StatChild).
enum class EntryKind : uint8_t { kUnknown, kDir, kLink, kOther };

// One folder's entries, "." and ".." left out, names kept in one buffer.
class Listing {
 public:
  size_t size() const { return items_.size(); }
  std::string_view Name(size_t i) const { return {names_.data() + items_[i].off, items_[i].len}; }
  // The same name, NUL-terminated, for the system calls.
  const char* CName(size_t i) const { return names_.data() + items_[i].off; }
  EntryKind Kind(size_t i) const { return items_[i].kind; }
  void Add(std::string_view name, EntryKind kind);
  // Ascending byte order of the names.
  void SortByName();
  void Clear() {
    names_.clear();
    items_.clear();
  }

 private:
  struct Item {
    uint32_t off;
    uint32_t len;
    EntryKind kind;
  };
  std::string names_;
  std::vector<Item> items_;
};

// A failure of the file system: its text, and whether it was a refusal of
// access (which makes a walk skip the folder's contents).
struct Error {
  bool failed = false;
  bool accessDenied = false;
  std::string message;
};

class Folder {
 public:
#ifdef _WIN32
  Folder();
#else
  Folder() = default;
#endif
  ~Folder();
#ifdef _WIN32
  Folder(Folder&& o) noexcept;
#else
  Folder(Folder&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
#endif
  Folder& operator=(Folder&& o) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Opens the folder at `path`.
  static Folder Open(const std::string& path, Error* err);
  // Opens the sub-folder `name` of this folder; a link is refused.
  Folder OpenChild(const char* name, Error* err) const;
#ifdef _WIN32
  bool ok() const;
#else
  bool ok() const { return fd_ >= 0; }
#endif
  // Appends every entry to `out`. A failure part-way keeps what was read
  // before it and is returned.
  Error ReadAll(Listing& out) const;
  // Metadata of the entry `name` itself: a link is described, not followed.
  bool StatChild(const char* name, Info& out) const;

 private:
#ifdef _WIN32
  // Windows lists a folder by its path; what the listing told of each entry
  // is kept for StatChild (walk_win.cpp).
  struct WinState;
  explicit Folder(std::unique_ptr<WinState> state);
  std::unique_ptr<WinState> win_;
#else
  explicit Folder(int fd) : fd_(fd) {}
  int fd_ = -1;
#endif
};

// Metadata of `path`, following links or not. The error reads like
// "stat /x: no such file or directory".
Status StatPath(const std::string& path, bool followLinks, Info& out);

}  // namespace velk::fswalk
