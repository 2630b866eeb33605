/*
 * Calls malloc_trim(0), except in AddressSanitizer and ThreadSanitizer builds.
 */
#include "brastel/free_memory.h"

#include <malloc.h>

namespace brastel {

void release_free_memory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  ::malloc_trim(0);
#endif
}

}  // namespace brastel
