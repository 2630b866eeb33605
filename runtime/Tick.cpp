#include "runtime/Tick.h"

#include <chrono>
#include <thread>

uint64_t TickMs() {
  using namespace std::chrono;
  // Offset by one so that callers may use 0 as "never".
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) + 1;
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
