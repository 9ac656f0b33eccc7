#include "engine/text_find.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define VELK_HAVE_SSE2 1
#if defined(__GNUC__)
#define VELK_HAVE_AVX2 1
#endif
#endif

namespace velk::textfind {
namespace {

// The fold mask of a needle byte: 0x20 for a lower-case ASCII letter (so that
// `b | mask == needle byte` accepts both cases), 0 otherwise.
inline uint8_t foldMask(uint8_t c, bool fold) { return fold && c >= 'a' && c <= 'z' ? 0x20 : 0; }

inline bool eqAt(const uint8_t* h, const uint8_t* n, size_t m, bool fold) {
  if (!fold) return std::memcmp(h, n, m) == 0;
  for (size_t i = 0; i < m; i++)
    if (static_cast<uint8_t>(h[i] | foldMask(n[i], true)) != n[i]) return false;
  return true;
}

size_t findScalar(const uint8_t* h, size_t n, const uint8_t* nd, size_t m, size_t from, bool fold) {
  const uint8_t first = nd[0], fm = foldMask(first, fold);
  for (size_t i = from; i + m <= n; i++) {
    if (static_cast<uint8_t>(h[i] | fm) != first) continue;
    if (eqAt(h + i + 1, nd + 1, m - 1, fold)) return i;
  }
  return npos;
}

#ifdef VELK_HAVE_SSE2
size_t findSSE2(const uint8_t* h, size_t n, const uint8_t* nd, size_t m, bool fold) {
  const __m128i vf = _mm_set1_epi8(static_cast<char>(nd[0]));
  const __m128i vl = _mm_set1_epi8(static_cast<char>(nd[m - 1]));
  const __m128i mf = _mm_set1_epi8(static_cast<char>(foldMask(nd[0], fold)));
  const __m128i ml = _mm_set1_epi8(static_cast<char>(foldMask(nd[m - 1], fold)));
  size_t i = 0;
  for (; i + m - 1 + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
    __m128i eq =
        _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, mf), vf), _mm_cmpeq_epi8(_mm_or_si128(b, ml), vl));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(eq));
    while (mask) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (m <= 2 || eqAt(h + at + 1, nd + 1, m - 2, fold)) return at;
      mask &= mask - 1;
    }
  }
  return findScalar(h, n, nd, m, i, fold);
}
#endif

#ifdef VELK_HAVE_AVX2
__attribute__((target("avx2"))) size_t findAVX2(const uint8_t* h, size_t n, const uint8_t* nd, size_t m,
                                                bool fold) {
  const __m256i vf = _mm256_set1_epi8(static_cast<char>(nd[0]));
  const __m256i vl = _mm256_set1_epi8(static_cast<char>(nd[m - 1]));
  const __m256i mf = _mm256_set1_epi8(static_cast<char>(foldMask(nd[0], fold)));
  const __m256i ml = _mm256_set1_epi8(static_cast<char>(foldMask(nd[m - 1], fold)));
  size_t i = 0;
  for (; i + m - 1 + 32 <= n; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m - 1));
    __m256i eq = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, mf), vf),
                                  _mm256_cmpeq_epi8(_mm256_or_si256(b, ml), vl));
    uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(eq));
    while (mask) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (m <= 2 || eqAt(h + at + 1, nd + 1, m - 2, fold)) return at;
      mask &= mask - 1;
    }
  }
  if (i + m - 1 + 16 <= n) {
    size_t r = findSSE2(h + i, n - i, nd, m, fold);
    return r == npos ? npos : i + r;
  }
  return findScalar(h, n, nd, m, i, fold);
}

const bool kUseAVX2 = [] {
  __builtin_cpu_init();  // may run before the library's own initialiser
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

size_t find(std::string_view hay, std::string_view needle, bool fold) {
  const size_t n = hay.size(), m = needle.size();
  if (m == 0) return 0;
  if (m > n) return npos;
  const auto* h = reinterpret_cast<const uint8_t*>(hay.data());
  const auto* nd = reinterpret_cast<const uint8_t*>(needle.data());
  if (fold) {
    for (uint8_t c : needle)
      if (c >= 'A' && c <= 'Z') return npos;
  }
#ifdef VELK_HAVE_AVX2
  if (kUseAVX2) return findAVX2(h, n, nd, m, fold);
#endif
#ifdef VELK_HAVE_SSE2
  return findSSE2(h, n, nd, m, fold);
#else
  return findScalar(h, n, nd, m, 0, fold);
#endif
}

}  // namespace

size_t Find(std::string_view hay, std::string_view needle) { return find(hay, needle, false); }
size_t FindAsciiFold(std::string_view hay, std::string_view needle) { return find(hay, needle, true); }

uint64_t ContainsEach(const char* buf, size_t bufSize, const uint32_t* starts, size_t count,
                      std::string_view needle) {
  const size_t m = needle.size();
  uint64_t has = 0;
  if (m == 0) return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
  const auto* h = reinterpret_cast<const uint8_t*>(buf);
  const auto* nd = reinterpret_cast<const uint8_t*>(needle.data());
#ifdef VELK_HAVE_SSE2
  const __m128i vf = _mm_set1_epi8(static_cast<char>(nd[0]));
  const __m128i vl = _mm_set1_epi8(static_cast<char>(nd[m - 1]));
#endif
  for (size_t j = 0; j < count; j++) {
    const size_t b = starts[j], n = starts[j + 1] - 1 - b;
    if (n < m) continue;
    const size_t last = n - m;  // the last place the needle can start
#ifdef VELK_HAVE_SSE2
    // Whole 16-byte steps may read past the text (never past the buffer):
    // places beyond `last` are masked off. A needle of one or two bytes
    // needs no check of its middle, so a text of up to 32 places is tested
    // without a branch: which texts hold the needle is as good as random,
    // and a guessed branch per text would cost more than the test.
    if (m <= 2 && last < 32 && b + 32 + m - 1 <= bufSize) {
      _mm_prefetch(buf + b + 2048, _MM_HINT_T0);  // ahead of the texts that follow
      const auto* t = reinterpret_cast<const __m128i*>(h + b);
      const auto* u = reinterpret_cast<const __m128i*>(h + b + m - 1);
      const uint64_t lo = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(t), vf), _mm_cmpeq_epi8(_mm_loadu_si128(u), vl))));
      const uint64_t hi = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
          _mm_cmpeq_epi8(_mm_loadu_si128(t + 1), vf), _mm_cmpeq_epi8(_mm_loadu_si128(u + 1), vl))));
      has |= static_cast<uint64_t>(((lo | hi << 16) & ((uint64_t{2} << last) - 1)) != 0) << j;
      continue;
    }
    if (b + last + m - 1 + 16 <= bufSize) {
      for (size_t i = 0; i <= last; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + b + i));
        __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + b + i + m - 1));
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, vf), _mm_cmpeq_epi8(z, vl))));
        if (last - i < 15) mask &= (2u << (last - i)) - 1;
        for (; mask; mask &= mask - 1) {
          const size_t at = b + i + static_cast<size_t>(__builtin_ctz(mask));
          if (m <= 2 || eqAt(h + at + 1, nd + 1, m - 2, false)) {
            has |= uint64_t{1} << j;
            i = last;  // ends the outer loop
            break;
          }
        }
      }
      continue;
    }
#endif
    if (findScalar(h + b, n, nd, m, 0, false) != npos) has |= uint64_t{1} << j;
  }
  return has;
}

bool IsAscii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size(), i = 0;
  uint64_t acc = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; i++) acc |= static_cast<uint8_t>(p[i]);
  return (acc & 0x8080808080808080ULL) == 0;
}

}  // namespace velk::textfind
