#include "runtime/WakeFd.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace {

bool Readable(const TWakeFd& wake, int timeoutMs) {
  pollfd pfd{wake.Fd(), POLLIN, 0};
  return ::poll(&pfd, 1, timeoutMs) == 1 && (pfd.revents & POLLIN) != 0;
}

// Signals from any thread, however many, wake one sleeper until it clears them all at once.
TEST(WakeFd, SignalsWakeUntilCleared) {
  TWakeFd wake;
  ASSERT_GE(wake.Fd(), 0);
  EXPECT_FALSE(Readable(wake, 0));
  std::thread other([&] {
    wake.Signal();
    wake.Signal();
  });
  EXPECT_TRUE(Readable(wake, 30000));
  other.join();
  EXPECT_TRUE(Readable(wake, 0));
  wake.Clear();
  EXPECT_FALSE(Readable(wake, 0));
  wake.Clear();  // nothing to clear: returns at once
  EXPECT_FALSE(Readable(wake, 0));
}

}  // namespace
