// Runs the official MCP client scripts (node) against ostrakel and the reference stdio servers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testsupport/process.h"

namespace {

// Runs one node test script of this folder; its own assertions decide, node's exit code tells.
void RunSdkScript(const std::string& script, std::chrono::seconds limit) {
  ASSERT_TRUE(std::filesystem::exists(std::string(AMB_MCP_PEERS_DIR) + "/@modelcontextprotocol/sdk"))
      << "run scripts/setup to install the MCP test peers";
  ambtest::SpawnOptions options;
  // node from PATH, whatever folder it was installed in.
  options.args = {"node", "--test-reporter=tap", std::string(AMB_TESTS_DIR) + "/" + script};
  options.env_set = {{"OSTRAKEL_BIN", OSTRAKEL_BIN},
                     {"AMB_MCP_PEERS_DIR", AMB_MCP_PEERS_DIR},
                     {"FAKE_CHILD_BIN", FAKE_CHILD_BIN}};
  auto result = ambtest::run("/usr/bin/env", options, limit);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(GatewaySdkTest, OfficialClientThroughTheGatewayToTheReferenceServers) {
  RunSdkScript("sdk_client_e2e.mjs", std::chrono::seconds(240));
}

// The client sends lone surrogates through ostrakel to the reference "everything" server.
TEST(GatewaySdkTest, OfficialClientsLoneSurrogatesPassTheGatewayBothWays) {
  RunSdkScript("sdk_json_values_e2e.mjs", std::chrono::seconds(90));
}

}  // namespace
