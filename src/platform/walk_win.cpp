#include <windows.h>

#include <unordered_map>

#include "platform/walk.h"
#include "platform/win32.h"

namespace velk::fswalk {

// The folder's path with a trailing backslash, in the form the wide
// functions take, and what its last listing told of each entry.
struct Folder::WinState {
  std::wstring dir;
  mutable std::unordered_map<std::string, Info> listed;
};

namespace {

Error makeError(const char* op, const std::string& what, DWORD code) {
  Error err;
  err.failed = true;
  err.accessDenied = code == ERROR_ACCESS_DENIED;
  err.message = std::string(op) + " " + what + ": " + win32::ErrorText(code);
  return err;
}

// Symbolic links, junctions and volume mount points name another place;
// other reparse points (cloud placeholders, deduplicated files) are ordinary
// files and folders.
bool isLink(DWORD attributes, DWORD reparseTag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparseTag);
}

void fill(DWORD attributes, DWORD reparseTag, DWORD sizeHigh, DWORD sizeLow, FILETIME mtime, Info& out) {
  out.isLink = isLink(attributes, reparseTag);
  out.isDir = (attributes & FILE_ATTRIBUTE_DIRECTORY) && !out.isLink;
  out.size = static_cast<int64_t>((static_cast<uint64_t>(sizeHigh) << 32) | sizeLow);
  out.mtime = win32::UnixSeconds(mtime.dwLowDateTime, mtime.dwHighDateTime);
  // The fraction of the second, so that the folder check sees a change made
  // within the second of its last look (1601 and 1970 are whole seconds apart).
  const uint64_t ticks = (static_cast<uint64_t>(mtime.dwHighDateTime) << 32) | mtime.dwLowDateTime;
  out.mtimeNs = static_cast<int64_t>(ticks % 10000000) * 100;
  out.dev = 0;  // links and mount points are never entered: one volume per walk
}

std::wstring withSlash(std::wstring dir) {
  if (dir.empty() || dir.back() != L'\\') dir.push_back(L'\\');
  return dir;
}

// The link's own metadata, with its reparse tag (which only a listing tells).
bool statNoFollow(const std::wstring& path, Info& out, DWORD* err) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a)) {
    *err = GetLastError();
    return false;
  }
  DWORD tag = 0;
  if (a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileExW(path.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
    if (h != INVALID_HANDLE_VALUE) {
      tag = d.dwReserved0;
      FindClose(h);
    } else {
      tag = IO_REPARSE_TAG_SYMLINK;  // cannot tell: safer not to enter it
    }
  }
  fill(a.dwFileAttributes, tag, a.nFileSizeHigh, a.nFileSizeLow, a.ftLastWriteTime, out);
  return true;
}

}  // namespace

Folder::Folder() = default;
Folder::Folder(std::unique_ptr<WinState> state) : win_(std::move(state)) {}
Folder::Folder(Folder&& o) noexcept : win_(std::move(o.win_)) {}
Folder::~Folder() = default;
Folder& Folder::operator=(Folder&& o) noexcept {
  win_ = std::move(o.win_);
  return *this;
}
bool Folder::ok() const { return win_ != nullptr; }

Folder Folder::Open(const std::string& path, Error* err) {
  // The system would read the path only up to a NUL, and so open another folder.
  if (path.find('\0') != std::string::npos) {
    *err = makeError("open", path, ERROR_INVALID_NAME);
    return Folder();
  }
  std::wstring w = win32::LongPath(path);
  DWORD attributes = GetFileAttributesW(w.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *err = makeError("open", path, GetLastError());
    return Folder();
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *err = makeError("open", path, ERROR_DIRECTORY);
    return Folder();
  }
  *err = Error();
  auto state = std::make_unique<WinState>();
  state->dir = withSlash(std::move(w));
  return Folder(std::move(state));
}

Folder Folder::OpenChild(const char* name, Error* err) const {
  auto it = win_->listed.find(name);
  Info info;
  DWORD code = 0;
  std::wstring path = win_->dir + win32::Widen(name);
  if (it != win_->listed.end()) {
    info = it->second;
  } else if (!statNoFollow(path, info, &code)) {
    *err = makeError("open", name, code);
    return Folder();
  }
  if (info.isLink || !info.isDir) {
    *err = makeError("open", name, info.isLink ? ERROR_CANT_ACCESS_FILE : ERROR_DIRECTORY);
    return Folder();
  }
  *err = Error();
  auto state = std::make_unique<WinState>();
  state->dir = withSlash(std::move(path));
  return Folder(std::move(state));
}

Error Folder::ReadAll(Listing& out) const {
  win_->listed.clear();
  WIN32_FIND_DATAW d;
  std::wstring pattern = win_->dir + L"*";
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) return Error();  // an empty drive root
    return makeError("readdirent", "", code);
  }
  Error result;
  do {
    const wchar_t* n = d.cFileName;
    if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'))) continue;
    std::string name = win32::Narrow(n);
    Info info;
    fill(d.dwFileAttributes, d.dwReserved0, d.nFileSizeHigh, d.nFileSizeLow, d.ftLastWriteTime, info);
    out.Add(name, info.isLink ? EntryKind::kLink : info.isDir ? EntryKind::kDir : EntryKind::kOther);
    win_->listed.emplace(std::move(name), info);
  } while (FindNextFileW(h, &d));
  DWORD code = GetLastError();
  if (code != ERROR_NO_MORE_FILES) result = makeError("readdirent", "", code);
  FindClose(h);
  return result;
}

bool Folder::StatChild(const char* name, Info& out) const {
  auto it = win_->listed.find(name);
  if (it != win_->listed.end()) {
    out = it->second;
    return true;
  }
  DWORD code = 0;
  return statNoFollow(win_->dir + win32::Widen(name), out, &code);
}

Status StatPath(const std::string& path, bool followLinks, Info& out) {
  std::wstring w = win32::LongPath(path);
  const char* op = followLinks ? "stat " : "lstat ";
  // A NUL would end the path early: the system would look at another entry.
  if (path.find('\0') != std::string::npos) return win32::Error(ERROR_INVALID_NAME, op + path);
  if (!followLinks) {
    DWORD code = 0;
    if (!statNoFollow(w, out, &code)) return win32::Error(code, op + path);
    return Status();
  }
  HANDLE h =
      CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::Error(GetLastError(), op + path);
  BY_HANDLE_FILE_INFORMATION fi;
  BOOL ok = GetFileInformationByHandle(h, &fi);
  DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) return win32::Error(code, op + path);
  fill(fi.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT, 0, fi.nFileSizeHigh, fi.nFileSizeLow,
       fi.ftLastWriteTime, out);
  return Status();
}

}  // namespace velk::fswalk
