// The whole tool catalogue of the real helvane program with every tool on and the default limits,
// byte for byte: names, descriptions, and every argument's default and bounds as clients see them.
#include <gtest/gtest.h>

#include <string>

#include "helvane/tests/HelvaneServer.h"
#include "runtime/JsonText.h"
#include "testsupport/tempdir.h"

namespace {

TEST(ToolCatalogue, EveryToolWithDefaultLimitsIsListedExactly) {
  THelvaneServer server(TJson::parse(R"({
    "filesystem": {"allow_delete": true},
    "processes": {"enabled": true},
    "terminal": {"enabled": true}
  })"));
  ASSERT_TRUE(server.started()) << server.process().stderr_text();
  ambtest::HttpReply reply = server.Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.body, ambtest::read_file(std::string(AMB_TESTS_DIR) + "/testdata/tool_catalogue.json"));
}

}  // namespace
