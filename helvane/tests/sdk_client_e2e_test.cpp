// The official MCP TypeScript SDK client against the running helvane binary.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "helvane/tests/HelvaneServer.h"

namespace {

using namespace std::chrono_literals;

// Runs the SDK client script under node, found through /usr/bin/env, passing it the installed SDK
// folder, the server URL and the token, with a 60 s limit. The script must exit with 0 and print
// one JSON object on stdout. Any other output or exit code fails the calling test and yields an
// empty object, so the caller's own checks fail instead of the test stopping on bad data.
TJson RunClient(const std::string& url, const std::string& token) {
  ambtest::SpawnOptions options;
  options.args = {"node", std::string(AMB_TESTS_DIR) + "/sdk_client.mjs", AMB_MCP_PEERS_DIR, url, token};
  const auto result = ambtest::run("/usr/bin/env", options, 60s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto parsed = ParseJsonText(result.out);
  EXPECT_TRUE(parsed && parsed->is_object()) << result.out << result.err;
  return parsed && parsed->is_object() ? *parsed : TJson::object();
}

// Tests that need the TypeScript SDK installed in the peers folder.
class SdkClient : public ::testing::Test {
 protected:
  // A missing SDK fails the test instead of skipping it, so a setup without it cannot pass
  // quietly.
  void SetUp() override {
    if (!std::filesystem::exists(std::string(AMB_MCP_PEERS_DIR) + "/@modelcontextprotocol/sdk/package.json"))
      GTEST_FAIL() << "the MCP SDK is not installed in " << AMB_MCP_PEERS_DIR << " (run scripts/setup)";
  }
};

// The desktop section is enabled, so the tool list differs from the default one. The fs_list call
// appears in the report only when the script made it, so it is checked only when present.
TEST_F(SdkClient, ConnectsListsAndCallsWithTheToken) {
  THelvaneServer server(TJson::parse(R"({"desktop":{"enabled":true}})"));
  ASSERT_TRUE(server.started());
  const TJson report = RunClient(server.url(), "test-token");
  ASSERT_EQ(report.value("ok", false), true) << JsonToText(report);
  EXPECT_EQ(report["server"], TJson::parse(R"({"name":"Quorvel-Helvane","version":"0.17.0-draft"})"));
  EXPECT_EQ(report["instructions"].get<std::string>().rfind("Only tools enabled", 0), 0u);
  EXPECT_EQ(report["ping"], TJson::object());
  EXPECT_TRUE(report["tools"].is_array());
  EXPECT_EQ(report["unknown"]["isError"], true);
  EXPECT_EQ(report["unknown"]["content"][0]["text"], "Unknown or disabled tool: no_such_tool");
  if (report.contains("fs_list")) {
    EXPECT_EQ(report["fs_list"]["isError"], false) << JsonToText(report["fs_list"]);
  }
}

// With an empty token the client must report a failure that mentions Unauthorized. The server must
// still be running afterwards, so a rejected client leaves the server up.
TEST_F(SdkClient, FailsCleanlyWithoutTheToken) {
  THelvaneServer server;
  ASSERT_TRUE(server.started());
  const TJson report = RunClient(server.url(), "");
  EXPECT_EQ(report.value("ok", true), false);
  EXPECT_NE(report.value("error", std::string()).find("Unauthorized"), std::string::npos) << JsonToText(report);
  EXPECT_TRUE(server.process().running());
}

}  // namespace
