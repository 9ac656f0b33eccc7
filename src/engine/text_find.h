// Fast substring search over byte strings, the inner loop of name and content
// search. Both functions scan 16 or 32 bytes per step (first and last byte of
// the needle tested together, candidates verified) and fall back to plain
// code where no vector unit is known. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Which of `count` (at most 64) texts laid back to back in buf[0, bufSize)
// hold `needle`, bytes compared exactly: text j is buf[starts[j],
// starts[j + 1] - 1), each followed by a byte that is no part of it; bit j of
// the result. Faster than Find per text when most texts are short.
uint64_t ContainsEach(const char* buf, size_t bufSize, const uint32_t* starts, size_t count,
                      std::string_view needle);

// ContainsEach for texts that each end with the byte `end`, which neither
// they nor the needle hold: a needle of up to four bytes is then found 64 bytes at a
// time over the whole run, with no step per text (the texts are told apart
// by their end bytes alone), where the machine allows; ContainsEach
// elsewhere. starts[0] and starts[count] are the only starts read.
uint64_t ContainsEachEnded(const char* buf, size_t bufSize, const uint32_t* starts, size_t count,
                           std::string_view needle, char end);

// Whether `s` is all ASCII.
bool IsAscii(std::string_view s);

}  // namespace velk::textfind
