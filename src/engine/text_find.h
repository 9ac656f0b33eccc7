// Fast substring search over byte strings, the inner loop of name and content
// search. Both functions scan 16 or 32 bytes per step (first and last byte of
// the needle tested together, candidates verified) and fall back to plain
// code where no vector unit is known. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace velk::textfind {

constexpr size_t npos = std::string_view::npos;

// First position of `needle` in `hay`, bytes compared exactly; 0 for an
// empty needle; npos when absent.
size_t Find(std::string_view hay, std::string_view needle);

// First position where `needle` occurs in the ASCII-lower-cased form of
// `hay`, without building that form: ASCII letters of `hay` compare without
// case, every other byte exactly. A needle holding an ASCII upper-case letter
// never occurs (a lower-cased text has none).
size_t FindAsciiFold(std::string_view hay, std::string_view needle);

// Whether `s` is all ASCII.
bool IsAscii(std::string_view s);

}  // namespace velk::textfind
