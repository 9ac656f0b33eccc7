// Lexical path rules in two flavours, both pure string code so that either
// can be tested on any platform:
//   win::   drive letters and UNC volumes, `\` and `/` both separators, results
//           use `\`;
//   posix:: `/` is the only separator.
// The unqualified functions use the flavour native to the build.
#pragma once

#include <string>
#include <string_view>

namespace velk::path {

namespace win {
constexpr char kSeparator = '\\';
bool IsSeparator(char c);
// Length of the leading volume name: "C:" or "\\server\share"; 0 if none.
size_t VolumeNameLen(std::string_view p);
std::string Clean(std::string_view p);
// True only when Clean(p) == p for certain: a drive path such as "C:\a\b"
// with `\` separators and no empty, "." or ".." element. False says nothing.
bool KnownClean(std::string_view p);
// Joins the non-empty elements with `\` and cleans the result; "" if none.
std::string Join(std::string_view a, std::string_view b);
// Last element; trailing separators ignored; "." for "", `\` for all separators.
std::string Base(std::string_view p);
// Everything but the last element, cleaned.
std::string Dir(std::string_view p);
bool IsAbs(std::string_view p);
}  // namespace win

namespace posix {
constexpr char kSeparator = '/';
bool IsSeparator(char c);
std::string Clean(std::string_view p);
// True only when Clean(p) == p for certain: an absolute path without empty,
// "." or ".." elements and no trailing `/`. False says nothing.
bool KnownClean(std::string_view p);
std::string Join(std::string_view a, std::string_view b);
std::string Base(std::string_view p);
std::string Dir(std::string_view p);
bool IsAbs(std::string_view p);
}  // namespace posix

#ifdef _WIN32
namespace native = win;
#else
namespace native = posix;
#endif

constexpr char kSeparator = native::kSeparator;
inline bool IsSeparator(char c) { return native::IsSeparator(c); }
inline std::string Clean(std::string_view p) { return native::Clean(p); }
// Lets callers skip Clean (and its copy) for the paths that need nothing.
inline bool KnownClean(std::string_view p) { return native::KnownClean(p); }
inline std::string Join(std::string_view a, std::string_view b) { return native::Join(a, b); }
inline std::string Base(std::string_view p) { return native::Base(p); }
inline std::string Dir(std::string_view p) { return native::Dir(p); }
inline bool IsAbs(std::string_view p) { return native::IsAbs(p); }
// Whether one of the path's elements is "..": Clean resolves it by the
// text, which names another entry than the system's when a link precedes it.
bool HasDotDot(std::string_view p);

// The root indexed when none is given: "C:\" on Windows, "/" elsewhere.
const char* DefaultRoot();

}  // namespace velk::path
