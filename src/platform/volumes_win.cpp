/*
 * Implements System for Windows. Volumes walks the drive-letter bitmask and, for each present
 * letter, asks kernel32 for the drive type, the space figures and the volume label. Each of these
 * calls goes through a function pointer bound once by name, so a missing function leaves the
 * Volume defaults in place. IsDir and ListDir go through win32::LongPath and the wide find
 * functions, HomeDir and Getenv defer to the env helpers, and Native returns one shared instance.
 */
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/env.h"
#include "platform/volumes.h"
#include "platform/win32.h"

namespace velk::volumes {
namespace {

// The four volume functions of kernel32.dll, bound by name on first use.
struct Kernel32 {
  using GetLogicalDrivesFn = DWORD(WINAPI*)();
  using GetDriveTypeFn = UINT(WINAPI*)(LPCWSTR);
  using GetDiskFreeSpaceExFn = BOOL(WINAPI*)(LPCWSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
  using GetVolumeInformationFn = BOOL(WINAPI*)(LPCWSTR, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPWSTR,
                                               DWORD);
  // Each pointer stays null when the library or that export cannot be found, and callers test it
  // before use.
  GetLogicalDrivesFn getLogicalDrives = nullptr;
  GetDriveTypeFn getDriveType = nullptr;
  GetDiskFreeSpaceExFn getDiskFreeSpaceEx = nullptr;
  GetVolumeInformationFn getVolumeInformation = nullptr;
};

template <typename Fn>
Fn bind(HMODULE lib, const char* name) {
  // Converts through void* so that the FARPROC result can be cast to the typed function pointer.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

const Kernel32& kernel32() {
  static Kernel32 k;
  static std::once_flag once;
  // call_once runs the binding exactly once even when several threads ask at the same moment, and
  // every later caller sees the filled struct.
  std::call_once(once, [] {
    HMODULE lib = LoadLibraryW(L"kernel32.dll");
    if (!lib) return;
    k.getLogicalDrives = bind<Kernel32::GetLogicalDrivesFn>(lib, "GetLogicalDrives");
    k.getDriveType = bind<Kernel32::GetDriveTypeFn>(lib, "GetDriveTypeW");
    k.getDiskFreeSpaceEx = bind<Kernel32::GetDiskFreeSpaceExFn>(lib, "GetDiskFreeSpaceExW");
    k.getVolumeInformation = bind<Kernel32::GetVolumeInformationFn>(lib, "GetVolumeInformationW");
  });
  return k;
}

Kind kindOf(UINT driveType) {
  switch (driveType) {
    case DRIVE_REMOVABLE:
      return Kind::Removable;
    case DRIVE_REMOTE:
      return Kind::Remote;
    case DRIVE_CDROM:
      return Kind::CDRom;
    default:  // fixed, RAM disk, no such root, undeterminable
      return Kind::Fixed;
  }
}

class NativeSystem : public System {
 public:
  std::vector<Volume> Volumes() override {
    const Kernel32& k = kernel32();
    std::vector<Volume> out;
    if (!k.getLogicalDrives) return out;
    DWORD mask = k.getLogicalDrives();
    // Bit i of the mask stands for letter 'A' + i; a mask of 0b101 yields "A:\" and "C:\".
    for (int i = 0; i < 26; i++) {
      if (!(mask & (1u << i))) continue;
      wchar_t root[] = {static_cast<wchar_t>(L'A' + i), L':', L'\\', L'\0'};
      Volume v;
      v.root = std::string(1, static_cast<char>('A' + i)) + ":\\";
      if (k.getDriveType) v.kind = kindOf(k.getDriveType(root));
      ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
      // A failed query leaves both figures 0.
      if (k.getDiskFreeSpaceEx && k.getDiskFreeSpaceEx(root, &freeToCaller, &total, &totalFree)) {
        v.totalBytes = total.QuadPart;
        v.freeBytes = freeToCaller.QuadPart;
      }
      wchar_t label[256] = {};
      if (k.getVolumeInformation)
        k.getVolumeInformation(root, label, 256, nullptr, nullptr, nullptr, nullptr, 0);
      // Forces termination in case the buffer was filled to the end; since the buffer starts
      // zeroed, a failed or skipped call leaves the label as "".
      label[255] = L'\0';
      v.label = win32::Narrow(label);
      out.push_back(std::move(v));
    }
    return out;
  }

  std::string HomeDir() override { return env::HomeDir(); }
  std::string Getenv(const std::string& name) override { return env::Get(name.c_str()); }

  bool IsDir(const std::string& p) override {
    DWORD a = GetFileAttributesW(win32::LongPath(p).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
  }

  Result<std::vector<DirEntry>> ListDir(const std::string& p) override {
    std::wstring pattern = win32::LongPath(p);
    // Adds a separator only when one is missing, so a path already ending in a backslash just
    // gains "*".
    if (pattern.empty() || pattern.back() != L'\\') pattern.push_back(L'\\');
    pattern.push_back(L'*');
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    std::vector<DirEntry> out;
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      // A search with no match at all is treated as an empty folder, not as an error.
      if (code == ERROR_FILE_NOT_FOUND) return out;
      return Status::Error(win32::ErrorText(code));
    }
    do {
      const wchar_t* n = d.cFileName;
      if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'))) continue;
      // A link to a folder carries the folder attribute itself.
      out.push_back({win32::Narrow(n), (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(h, &d));
    // The loop ends on any FindNextFileW failure, so an error after the first entry still returns
    // the entries read so far.
    FindClose(h);
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }
};

}  // namespace

System& Native() {
  static NativeSystem native;
  return native;
}

}  // namespace velk::volumes
