#include <windows.h>

#include "platform/launch.h"
#include "platform/win32.h"

namespace velk::launch {
namespace {

// The full path of `program` by the system's search order (the program's
// folder, the working folder, the system folders, then PATH); "" if none.
std::wstring findProgram(const std::string& program) {
  std::wstring name = win32::Widen(program);
  wchar_t buf[MAX_PATH * 4];
  DWORD n = SearchPathW(nullptr, name.c_str(), L".exe", static_cast<DWORD>(std::size(buf)), buf, nullptr);
  if (n == 0 || n >= std::size(buf)) return std::wstring();
  return std::wstring(buf, n);
}

}  // namespace

bool ProgramExists(const std::string& program) { return !findProgram(program).empty(); }

Status SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Status::Error("no program given");
  std::wstring exe = findProgram(argv[0]);
  if (exe.empty()) return Status::Error("executable file not found: " + argv[0]);
  std::wstring cmd = win32::CommandLine(argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles inherited and no console of ours shared: the program runs on
  // its own and we keep no handle on it.
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
    return Status::Error(win32::ErrorText(GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Status();
}

}  // namespace velk::launch
