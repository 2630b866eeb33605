#include "runtime/MemoryRelease.h"

#include <malloc.h>

void ReleaseFreeMemory() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator serves every allocation there; the C library's heap it would trim was
  // never set up, and trimming it crashes.
#else
  ::malloc_trim(0);
#endif
}

void FixAllocatorThresholds() {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
}
