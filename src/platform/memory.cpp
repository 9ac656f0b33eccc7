#include "platform/memory.h"

#include <cstdint>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace velk::memory {

void ReturnLargeBlocksToSystem() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(__GLIBC__)
    // A fixed threshold also turns off the dynamic adjustment.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
  });
}

void TrimHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

#if defined(__linux__)
namespace {

// madvise() over the whole `unit`-aligned blocks inside [p, p + bytes).
void adviseWithin(void* p, size_t bytes, uintptr_t unit, int advice) {
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + unit - 1) & ~(unit - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(unit - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, advice);
}

}  // namespace
#endif

void PreferLargePages(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  adviseWithin(p, bytes, uintptr_t{2} << 20, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void Prefault(void* p, size_t bytes) {
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it, harmlessly
#endif
  static const auto kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  adviseWithin(p, bytes, kPage, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

#if defined(_WIN32)
char* ReserveSpace(size_t bytes) {
  return static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS));
}

bool CommitSpace(char* p, size_t bytes) {
  return VirtualAlloc(p, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}
#else
// Reserved without access, so that the range counts against no commit
// limit until a piece of it is committed.
char* ReserveSpace(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

bool CommitSpace(char* p, size_t bytes) { return mprotect(p, bytes, PROT_READ | PROT_WRITE) == 0; }
#endif

}  // namespace velk::memory
