#include "helvane/McpHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(McpHttpServer, RequestIdsHaveAtLeastEightDigits) {
  const std::vector<std::pair<int64_t, std::string>> cases = {{1, "REQ-00000001"},
                                                               {42, "REQ-00000042"},
                                                               {99999999, "REQ-99999999"},
                                                               {100000000, "REQ-100000000"},
                                                               {1797145231007, "REQ-1797145231007"}};
  for (const auto& [counter, id] : cases) EXPECT_EQ(FormatRequestId(counter), id) << counter;
}

// A start numbers its requests from the wall clock's milliseconds, so a later start begins above.
TEST(McpHttpServer, FirstRequestNumberFollowsTheClock) {
  const int64_t first = FirstRequestNumber();
  EXPECT_GT(first, int64_t{1600000000000});  // after 2020
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(FirstRequestNumber(), first + 5);
}

}  // namespace
