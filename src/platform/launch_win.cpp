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

// An argument holding a zero byte would reach the program cut short at it:
// a different path or address than the one asked for.
Status checkArgs(const std::vector<std::string>& argv) {
  if (argv.empty()) return Status::Error("no program given");
  for (const std::string& a : argv)
    if (a.find('\0') != std::string::npos) return Status::Error("argument holds a zero byte");
  return Status();
}

}  // namespace

bool ProgramExists(const std::string& program) { return !findProgram(program).empty(); }

Status SpawnDetached(const std::vector<std::string>& argv) {
  if (Status st = checkArgs(argv); !st.ok()) return st;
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

Result<Captured> RunCapture(const std::vector<std::string>& argv) {
  if (Status st = checkArgs(argv); !st.ok()) return st;
  std::wstring exe = findProgram(argv[0]);
  if (exe.empty()) return Status::Error("executable file not found: " + argv[0]);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE outR, outW;
  if (!CreatePipe(&outR, &outW, &sa, 0)) return Status::Error(win32::ErrorText(GetLastError()));
  SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = outW;
  si.StartupInfo.hStdError = nul;
  // Only these two handles reach the program, even while other requests
  // start programs of their own.
  HANDLE inherit[] = {outW, nul};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attrBuf(size, '\0');
  si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size);
  UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit,
                            nullptr, nullptr);
  std::wstring cmd = win32::CommandLine(argv);
  PROCESS_INFORMATION pi{};
  BOOL ok =
      CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD err = GetLastError();
  DeleteProcThreadAttributeList(si.lpAttributeList);
  CloseHandle(outW);
  CloseHandle(nul);
  if (!ok) {
    CloseHandle(outR);
    return Status::Error(win32::ErrorText(err));
  }
  Captured c;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(outR, buf, sizeof buf, &n, nullptr) && n > 0) c.out.append(buf, n);
  CloseHandle(outR);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  c.exitCode = static_cast<int>(code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return c;
}

std::string OwnProgramPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return "";
  buf.resize(n);
  return win32::Narrow(buf);
}

}  // namespace velk::launch
