// The child bridge speaking to the reference stdio server from npm.
#include <gtest/gtest.h>

#include <filesystem>

#include "gateway/McpStdioProcess.h"
#include "gateway/tests/GatewayTestSupport.h"
#include "testsupport/tempdir.h"

namespace ostrakel {
namespace {

TEST(McpStdioProcessPeerTest, TalksToTheReferenceServer) {
  const std::string server = std::string(AMB_MCP_PEERS_DIR) + "/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(std::filesystem::exists(server)) << "run scripts/setup to install the MCP test peers";
  ambtest::TempDir dir;
  TGatewayConfig config;
  config.Executable = "node";
  config.Args = {server, "stdio"};
  TGatewayLogger logger(gllDebug, dir.file("gw.log"));
  // The tag prefixes this bridge's log lines, as the stderr check at the end shows.
  TStdioMcpProcess child(config, logger, "peer0001");
  child.Start();
  std::string response, error;
  // The third argument is the id key the answer is matched by; the request's spaced-out layout
  // does not change it, and the answer is searched in the server's compact form.
  ASSERT_TRUE(child.SendRequest(
      R"({ "jsonrpc" : "2.0", "id" : 1, "method" : "initialize", "params" : { "protocolVersion" : "2025-11-25", )"
      R"("capabilities" : {}, "clientInfo" : { "name" : "t", "version" : "1" } } })",
      "1", 120000, response, error))
      << error;
  EXPECT_NE(response.find("\"protocolVersion\":\"2025-11-25\""), std::string::npos) << response;
  // A notification gets no answer, so it is only written, not waited for.
  ASSERT_TRUE(child.SendMessage(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", error)) << error;
  // A string id and a large integer id each get their own answer.
  ASSERT_TRUE(child.SendRequest(R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})", "\"list\"", 120000, response,
                                error))
      << error;
  EXPECT_NE(response.find("\"name\":\"echo\""), std::string::npos);
  // 9007199254740991 is 2^53 - 1, the largest integer a double holds exactly; the answer must
  // carry that id text unchanged.
  ASSERT_TRUE(child.SendRequest(
      R"({"jsonrpc":"2.0","id":9007199254740991,"method":"tools/call","params":{"name":"echo","arguments":{"message":"\u001b ü"}}})",
      "9007199254740991", 120000, response, error))
      << error;
  // The ESC byte stays a JSON escape in the echoed text.
  EXPECT_NE(response.find(R"("text":"Echo: \u001b ü")"), std::string::npos) << response;
  EXPECT_NE(response.find(R"("id":9007199254740991)"), std::string::npos) << response;
  // Its stderr chatter is logged, and it ends when closed.
  pid_t pid = child.Pid();
  // process_gone also counts an ended child not yet reaped as gone.
  child.Close();
  EXPECT_TRUE(ambtest::process_gone(pid));
  std::string log = ambtest::read_file(dir.file("gw.log"));
  EXPECT_NE(log.find("[peer0001] child stderr: "), std::string::npos);
}

}  // namespace
}  // namespace ostrakel
