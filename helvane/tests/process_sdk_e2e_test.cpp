// The process tools through the official MCP TypeScript SDK client against the running helvane binary.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "helvane/tests/HelvaneServer.h"

namespace {

using namespace std::chrono_literals;

// The node script gets the SDK folder, the server URL and a token, and prints one JSON object
// whose keys are tool names (plus process_cancel2) holding each call's result; this test only
// checks that object.
TEST(ProcessSdkClient, EveryProcessToolWorksOverMcp) {
  // A missing SDK fails the test instead of skipping it, so an unprepared machine cannot pass
  // silently.
  if (!std::filesystem::exists(std::string(AMB_MCP_PEERS_DIR) + "/@modelcontextprotocol/sdk/package.json"))
    GTEST_FAIL() << "the MCP SDK is not installed in " << AMB_MCP_PEERS_DIR << " (run scripts/setup)";
  // The filesystem tools are off, so the listed tools are only the process ones, and console
  // mirroring is off to keep the server's output quiet.
  THelvaneServer server(TJson::parse(R"({"filesystem":{"enabled":false},"processes":{"enabled":true,"mirror_output_to_console":false}})"));
  ASSERT_TRUE(server.started());

  ambtest::SpawnOptions options;
  options.args = {"node", std::string(AMB_TESTS_DIR) + "/process_sdk_client.mjs", AMB_MCP_PEERS_DIR, server.url(),
                  "test-token"};
  // Running through /usr/bin/env finds node on PATH; the 60 s limit bounds the whole client run.
  const auto result = ambtest::run("/usr/bin/env", options, 60s);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto parsed = ParseJsonText(result.out);
  // The script's entire stdout must parse as one JSON object; stdout and stderr are printed when
  // it does not.
  ASSERT_TRUE(parsed && parsed->is_object()) << result.out << result.err;
  const TJson& r = *parsed;
  ASSERT_EQ(r.value("ok", false), true) << JsonToText(r);

  // The list must match exactly, in this order, so an added, missing or reordered tool fails.
  EXPECT_EQ(r["tools"], TJson::parse(R"(["process_exec","shell_exec","process_start","shell_start",
                                         "process_status","process_wait","process_cancel"])"));
  EXPECT_EQ(r["process_exec"]["structuredContent"]["stdout"], "from sdk\n");
  EXPECT_EQ(r["process_exec"]["isError"], false);
  EXPECT_EQ(r["shell_exec"]["structuredContent"]["status"], "running");
  EXPECT_EQ(r["process_wait"]["structuredContent"]["status"], "completed");
  EXPECT_EQ(r["process_wait"]["structuredContent"]["stdout"], "slow\n");
  EXPECT_EQ(r["process_start"]["structuredContent"]["status"], "running");
  EXPECT_EQ(r["shell_start"]["structuredContent"]["status"], "running");
  EXPECT_EQ(r["process_status"]["structuredContent"]["running"], true);
  EXPECT_EQ(r["process_cancel"]["content"][0]["text"], "Process cancellation request completed.");
  EXPECT_EQ(r["process_cancel"]["structuredContent"]["termination_succeeded"], true);
  EXPECT_EQ(r["process_cancel2"]["structuredContent"]["found"], true);
}

}  // namespace
