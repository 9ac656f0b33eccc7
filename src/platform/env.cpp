/*
 * Answers where the user's home and the program's data files are, and turns paths the user gives
 * into full ones. Every variable lookup goes through Get, and HomeDir falls back from variables to
 * the password database on POSIX. DataFilePath and ExpandHome build on HomeDir, while Absolute and
 * RootPath build on ResolvedWorkingDir. WorkingDir trusts $PWD only after stat shows it is the
 * very folder the process is in.
 */
#include "platform/env.h"

#include <cstdlib>
#include <filesystem>

#include "platform/paths.h"

#ifdef _WIN32
#include "platform/win32.h"
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velk::env {

std::string Get(const char* name) {
#ifdef _WIN32
  return win32::GetEnv(name);  // the C library's getenv is not UTF-8 there
#else
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
#endif
}

// On Windows the drive and path are joined only when both are set, so "C:" with "\Users\a" gives
// "C:\Users\a". On POSIX the password entry of the real user ID is the last resort.
std::string HomeDir() {
#ifdef _WIN32
  std::string home = Get("USERPROFILE");
  if (!home.empty()) return home;
  std::string drive = Get("HOMEDRIVE"), rest = Get("HOMEPATH");
  return drive.empty() || rest.empty() ? std::string() : drive + rest;
#else
  std::string home = Get("HOME");
  if (!home.empty()) return home;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
#endif
}

// APPDATA is consulted on every platform, so a POSIX environment that sets it gets the VelkSearch
// folder inside it as well.
std::string DataFilePath(const std::string& fileName) {
  std::string appData = Get("APPDATA");
  if (!appData.empty()) return path::Join(path::Join(appData, "VelkSearch"), fileName);
  std::string home = HomeDir();
  if (!home.empty()) return path::Join(path::Join(home, ".velksearch"), fileName);
  return path::Clean(fileName);
}

// Only the first character is tested, so "~/docs" with home "/home/a" becomes home joined with
// "/docs".
std::string ExpandHome(const std::string& p) {
  if (p.empty() || p[0] != '~') return p;
  std::string home = HomeDir();
  if (home.empty()) return p;
  return path::Join(home, p.substr(1));
}

std::string PlatformName() {
#if defined(_WIN32)
  std::string system = "Windows";
#elif defined(__APPLE__)
  std::string system = "macOS";
#elif defined(__linux__)
  std::string system = "Linux";
#else
  std::string system = "Unix";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return system + " x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return system + " ARM64";
#elif defined(__i386__) || defined(_M_IX86)
  return system + " x86";
#else
  return system;
#endif
}

std::string WorkingDir() {
  const std::string resolved = ResolvedWorkingDir();
#ifdef _WIN32
  return resolved;
#else
  if (resolved.empty()) return resolved;
  // The shell's name for it, as `pwd` prints it, while that still names this
  // folder: one reached through a link keeps the name the user typed, which
  // a root given by that name holds.
  const std::string shell = Get("PWD");
  // A $PWD that Clean would change, or one left stale after the folder changed, fails these tests:
  // device and inode must match those of ".".
  struct stat here, named;
  if (path::IsAbs(shell) && path::Clean(shell) == shell && stat(".", &here) == 0 &&
      stat(shell.c_str(), &named) == 0 && here.st_dev == named.st_dev && here.st_ino == named.st_ino)
    return shell;
  return resolved;
#endif
}

std::string ResolvedWorkingDir() {
  std::error_code ec;
  // The error_code overload turns a failure into "" instead of an exception.
  std::filesystem::path cwd = std::filesystem::current_path(ec);
#ifdef _WIN32
  return ec ? std::string() : win32::Narrow(cwd.wstring());
#else
  return ec ? std::string() : cwd.string();
#endif
}

std::string ResolvedPath(const std::string& p) {
#ifdef _WIN32
  (void)p;
  return std::string();
#else
  // With a null buffer realpath allocates the result, which is copied and then freed.
  char* real = realpath(p.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string out(real);
  std::free(real);
  return out;
#endif
}

std::string Absolute(const std::string& p) {
  if (p.empty() || path::IsAbs(p)) return path::Clean(p);
  std::string cwd = ResolvedWorkingDir();
  // With working folder "/home/a", "docs" becomes "/home/a" joined with "docs".
  return cwd.empty() ? path::Clean(p) : path::Join(cwd, p);
}

std::string RootPath(const std::string& p) {
  if (p.empty() || path::IsAbs(p) || path::IsSeparator(p[0])) return p;
#ifdef _WIN32
  // Catches drive-relative forms such as "C:x". Forms such as "\x" were already caught by
  // IsSeparator above.
  if (p.size() >= 2 && p[1] == ':') return p;
#endif
  return Absolute(p);
}

}  // namespace velk::env
