#include <windows.h>

#include <chrono>
#include <cwctype>
#include <map>
#include <stdexcept>
#include <thread>

#include "child_process.h"
#include "platform/win32.h"

namespace velk::testing {
namespace {

// The test programs and their helpers live in one folder.
std::string besideUs(const char* name) {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  std::wstring self(buf, n);
  return win32::Narrow(self.substr(0, self.find_last_of(L"\\/") + 1)) + name;
}

std::string helperPath() { return besideUs("velk_send_ctrl_c.exe"); }

class WinChild : public ChildProcess {
 public:
  WinChild(PROCESS_INFORMATION pi, HANDLE out, HANDLE err) : pi_(pi), out_(out), err_(err) {}
  ~WinChild() override {
    if (!waited_) {
      TerminateProcess(pi_.hProcess, 1);
      WaitForSingleObject(pi_.hProcess, 10000);
    }
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
    CloseHandle(out_);
    CloseHandle(err_);
  }

  // Anonymous pipes have no time-outs: peek until data, the end, or the
  // deadline.
  bool ReadSome(bool fromStderr, std::string& buf, int ms) override {
    HANDLE h = fromStderr ? err_ : out_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      DWORD avail = 0;
      if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return false;  // closed
      if (avail > 0) {
        char tmp[4096];
        DWORD n = 0;
        if (!ReadFile(h, tmp, avail < sizeof tmp ? avail : sizeof tmp, &n, nullptr) || n == 0) return false;
        buf.append(tmp, n);
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // A Ctrl+C typed into the program's own console, sent by a helper.
  void RequestStop() override {
    std::vector<std::string> argv = {helperPath(), std::to_string(pi_.dwProcessId)};
    std::wstring cmd = win32::CommandLine(argv);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(win32::Widen(argv[0]).c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi))
      return;
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }

  // Bounded, so that a program that ignores the stop request fails the test
  // instead of hanging the suite.
  int Wait() override {
    if (!waited_) {
      if (WaitForSingleObject(pi_.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(pi_.hProcess, 1);
        WaitForSingleObject(pi_.hProcess, 10000);
        waited_ = true;
        return exitCode_ = -1;
      }
      DWORD code = 0;
      GetExitCodeProcess(pi_.hProcess, &code);
      exitCode_ = static_cast<int>(code);
      waited_ = true;
    }
    return exitCode_;
  }

 private:
  PROCESS_INFORMATION pi_;
  HANDLE out_, err_;
  bool waited_ = false;
  int exitCode_ = -1;
};

// Our environment with `overrides` applied, as a CreateProcessW block.
std::wstring environmentBlock(const std::vector<std::string>& overrides) {
  // Names compare without regard to case, as Windows does.
  auto less = [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; };
  std::map<std::wstring, std::wstring, decltype(less)> vars(less);
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring kv(p);
      size_t eq = kv.find(L'=', 1);  // "=C:=C:\x" style entries start with '='
      if (eq != std::wstring::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const std::string& kv : overrides) {
    std::wstring w = win32::Widen(kv);
    size_t eq = w.find(L'=');
    vars[w.substr(0, eq)] = w.substr(eq + 1);
  }
  std::wstring out;
  for (auto& [k, v] : vars) {
    out += k + L"=" + v;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

// One try at starting the program: the child, or null with `err` set.
std::unique_ptr<ChildProcess> startOnce(const std::string& program, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env, const std::string& cwd,
                                        DWORD& err) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE outR, outW, errR, errW;
  if (!CreatePipe(&outR, &outW, &sa, 0) || !CreatePipe(&errR, &errW, &sa, 0))
    throw std::runtime_error("pipe");
  SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring cmd = win32::CommandLine(all);
  std::wstring block = environmentBlock(env);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nul;
  si.hStdOutput = outW;
  si.hStdError = errW;
  PROCESS_INFORMATION pi{};
  // A console of its own (hidden), so that a stop request reaches it alone.
  BOOL ok = CreateProcessW(win32::Widen(program).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                           CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT, block.data(),
                           cwd.empty() ? nullptr : win32::Widen(cwd).c_str(), &si, &pi);
  err = GetLastError();
  CloseHandle(outW);
  CloseHandle(errW);
  CloseHandle(nul);
  if (!ok) {
    CloseHandle(outR);
    CloseHandle(errR);
    return nullptr;
  }
  return std::make_unique<WinChild>(pi, outR, errR);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string>& env,
                                                  const std::string& cwd) {
  // The emulated system now and then fails to start a process with a new
  // console ("Internal error"); a missing program fails every time.
  DWORD err = 0;
  for (int attempt = 0;; attempt++) {
    if (std::unique_ptr<ChildProcess> child = startOnce(program, args, env, cwd, err)) return child;
    if (attempt == 2 || err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) break;
    Sleep(200);
  }
  throw std::runtime_error("cannot start " + program + ": " + win32::ErrorText(err));
}

std::string ProgramUnderTest() { return besideUs("velksearch.exe"); }
std::string ClientUnderTest() { return besideUs("velk.exe"); }

}  // namespace velk::testing
