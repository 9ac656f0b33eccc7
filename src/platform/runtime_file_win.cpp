// The runtime folder lives in the user's local profile, whose access list
// already closes it to other users; files and folders made in it inherit
// that list. Here we only refuse what could redirect us elsewhere: links
// (reparse points) and entries of the wrong kind.
#include <windows.h>
// windows.h names its own ReplaceFile function through a macro.
#undef ReplaceFile

#include <cerrno>
#include <chrono>

#include "platform/env.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/runtime_file.h"
#include "platform/win32.h"

namespace velk::runtime {

// Uses a VelkSearch folder under LOCALAPPDATA only when that value is absolute, so the folder
// never depends on the working directory; the env::DataFilePath fallback must be absolute too, or
// the call fails.
Result<std::string> Dir() {
  std::string local = env::Get("LOCALAPPDATA");
  if (!local.empty() && path::IsAbs(local)) return path::Join(local, "VelkSearch");
  std::string data = env::DataFilePath("run");
  if (!path::IsAbs(data))
    return Status::Error("no runtime folder: neither LOCALAPPDATA nor a home folder is set");
  return data;
}

int64_t CurrentPid() { return static_cast<int64_t>(GetCurrentProcessId()); }

bool ProcessAlive(int64_t pid) {
  // Process IDs are 32-bit DWORDs, so a value that is not positive or exceeds 0xffffffff is
  // reported dead before the cast could truncate it.
  if (pid <= 0 || pid > 0xffffffffLL) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // runs, under another user
  DWORD code = 0;
  // Opening can succeed for a process that has already exited, so the exit code decides.
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

// Wall-clock time, so it can jump when the system clock is set.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Status EnsurePrivateDir(const std::string& dir, bool create) {
  if (create) {
    if (Status s = fileio::CreateDirs(dir, 0700); !s.ok()) return s;
  }
  DWORD a = GetFileAttributesW(win32::LongPath(dir).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return win32::Error(GetLastError(), "runtime folder " + dir);
  if (!(a & FILE_ATTRIBUTE_DIRECTORY))
    return Status::FromErrno(ENOTDIR, "runtime folder " + dir + " is not a folder");
  // A junction or symbolic link to a folder carries both attributes, so it passes the folder check
  // above and is refused here.
  if (a & FILE_ATTRIBUTE_REPARSE_POINT)
    return Status::FromErrno(EACCES, "runtime folder " + dir + " is a link");
  return Status();
}

Result<std::string> ReadPrivateFile(const std::string& file) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, so the attribute
  // check below sees the link and refuses it; without FILE_SHARE_WRITE, no one can open the file
  // for writing while it is being read.
  HANDLE h = CreateFileW(win32::LongPath(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::Error(GetLastError(), "runtime file " + file);
  BY_HANDLE_FILE_INFORMATION info{};
  std::string why;
  if (!GetFileInformationByHandle(h, &info)) {
    why = "runtime file " + file + " cannot be examined";
  } else if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    why = "runtime file " + file + " is not a plain file";
  } else if (info.nFileSizeHigh != 0 || info.nFileSizeLow > 64 * 1024) {
    why = "runtime file " + file + " is too large";
  }
  if (!why.empty()) {
    CloseHandle(h);
    return Status::FromErrno(EACCES, why);
  }
  std::string text(info.nFileSizeLow, '\0');
  DWORD got = 0;
  bool ok = text.empty() || ReadFile(h, text.data(), static_cast<DWORD>(text.size()), &got, nullptr);
  CloseHandle(h);
  if (!ok) return Status::FromErrno(EIO, "read " + file);
  text.resize(got);
  return text;
}

std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW fd;
  // The dot entries are dropped; a folder that cannot be listed yields an empty list, the same as
  // an empty folder.
  HANDLE h = FindFirstFileW((win32::LongPath(dir) + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = win32::Narrow(fd.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return names;
}

}  // namespace velk::runtime
