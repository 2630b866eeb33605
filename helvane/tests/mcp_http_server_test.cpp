#include "helvane/McpHttpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(McpHttpServer, RequestIdsHaveAtLeastEightDigits) {
  const std::vector<std::pair<int64_t, std::string>> cases = {{1, "REQ-00000001"},
                                                               {42, "REQ-00000042"},
                                                               {99999999, "REQ-99999999"},
                                                               {100000000, "REQ-100000000"},
                                                               {1797145231007, "REQ-1797145231007"}};
  for (const auto& [counter, id] : cases) EXPECT_EQ(FormatRequestId(counter), id) << counter;
}

// Request numbers follow the wall clock in microseconds, so a later start begins above every
// number issued before; requests faster than the clock count up by one, never repeating a number.
TEST(McpHttpServer, RequestNumbersFollowTheClockAndNeverRepeat) {
  std::atomic<int64_t> last{0};
  const int64_t before = ClockRequestNumber();
  EXPECT_GT(before, int64_t{1600000000000000});  // after 2020
  const int64_t first = NextRequestNumber(last);
  EXPECT_GE(first, before);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(NextRequestNumber(last), first + 5000);

  // Threads taking numbers at once each get their own.
  std::vector<std::vector<int64_t>> taken(4);
  std::vector<std::thread> takers;
  for (auto& mine : taken) {
    takers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) mine.push_back(NextRequestNumber(last));
    });
  }
  for (std::thread& t : takers) t.join();
  std::set<int64_t> all;
  for (const auto& mine : taken) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), 20000u);
}

}  // namespace
