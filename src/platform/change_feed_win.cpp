// Windows change feed: ReadDirectoryChangesW on the root with the subtree
// flag. One directory handle covers everything beneath the root, needs no
// administrator rights and costs no per-folder watches.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "platform/change_feed.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/win32.h"

namespace velk::changefeed {

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                          FILE_NOTIFY_CHANGE_CREATION;
// The system keeps changes between two reads in a buffer as large as the
// first read's; a storm that fills it is lost and reported as one rescan.
// Shares refuse reads above 64 KiB.
constexpr DWORD kLocalBuffer = 256 * 1024;
constexpr DWORD kShareBuffer = 64 * 1024;
// How often a feed whose root went away tries to open it again, and how
// often a quiet feed makes sure its root is still there.
constexpr ULONGLONG kReopenEveryMs = 1000;
constexpr ULONGLONG kCheckRootEveryMs = 1000;

struct FileId {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const FileId&) const = default;
};

bool idOf(HANDLE h, FileId& out) {
  BY_HANDLE_FILE_INFORMATION fi;
  if (!GetFileInformationByHandle(h, &fi)) return false;
  out = {fi.dwVolumeSerialNumber, fi.nFileIndexHigh, fi.nFileIndexLow};
  return true;
}

DWORD waitMs(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  if (timeout.count() >= static_cast<long long>(INFINITE)) return INFINITE - 1;
  return static_cast<DWORD>(timeout.count());
}

class DirectoryChangesFeed final : public Feed {
 public:
  DirectoryChangesFeed() {
    closeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~DirectoryChangesFeed() override {
    closeHandle();
    if (ov_.hEvent) CloseHandle(ov_.hEvent);
    if (closeEvent_) CloseHandle(closeEvent_);
  }

  const char* Name() const override { return "ReadDirectoryChangesW"; }
  bool PerFolder() const override { return false; }
  bool AddFolder(const std::string&) override { return true; }
  void RemoveFolder(const std::string&) override {}
  int64_t FoldersWatched() const override { return watched_.load(); }

  Status Start(const std::string& root) override {
    if (!closeEvent_ || !ov_.hEvent) return win32::Error(GetLastError(), "CreateEvent");
    if (dir_ != INVALID_HANDLE_VALUE) return Status::Error("change feed already started");
    root_ = root;
    rootWide_ = win32::LongPath(root);
    started_ = true;
    return open();
  }

  bool Read(std::vector<Event>& out, std::chrono::milliseconds timeout) override {
    if (closed_.load()) return false;
    if (!pending_) {
      // Not started, or the root went away: wait, then look for it again.
      WaitForSingleObject(closeEvent_, waitMs(timeout));
      if (closed_.load()) return false;
      if (started_ && GetTickCount64() - lastOpenTry_ >= kReopenEveryMs && open().ok())
        out.push_back({"", "", Kind::kRescan});
      return true;
    }
    HANDLE handles[2] = {closeEvent_, ov_.hEvent};
    DWORD w = WaitForMultipleObjects(2, handles, FALSE, waitMs(timeout));
    if (closed_.load()) return false;
    if (w == WAIT_OBJECT_0 + 1) collect(out);
    // A root moved or removed does not always end the read: it is looked at
    // now and then, busy or quiet.
    if (pending_ && rootGone()) lose(out);
    return true;
  }

  void Close() override {
    closed_.store(true);
    if (closeEvent_) SetEvent(closeEvent_);
  }

 private:
  // Takes the finished read's changes and starts the next read.
  void collect(std::vector<Event>& out) {
    DWORD bytes = 0;
    BOOL ok = GetOverlappedResult(dir_, &ov_, &bytes, FALSE);
    DWORD code = ok ? 0 : GetLastError();
    pending_ = false;
    if (ok && bytes > 0) {
      // Reading goes on into the other buffer while this one is decoded.
      const int done = current_;
      current_ ^= 1;
      DWORD armed = arm();
      decode(buffers_[done].data(), bytes, out);
      if (armed != 0) lose(out);
      return;
    }
    // No bytes: the system's buffer overflowed and its changes are gone.
    if ((ok || code == ERROR_NOTIFY_ENUM_DIR) && arm() == 0) {
      out.push_back({"", "", Kind::kRescan});
      return;
    }
    // The root itself went away or became unreadable.
    lose(out);
  }

  // Opens the root and starts the first read.
  Status open() {
    lastOpenTry_ = GetTickCount64();
    dir_ = CreateFileW(rootWide_.c_str(), FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (dir_ == INVALID_HANDLE_VALUE) return win32::Error(GetLastError(), "open " + root_);
    bufferBytes_ = kLocalBuffer;
    DWORD code = arm();
    if (code == ERROR_INVALID_PARAMETER) {
      bufferBytes_ = kShareBuffer;
      code = arm();
    }
    if (code != 0) {
      closeHandle();
      return win32::Error(code, "ReadDirectoryChangesW " + root_);
    }
    rootIdKnown_ = idOf(dir_, rootId_);
    lastRootCheck_ = GetTickCount64();
    watched_.store(1);
    return Status();
  }

  // Starts a read into the current buffer; 0 or the system's error code.
  DWORD arm() {
    std::vector<DWORD>& buf = buffers_[current_];
    buf.resize(bufferBytes_ / sizeof(DWORD));  // DWORD-aligned, as the call requires
    ResetEvent(ov_.hEvent);
    if (!ReadDirectoryChangesW(dir_, buf.data(), bufferBytes_, TRUE, kFilter, nullptr, &ov_, nullptr))
      return GetLastError();
    pending_ = true;
    return 0;
  }

  // Whether the root was moved, removed or replaced without the read
  // ending, as some file systems let happen; at most once a second.
  bool rootGone() {
    const ULONGLONG now = GetTickCount64();
    if (!rootIdKnown_ || now - lastRootCheck_ < kCheckRootEveryMs) return false;
    lastRootCheck_ = now;
    HANDLE h = CreateFileW(rootWide_.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // Only a plain absence counts: a passing refusal must not cost a rescan.
      DWORD code = GetLastError();
      return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    }
    FileId id;
    bool same = !idOf(h, id) || id == rootId_;
    CloseHandle(h);
    return !same;
  }

  // The watch ended: what happens until the root is open again is unknown.
  void lose(std::vector<Event>& out) {
    closeHandle();
    lastOpenTry_ = GetTickCount64();
    out.push_back({"", "", Kind::kRescan});
  }

  void closeHandle() {
    if (dir_ == INVALID_HANDLE_VALUE) return;
    if (pending_) {
      // The system writes into the buffer until the read is really over.
      DWORD bytes = 0;
      CancelIoEx(dir_, &ov_);
      GetOverlappedResult(dir_, &ov_, &bytes, TRUE);
      pending_ = false;
    }
    CloseHandle(dir_);
    dir_ = INVALID_HANDLE_VALUE;
    watched_.store(0);
  }

  void decode(const DWORD* buf, DWORD bytes, std::vector<Event>& out) {
    const char* p = reinterpret_cast<const char*>(buf);
    const char* end = p + bytes;
    constexpr size_t kHead = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    while (static_cast<size_t>(end - p) >= kHead) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(p);
      if (info->FileNameLength <= static_cast<size_t>(end - p) - kHead)
        translate(info->Action, std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)),
                  out);
      if (info->NextEntryOffset == 0 || info->NextEntryOffset > static_cast<size_t>(end - p)) break;
      p += info->NextEntryOffset;
    }
  }

  void translate(DWORD action, std::wstring_view rel, std::vector<Event>& out) {
    Kind kind;
    // A rename comes as its old name, then at once its new one: the two
    // share a number, so the engine can carry what it knows to the new place.
    uint32_t move = 0;
    switch (action) {
      case FILE_ACTION_ADDED:
        kind = Kind::kAdded;
        break;
      case FILE_ACTION_RENAMED_NEW_NAME:
        kind = Kind::kAdded;
        move = renaming_;
        renaming_ = 0;
        break;
      case FILE_ACTION_REMOVED:
        kind = Kind::kRemoved;
        break;
      case FILE_ACTION_RENAMED_OLD_NAME:
        kind = Kind::kRemoved;
        if (++lastMove_ == 0) ++lastMove_;
        move = renaming_ = lastMove_;
        break;
      case FILE_ACTION_MODIFIED:
        kind = Kind::kModified;
        break;
      default:
        return;
    }
    // The relative path, one element at a time. A notification may spell an
    // entry by its short name: the entry's own name is looked up.
    std::vector<std::string> parts;
    for (size_t i = 0; i <= rel.size();) {
      size_t sep = std::min(rel.find(L'\\', i), rel.size());
      std::wstring_view part = rel.substr(i, sep - i);
      i = sep + 1;
      if (part.empty()) continue;
      if (win32::LooksLikeShortName(part)) {
        std::wstring full = rootWide_;
        if (!full.empty() && full.back() != L'\\') full.push_back(L'\\');
        full.append(rel.substr(0, sep));
        WIN32_FIND_DATAW d;
        HANDLE h = FindFirstFileExW(full.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
        if (h == INVALID_HANDLE_VALUE) {
          // Gone, and known only by a made-up name: its folder is listed again.
          out.push_back({parts.empty() ? "" : spell(parts, parts.size()), "", Kind::kRescan});
          return;
        }
        FindClose(h);
        parts.push_back(win32::Narrow(d.cFileName));
        continue;
      }
      parts.push_back(win32::Narrow(part));
    }
    if (parts.empty()) return;
    out.push_back({spell(parts, parts.size() - 1), std::move(parts.back()), kind, move});
  }

  // The root joined with the first `n` parts, spelled as the root is.
  std::string spell(const std::vector<std::string>& parts, size_t n) const {
    if (n == 0) return root_;
    std::string rel;
    for (size_t i = 0; i < n; i++) {
      if (i) rel.push_back(path::kSeparator);
      rel += parts[i];
    }
    return path::Join(root_, rel);
  }

  std::string root_;
  std::wstring rootWide_;
  bool started_ = false;
  HANDLE dir_ = INVALID_HANDLE_VALUE;
  HANDLE closeEvent_ = nullptr;  // set by Close, from any thread
  OVERLAPPED ov_{};
  std::vector<DWORD> buffers_[2];
  int current_ = 0;
  DWORD bufferBytes_ = kLocalBuffer;
  bool pending_ = false;   // a read is under way into buffers_[current_]
  uint32_t lastMove_ = 0;  // the number given to the last rename
  uint32_t renaming_ = 0;  // the rename whose new name comes next; 0 none
  ULONGLONG lastOpenTry_ = 0;
  FileId rootId_;
  bool rootIdKnown_ = false;
  ULONGLONG lastRootCheck_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> watched_{0};
};

}  // namespace

bool PlatformHasFeed() { return true; }

Result<std::unique_ptr<Feed>> Open(const Options& options) {
  if (options.backend == "inotify" || options.backend == "fanotify")
    return Status::Error(options.backend + " is not available on Windows");
  return std::unique_ptr<Feed>(new DirectoryChangesFeed());
}

}  // namespace velk::changefeed
