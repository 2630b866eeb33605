// Hands memory that the allocator keeps after a burst back to the system. A server that just
// freed a large amount (sessions ended, large messages or job output dropped) calls it, so that
// its footprint follows its live work rather than its largest moment. It walks every arena of
// the allocator, so it is for the end of a burst, not for a hot path.
#pragma once

void ReleaseFreeMemory();

// Fixes the allocator's thresholds at start, before any thread. Blocks of up to 32 MiB (request
// bodies, messages, replies, job output) are served from the threads' heaps, so that a server busy
// with large requests reuses the same memory for the next one rather than mapping, faulting in and
// unmapping fresh pages at every growth of a buffer (with a threshold of 256 KiB that doubled the
// CPU time of a 1 MiB request); a heap gives back what is free at its top beyond 1 MiB as soon as
// it is freed, and ReleaseFreeMemory what is free inside it (the HTTP server calls it once large
// requests stop). Left to adapt, the allocator raises both thresholds after the first large block
// is freed, and every thread heap then keeps up to 64 MiB free at its top, which no trim reaches:
// hundreds of megabytes stayed after a burst of large requests on many connections.
void FixAllocatorThresholds();
