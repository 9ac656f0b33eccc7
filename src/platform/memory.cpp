#include "platform/memory.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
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

}  // namespace velk::memory
