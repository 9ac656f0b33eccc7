/*
 * Converts strings at the Win32 boundary with the usual two-pass pattern: one call to get the
 * size, one to fill. It turns system error codes into a Status that carries both the system
 * message and the nearest errno. It adds the long-path prefix to paths only when the system would
 * not need to resolve "." or "..". It also joins an argument vector into one quoted command line.
 * None of the functions keep state, so they can be called in any order.
 */
#include <windows.h>

#include <cerrno>
#include <climits>

#include "platform/win32.h"

namespace velk::win32 {
namespace {

// Appends one argument the way the C runtime's command-line parser reads it
// back: quoted when it holds a blank, a tab or a quote (or is empty), with
// backslashes doubled only before a quote.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  // Arguments are separated by one blank, and the first argument gets none.
  if (!cmd.empty()) cmd.push_back(L' ');
  // An argument with no blank, tab, newline, vertical tab or quote goes in as it is, since the
  // parser treats backslashes specially only next to a quote. An empty argument falls through to
  // the quoted path so it becomes "" and is not lost.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd.push_back(L'"');
  // Each pass counts a run of backslashes and then writes them according to what follows. For
  // example, a\"b comes out as "a\\\"b", which reads back as one backslash followed by a literal
  // quote.
  for (size_t i = 0;; i++) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      i++;
      backslashes++;
    }
    if (i == arg.size()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
    } else {
      // Backslashes that are not before a quote are literal to the parser, so they are copied
      // unchanged.
      cmd.append(backslashes, L'\\');
    }
    cmd.push_back(arg[i]);
  }
  cmd.push_back(L'"');
}

}  // namespace

std::wstring Widen(std::string_view utf8) {
  // Both empty input and input too long for the int length the API takes give an empty string.
  if (utf8.empty() || utf8.size() > INT_MAX) return std::wstring();
  // The first call, with no buffer, returns the needed length in UTF-16 units. The second call
  // fills a string of exactly that size, so no terminator is added.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string GetEnv(const char* name) {
  std::wstring wname = Widen(name);
  // With no buffer, the call returns the size needed including the terminating null, or 0 when the
  // variable is unset.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::string();
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // The second call returns the length without the null, so the resize drops it.
  value.resize(n);
  return Narrow(value);
}

std::string ErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // English text is asked for first. When the system has no English message for the code, the
  // second call uses the default language.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  if (n == 0 || !buf) {
    n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  }
  // When neither lookup works, the caller still gets the code as a number.
  if (n == 0 || !buf) return "Windows error " + std::to_string(code);
  std::wstring text(buf, n);
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate buf, which is released with LocalFree
  // once the text is copied.
  LocalFree(buf);
  // System messages end in a line break and sometimes a space. Trimming them lets the text sit
  // inside a longer message.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  return Narrow(text);
}

int ErrnoOf(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    default:
      return EIO;
  }
}

Status Error(unsigned long code, const std::string& context) {
  return Status::FromSystem(ErrnoOf(code), code, context + ": " + ErrorText(code));
}

std::wstring LongPath(std::string_view utf8) {
  std::wstring w = Widen(utf8);
  // The prefixed form does no separator conversion, so forward slashes are turned into backslashes
  // first.
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  // The prefix turns off the system's own cleaning: a path that still holds
  // "." or ".." elements goes without it.
  for (size_t i = 0; i < w.size();) {
    // Splits on backslashes. A path like C:\a\..\b is returned unprefixed, so the system still
    // resolves its "..".
    size_t end = w.find(L'\\', i);
    if (end == std::wstring::npos) end = w.size();
    std::wstring_view elem(w.data() + i, end - i);
    if (elem == L"." || elem == L"..") return w;
    i = end + 1;
  }
  // A drive path such as C:\dir\f.txt becomes \\?\C:\dir\f.txt. A drive-relative C:dir fails the
  // backslash test and is left as it is.
  bool drive = w.size() >= 3 && w[1] == L':' && w[2] == L'\\' &&
               ((w[0] >= L'a' && w[0] <= L'z') || (w[0] >= L'A' && w[0] <= L'Z'));
  if (drive) return L"\\\\?\\" + w;
  if (w.size() >= 3 && w[0] == L'\\' && w[1] == L'\\' && w[2] != L'?' && w[2] != L'.' && w[2] != L'\\')
    return L"\\\\?\\UNC\\" + w.substr(2);
  return w;
}

bool LooksLikeShortName(std::wstring_view name) {
  size_t dot = name.find(L'.');
  std::wstring_view base = name.substr(0, dot);
  std::wstring_view ext = dot == std::wstring_view::npos ? std::wstring_view() : name.substr(dot + 1);
  // For PROGRA~1 there is no dot, so the base is the whole name and the extension is empty. Its
  // base length of 8 lies within 3 to 8.
  if (base.size() < 3 || base.size() > 8 || ext.size() > 3 || ext.find(L'.') != std::wstring_view::npos)
    return false;
  size_t tilde = base.rfind(L'~');
  // The name is ruled out if the tilde is first, missing, or has nothing after it. In PROGRA~1 the
  // last tilde is at 6 and only the digit 1 follows it.
  if (tilde == 0 || tilde == std::wstring_view::npos || tilde + 1 == base.size()) return false;
  for (size_t i = tilde + 1; i < base.size(); i++)
    if (base[i] < L'0' || base[i] > L'9') return false;
  // Made-up names are upper case, without blanks, in ASCII.
  for (wchar_t c : name)
    if ((c >= L'a' && c <= L'z') || c == L' ' || c > 0x7f) return false;
  return true;
}

int64_t UnixSeconds(uint32_t low, uint32_t high) {
  constexpr int64_t kEpochDiff = 116444736000000000LL;  // 1601 to 1970 in 100 ns
  int64_t t = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low) - kEpochDiff;
  // Integer division truncates toward zero, so times before 1970 are rounded down by hand. For
  // example, t = -1 gives -1, not 0.
  return t >= 0 ? t / 10000000 : -((-t + 9999999) / 10000000);
}

std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring cmd;
  // Each argument is widened before quoting, so the rules apply to UTF-16 units. The program name
  // is quoted the same way as the rest.
  for (const std::string& a : argv) appendQuoted(cmd, Widen(a));
  return cmd;
}

}  // namespace velk::win32
