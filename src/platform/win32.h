// Windows only: the code keeps every string in UTF-8 and converts at the
// Win32 boundary, calling the wide-character (W) functions, so that names
// outside the ANSI code page survive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace velk::win32 {

// UTF-8 to UTF-16; a byte that is not valid UTF-8 becomes U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The value of an environment variable, "" when unset.
std::string GetEnv(const char* name);

// The system's text for a Win32 error code, without its line break
// ("Access is denied.").
std::string ErrorText(unsigned long code);

// The nearest errno value of a Win32 error code (ENOENT for a missing file
// or folder, EACCES for a refusal, ...; EIO when there is none).
int ErrnoOf(unsigned long code);
// A failed operation: "context: system text", Errno() the nearest errno
// and SystemError() the code itself.
Status Error(unsigned long code, const std::string& context);

// A path for the wide file functions: absolute paths get the "\\?\" prefix
// ("\\?\UNC\" for shares), which lifts the 260-character limit and keeps
// names with a trailing dot or space. Paths are expected cleaned.
std::wstring LongPath(std::string_view utf8);

// Whether `name` has the form of a short (8.3) name the system makes up for
// an entry whose own name does not fit ("PROGRA~1", "LONGNA~12.TXT").
bool LooksLikeShortName(std::wstring_view name);

// FILETIME (100 ns since 1601) to whole seconds since 1970, rounded down.
int64_t UnixSeconds(uint32_t low, uint32_t high);

// The command line that hands `argv` to a program unchanged: each argument
// quoted by the rules the C runtime (and CommandLineToArgvW) read back, so
// no character of an argument takes on a meaning of its own.
std::wstring CommandLine(const std::vector<std::string>& argv);

}  // namespace velk::win32
