// Runs the official MCP client script (node) against ostrakel and the reference stdio servers.
#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/process.h"

namespace {

TEST(GatewaySdkTest, OfficialClientThroughTheGatewayToTheReferenceServers) {
  ASSERT_TRUE(std::filesystem::exists(std::string(AMB_MCP_PEERS_DIR) + "/@modelcontextprotocol/sdk"))
      << "run scripts/setup to install the MCP test peers";
  ambtest::SpawnOptions options;
  // node from PATH, whatever folder it was installed in.
  options.args = {"node", "--test-reporter=tap", std::string(AMB_TESTS_DIR) + "/sdk_client_e2e.mjs"};
  options.env_set = {{"OSTRAKEL_BIN", OSTRAKEL_BIN},
                     {"AMB_MCP_PEERS_DIR", AMB_MCP_PEERS_DIR},
                     {"FAKE_CHILD_BIN", FAKE_CHILD_BIN}};
  auto result = ambtest::run("/usr/bin/env", options, std::chrono::seconds(150));
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

}  // namespace
