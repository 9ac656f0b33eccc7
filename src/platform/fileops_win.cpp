#include <windows.h>

#include <cerrno>
#include <vector>

#include "platform/fileops.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "platform/walk.h"
#include "platform/win32.h"

namespace velk::fileops {
namespace {

Status systemError(DWORD code) {
  return Status::FromSystem(win32::ErrnoOf(code), code, win32::ErrorText(code));
}

Status taken() { return systemError(ERROR_ALREADY_EXISTS); }

// A path with a zero byte: the system's wording, the kind it is everywhere.
Status invalidName() {
  return Status::FromSystem(EINVAL, ERROR_INVALID_NAME, win32::ErrorText(ERROR_INVALID_NAME));
}

// A zero byte ends a path for the system calls: a path holding one would act
// on the shorter path before it, so it names no entry at all.
bool hasZeroByte(const std::string& p) { return p.find('\0') != std::string::npos; }

bool isTaken(DWORD code) { return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS; }

// Removes what is at `w` (described by `attributes`): a link itself, never
// what it points to; a folder after its contents.
DWORD removeTree(const std::wstring& w, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(w.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  bool dir = attributes & FILE_ATTRIBUTE_DIRECTORY;
  if (dir && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileExW((w + L"\\*").c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD first = 0;
      do {
        const wchar_t* n = d.cFileName;
        if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'))) continue;
        DWORD e = removeTree(w + L"\\" + n, d.dwFileAttributes);
        if (e != 0 && first == 0) first = e;
      } while (FindNextFileW(h, &d));
      FindClose(h);
      if (first != 0) return first;
    }
  }
  BOOL ok = dir ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
  return ok ? 0 : GetLastError();
}

}  // namespace

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (hasZeroByte(from) || hasZeroByte(to)) return invalidName();
  std::wstring wf = win32::LongPath(from), wt = win32::LongPath(to);
  // Without MOVEFILE_REPLACE_EXISTING nothing at `to` is ever replaced, and
  // without MOVEFILE_COPY_ALLOWED nothing is copied to another volume.
  if (MoveFileExW(wf.c_str(), wt.c_str(), 0)) return Status();
  DWORD code = GetLastError();
  if (!isTaken(code)) return systemError(code);
  if (!SameEntry(from, to)) return taken();
  // Another spelling of the same name: a plain rename replaces nothing.
  if (!MoveFileExW(wf.c_str(), wt.c_str(), MOVEFILE_REPLACE_EXISTING)) return systemError(GetLastError());
  return Status();
}

bool SameEntry(const std::string& a, const std::string& b) {
  if (hasZeroByte(a) || hasZeroByte(b)) return false;
  auto identity = [](const std::string& p, BY_HANDLE_FILE_INFORMATION& fi) {
    HANDLE h = CreateFileW(win32::LongPath(p).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BOOL ok = GetFileInformationByHandle(h, &fi);
    CloseHandle(h);
    return ok != 0;
  };
  BY_HANDLE_FILE_INFORMATION fa, fb;
  if (!identity(a, fa) || !identity(b, fb)) return false;
  if (fa.dwVolumeSerialNumber != fb.dwVolumeSerialNumber || fa.nFileIndexHigh != fb.nFileIndexHigh ||
      fa.nFileIndexLow != fb.nFileIndexLow)
    return false;
  // Hard links are one file under several names; only another spelling of
  // the same name in the same folder is the same entry.
  std::string ca = path::Clean(a), cb = path::Clean(b);
  return path::Dir(ca) == path::Dir(cb) && text::ToLower(path::Base(ca)) == text::ToLower(path::Base(cb));
}

Status RemoveAll(const std::string& p) {
  if (hasZeroByte(p)) return invalidName();
  std::wstring w = win32::LongPath(p);
  DWORD attributes = GetFileAttributesW(w.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Status();  // nothing to remove
    return systemError(code);
  }
  DWORD code = removeTree(w, attributes);
  return code == 0 ? Status() : systemError(code);
}

Status MakeDir(const std::string& p) {
  if (hasZeroByte(p)) return invalidName();
  if (!CreateDirectoryW(win32::LongPath(p).c_str(), nullptr)) return systemError(GetLastError());
  return Status();
}

Status CopyNewFile(const std::string& src, const std::string& dst) {
  if (hasZeroByte(src) || hasZeroByte(dst)) return invalidName();
  std::wstring ws = win32::LongPath(src);
  DWORD attributes = GetFileAttributesW(ws.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return systemError(GetLastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Status::FromErrno(EISDIR, "copy " + src);
  HANDLE in = CreateFileW(ws.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return systemError(GetLastError());
  if (GetFileType(in) != FILE_TYPE_DISK) {
    CloseHandle(in);
    return Status::Error(StatusCode::kInvalidArgument, "not a regular file");
  }
  std::wstring wd = win32::LongPath(dst);
  // CREATE_NEW: an entry already at `dst` is never opened.
  HANDLE out = CreateFileW(wd.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    CloseHandle(in);
    return isTaken(code) ? taken() : systemError(code);
  }
  std::vector<char> buf(256 * 1024);
  DWORD err = 0;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      err = GetLastError();
      break;
    }
    if (n == 0) break;
    DWORD written = 0;
    if (!WriteFile(out, buf.data(), n, &written, nullptr) || written != n) {
      err = GetLastError();
      if (err == 0) err = ERROR_WRITE_FAULT;
      break;
    }
  }
  if (!CloseHandle(out) && err == 0) err = GetLastError();
  CloseHandle(in);
  if (err) {
    DeleteFileW(wd.c_str());  // ours: created above with CREATE_NEW
    return systemError(err);
  }
  return Status();
}

Result<EntryInfo> Lstat(const std::string& p) {
  if (hasZeroByte(p)) return invalidName();
  fswalk::Info info;
  Status st = fswalk::StatPath(p, false, info);
  if (!st.ok()) return st;
  EntryInfo out;
  out.isDir = info.isDir;
  out.isLink = info.isLink;
  out.size = info.size;
  out.modifiedAt = info.mtime;
  return out;
}

}  // namespace velk::fileops
