#include <windows.h>

#include <cerrno>

#include "platform/file_io.h"

// windows.h names its own ReplaceFile function through a macro.
#undef ReplaceFile
#include "platform/paths.h"
#include "platform/win32.h"

namespace velk::fileio {
namespace {

class WinWritableFile : public WritableFile {
 public:
  WinWritableFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WinWritableFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  Status Write(const char* data, size_t n) override {
    while (n > 0) {
      DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
      DWORD written = 0;
      if (!WriteFile(h_, data, chunk, &written, nullptr))
        return win32::Error(GetLastError(), "write " + path_);
      data += written;
      n -= written;
    }
    return Status();
  }

  Status Sync() override {
    if (!FlushFileBuffers(h_)) return win32::Error(GetLastError(), "sync " + path_);
    return Status();
  }

  Status Close() override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return win32::Error(GetLastError(), "close " + path_);
    return Status();
  }

 private:
  HANDLE h_;
  std::string path_;
};

class WinReadableFile : public ReadableFile {
 public:
  WinReadableFile(HANDLE h, std::string path, uint64_t size) : h_(h), path_(std::move(path)), size_(size) {}
  ~WinReadableFile() override { CloseHandle(h_); }

  Result<size_t> Read(char* dst, size_t n) override {
    DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!ReadFile(h_, dst, chunk, &got, nullptr)) return win32::Error(GetLastError(), "read " + path_);
    return static_cast<size_t>(got);
  }
  uint64_t Size() const override { return size_; }

 private:
  HANDLE h_;
  std::string path_;
  uint64_t size_;
};

bool isDir(const std::wstring& w) {
  DWORD a = GetFileAttributesW(w.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// `mode` has no meaning on Windows: the file gets the folder's permissions.
Result<std::unique_ptr<WritableFile>> CreateForWriting(const std::string& path, int) {
  HANDLE h = CreateFileW(win32::LongPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                         nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED && isDir(win32::LongPath(path)))
      return Status::FromErrno(EISDIR, "open " + path);
    return win32::Error(code, "open " + path);
  }
  return std::unique_ptr<WritableFile>(new WinWritableFile(h, path));
}

// `mode` has no meaning on Windows: the file gets the folder's permissions.
Result<std::unique_ptr<WritableFile>> CreateNew(const std::string& path, int, bool) {
  // CREATE_NEW fails on anything already there, a link included.
  HANDLE h = CreateFileW(win32::LongPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::Error(GetLastError(), "open " + path);
  return std::unique_ptr<WritableFile>(new WinWritableFile(h, path));
}

Result<std::unique_ptr<ReadableFile>> OpenForReading(const std::string& path) {
  std::wstring w = win32::LongPath(path);
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // Opening a folder as a file is refused as access denied; say what it is.
    if (code == ERROR_ACCESS_DENIED && isDir(w)) return Status::FromErrno(EISDIR, "read " + path);
    return win32::Error(code, "open " + path);
  }
  // Only a file on a disk holds what was saved (not a pipe or a device).
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return Status::FromErrno(EINVAL, "read " + path);
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) {
    Status err = win32::Error(GetLastError(), "stat " + path);
    CloseHandle(h);
    return err;
  }
  return std::unique_ptr<ReadableFile>(new WinReadableFile(h, path, static_cast<uint64_t>(size.QuadPart)));
}

Status CreateDirs(const std::string& dir, int mode) {
  std::wstring w = win32::LongPath(dir);
  DWORD a = GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return Status();
    return Status::FromErrno(ENOTDIR, "mkdir " + dir);
  }
  std::string parent = path::Dir(dir);
  if (parent != dir && parent != ".") {
    if (Status s = CreateDirs(parent, mode); !s.ok()) return s;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD code = GetLastError();
    // Made meanwhile by someone else: fine if it is a folder.
    if (code == ERROR_ALREADY_EXISTS && isDir(w)) return Status();
    return win32::Error(code, "mkdir " + dir);
  }
  return Status();
}

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(win32::LongPath(path).c_str())) return win32::Error(GetLastError(), "remove " + path);
  return Status();
}

FolderLock::FolderLock(const std::string&) {}
FolderLock::~FolderLock() = default;

// Windows files keep no permission bits of ours, and links to a settings
// file are rare there: the file itself is replaced.
Result<ExistingFile> ExistingFileOf(const std::string& path) { return ExistingFile{path, -1}; }

Status ReplaceFile(const std::string& from, const std::string& to) {
  // MOVEFILE_WRITE_THROUGH: the rename is on disk when this returns.
  if (!MoveFileExW(win32::LongPath(from).c_str(), win32::LongPath(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    // A folder in the way is refused as access denied; say what it is.
    if (code == ERROR_ACCESS_DENIED && isDir(win32::LongPath(to)))
      return Status::FromErrno(EISDIR, "rename " + from + " " + to);
    return win32::Error(code, "rename " + from + " " + to);
  }
  return Status();
}

// Windows cannot flush a folder; MoveFileExW's write-through covers the
// rename that this is used for.
Status SyncDir(const std::string&) { return Status(); }

}  // namespace velk::fileio
