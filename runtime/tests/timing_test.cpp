/*
 * Checks three timing helpers: the millisecond tick counter, a manual-reset event shared by
 * several threads, and the local timestamp formatter. The formatter is checked twice, once for its
 * shape on the current time and once against a fixed instant formatted by hand through the local
 * zone.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "runtime/Event.h"
#include "runtime/LocalTime.h"
#include "runtime/Tick.h"

namespace {

// The upper bound of 5000 ms allows for a slow or loaded machine, but still catches a tick that is
// not in milliseconds.
TEST(Tick, IsMonotonicAndCountsMilliseconds) {
  const uint64_t a = TickMs();
  EXPECT_GT(a, 0u);
  SleepMs(20);
  const uint64_t b = TickMs();
  EXPECT_GE(b - a, 20u);
  EXPECT_LT(b - a, 5000u);
}

TEST(Event, StaysSetUntilResetAndWakesEveryWaiter) {
  TEvent event;
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.Wait(10));

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  // A waiter counts itself only if its Wait returns true within 10 s, so a missed wake leaves
  // woken below 3.
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { if (event.Wait(10000)) ++woken; });
  // Gives the waiters time to block before Set, so that Set is the thing that releases them.
  SleepMs(20);
  event.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(event.Wait(0));  // manual reset: still set
  EXPECT_TRUE(event.Wait(-1));
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
  EXPECT_TRUE(TEvent(true).IsSet());
}

TEST(LocalTime, FormatsStampsWithMilliseconds) {
  EXPECT_TRUE(std::regex_match(LocalTimestamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
  // A fixed instant, read back through the local zone so the test holds in any zone.
  const auto when = std::chrono::system_clock::from_time_t(1772355907) + std::chrono::milliseconds(42);
  // The same instant as `when` without its 42 ms, so the seconds come from localtime_r and only
  // the ".042" is fixed.
  std::time_t t = 1772355907;
  std::tm tm{};
  localtime_r(&t, &tm);
  char expected[64];
  std::snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d.042", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  EXPECT_EQ(FormatLocalTimestamp(when), expected);
  // 23 characters: a 10-character date, a space, an 8-character time, then a dot and 3 digits of
  // milliseconds.
  EXPECT_EQ(FormatLocalTimestamp(when).size(), 23u);
}

}  // namespace
