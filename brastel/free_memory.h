// Handing memory that the C library's allocator keeps free back to the system.
#pragma once

namespace brastel {

// Returns the free memory of every allocator pool to the system. It walks all of them, so it is
// meant for the end of a burst, not for each freed block. Does nothing under a sanitizer, whose
// own allocator serves every allocation (the C library's heap was never set up).
void release_free_memory();

}  // namespace brastel
