// Runs the official MCP client script (node) that sends lone surrogates through ostrakel to the
// reference "everything" server.
#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/process.h"

namespace {

TEST(GatewaySdkTest, OfficialClientsLoneSurrogatesPassTheGatewayBothWays) {
  ASSERT_TRUE(std::filesystem::exists(std::string(AMB_MCP_PEERS_DIR) + "/@modelcontextprotocol/sdk"))
      << "run scripts/setup to install the MCP test peers";
  ambtest::SpawnOptions options;
  options.args = {"node", "--test-reporter=tap", std::string(AMB_TESTS_DIR) + "/sdk_json_values_e2e.mjs"};
  options.env_set = {{"OSTRAKEL_BIN", OSTRAKEL_BIN}, {"AMB_MCP_PEERS_DIR", AMB_MCP_PEERS_DIR}};
  auto result = ambtest::run("/usr/bin/env", options, std::chrono::seconds(90));
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

}  // namespace
