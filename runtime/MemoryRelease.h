// Hands memory that the allocator keeps after a burst back to the system. A server that just
// freed a large amount (sessions ended, large messages or job output dropped) calls it, so that
// its footprint follows its live work rather than its largest moment. It walks every arena of
// the allocator, so it is for the end of a burst, not for a hot path.
#pragma once

void ReleaseFreeMemory();

// Fixes the allocator's thresholds at start, before any thread: blocks of 256 KiB and more (request
// bodies, messages, replies, job output) get pages of their own, which go back to the system as
// soon as they are freed, and a thread's heap gives back what is free at its top beyond 1 MiB.
// Left to adapt, the allocator raises both thresholds after the first large block is freed and
// then keeps every later one in the heaps of the threads that handled them, for good.
void ReturnLargeBlocksWhenFreed();
