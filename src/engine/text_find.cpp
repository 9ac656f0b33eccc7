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

const bool kUseAVX2Bmi2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}();

// Bit k set where byte k of the 64 at p is c.
__attribute__((target("avx2"))) inline uint64_t equal64(const uint8_t* p, __m256i c) {
  const uint64_t lo = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), c)));
  const uint64_t hi = static_cast<uint32_t>(_mm256_movemask_epi8(
      _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), c)));
  return lo | hi << 32;
}

// ContainsEachEnded over h[from, to), for a needle of 1 to 4 bytes. Per
// block of 64 bytes: E marks where the needle starts, T the end bytes. Adding
// E to ~T carries from each start up through the rest of its text (all ones
// in ~T) into that text's end byte (a zero in ~T), so (~T + E) & T marks the
// end bytes of exactly the texts holding the needle; the carry out of a
// block goes on into the next. pext then packs those marks in text order.
__attribute__((target("avx2,bmi2"))) uint64_t containsEachEndedAVX2(const uint8_t* h, size_t bufSize,
                                                                    size_t from, size_t to, const uint8_t* nd,
                                                                    size_t m, uint8_t end) {
  const __m256i vEnd = _mm256_set1_epi8(static_cast<char>(end));
  __m256i v[4];
  for (size_t i = 0; i < m; i++) v[i] = _mm256_set1_epi8(static_cast<char>(nd[i]));
  uint8_t tail[64 + 3 + 64];
  uint64_t has = 0;
  unsigned done = 0;  // texts ended before this block
  unsigned char carry = 0;
  for (size_t pos = from; pos < to; pos += 64) {
    const uint8_t* p = h + pos;
    if (pos + 64 + m - 1 > bufSize) {
      // The run's last block, near the buffer's end: read from a copy.
      const size_t n = bufSize - pos;
      std::memcpy(tail, p, n);
      std::memset(tail + n, end, sizeof tail - n);
      p = tail;
    } else {
      _mm_prefetch(reinterpret_cast<const char*>(p) + 2048, _MM_HINT_T0);
    }
    uint64_t t = equal64(p, vEnd), e = equal64(p, v[0]);
    for (size_t i = 1; i < m; i++) e &= equal64(p + i, v[i]);
    if (to - pos < 64) {
      const uint64_t keep = (uint64_t{1} << (to - pos)) - 1;
      t &= keep;
      e &= keep;
    }
    unsigned long long sum;
    carry = _addcarry_u64(carry, ~t, e, &sum);
    if (t && done < 64) {  // never 64 unless a text held `end`
      has |= _pext_u64(sum & t, t) << done;
      done += static_cast<unsigned>(__builtin_popcountll(t));
    }
  }
  return has;
}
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

uint64_t ContainsEachEnded(const char* buf, size_t bufSize, const uint32_t* starts, size_t count,
                           std::string_view needle, char end) {
#ifdef VELK_HAVE_AVX2
  const size_t m = needle.size();
  if (kUseAVX2Bmi2 && m >= 1 && m <= 4 && needle.find(end) == std::string_view::npos && count > 0)
    return containsEachEndedAVX2(reinterpret_cast<const uint8_t*>(buf), bufSize, starts[0], starts[count],
                                 reinterpret_cast<const uint8_t*>(needle.data()), m,
                                 static_cast<uint8_t>(end));
#endif
  return ContainsEach(buf, bufSize, starts, count, needle);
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
