#include "helvane/McpHttpServer.h"

#include <gtest/gtest.h>

namespace {

TEST(McpHttpServer, RequestIdsHaveAtLeastEightDigits) {
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {1, "REQ-00000001"}, {42, "REQ-00000042"}, {99999999, "REQ-99999999"}, {100000000, "REQ-100000000"}};
  for (const auto& [counter, id] : cases) EXPECT_EQ(FormatRequestId(counter), id) << counter;
}

}  // namespace
