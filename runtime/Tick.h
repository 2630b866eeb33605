// Monotonic time for polling loops and limits.
#pragma once

#include <cstdint>

// Milliseconds on a monotonic clock (unaffected by changes of the wall clock); never 0.
uint64_t TickMs();

// Sleeps the calling thread for the given number of milliseconds.
void SleepMs(uint32_t ms);
