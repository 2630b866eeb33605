// Hands memory that the allocator keeps after a burst back to the system. A server that just
// freed a large amount (sessions ended, large messages or job output dropped) calls it, so that
// its footprint follows its live work rather than its largest moment. It walks every arena of
// the allocator, so it is for the end of a burst, not for a hot path.
#pragma once

void ReleaseFreeMemory();
