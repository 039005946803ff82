#include "platform/heap.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kx71::platform {

bool keep_freed_memory() noexcept {
#if defined(__GLIBC__)
  // glibc maps blocks above the mmap threshold on their own and unmaps them
  // when freed, and gives the top of the heap back above the trim threshold;
  // by default both follow the largest block freed so far, capped at 32 MB,
  // below the 36 MB of one colour image.
  constexpr int kKeep = 1 << 30;
  const bool mapped = ::mallopt(M_MMAP_THRESHOLD, kKeep) == 1;
  const bool trimmed = ::mallopt(M_TRIM_THRESHOLD, kKeep) == 1;
  return mapped && trimmed;
#else
  return false;
#endif
}

}  // namespace kx71::platform
