/*
 * Compares the JSON text each envelope builder produces against exact expected strings, which pins
 * member order, null ids, empty results and optional members. Also checks that a reply owns its
 * copy of the id.
 */
#include "common/McpProtocol.h"

#include <gtest/gtest.h>

namespace {

// Each case compares JsonToText output verbatim. A result built as b then a prints as b then a, so
// insertion order is part of what is checked.
TEST(McpProtocol, BuildsEnvelopesWithFixedMemberOrder) {
  const TJson numberId = 1;
  const TJson stringId = "abc";
  const TJson nullId = nullptr;
  // The builders do not reject a fractional id; it is echoed back as 1.5.
  const TJson fractionId = 1.5;
  struct Case {
    const char* name;
    TJson value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"result without id or result", NewJsonRpcResult(nullptr), R"({ "jsonrpc" : "2.0", "id" : null, "result" : {} })"},
      {"ping", NewJsonRpcResult(&numberId), R"({ "jsonrpc" : "2.0", "id" : 1, "result" : {} })"},
      {"string id and result", NewJsonRpcResult(&stringId, TJson{{"b", 1}, {"a", 2}}),
       R"({ "jsonrpc" : "2.0", "id" : "abc", "result" : { "b" : 1, "a" : 2 } })"},
      {"null id kept", NewJsonRpcResult(&nullId, TJson::array()), R"({ "jsonrpc" : "2.0", "id" : null, "result" : [] })"},
      {"fractional id echoed", NewJsonRpcError(&fractionId, -32601, "Method not found: x"),
       R"({ "jsonrpc" : "2.0", "id" : 1.5, "error" : { "code" : -32601, "message" : "Method not found: x" } })"},
      {"error without id", NewJsonRpcError(nullptr, -32600, "Only single JSON-RPC objects are supported"),
       R"({ "jsonrpc" : "2.0", "id" : null, "error" : { "code" : -32600, "message" : "Only single JSON-RPC objects are supported" } })"},
      {"error with data", NewJsonRpcError(&stringId, -32602, "bad", TJson{{"k", true}}),
       R"({ "jsonrpc" : "2.0", "id" : "abc", "error" : { "code" : -32602, "message" : "bad", "data" : { "k" : true } } })"},
      {"tool text", NewToolTextResult("Done.\n", std::nullopt, false),
       R"({ "content" : [{ "type" : "text", "text" : "Done.\n" }], "isError" : false })"},
      {"tool text with structured content", NewToolTextResult("x", TJson{{"path", "."}}, true),
       R"({ "content" : [{ "type" : "text", "text" : "x" }], "structuredContent" : { "path" : "." }, "isError" : true })"},
      {"structured content may be empty", NewToolTextResult("", TJson::object(), false),
       R"({ "content" : [{ "type" : "text", "text" : "" }], "structuredContent" : {}, "isError" : false })"},
  };
  // The case name goes into the failure message, so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(JsonToText(c.value), c.text) << c.name;
}

// Changing the caller's id after building must leave the id in the reply unchanged.
TEST(McpProtocol, CopiesTheIdRatherThanSharingIt) {
  TJson id = TJson{{"nested", 1}};
  TJson reply = NewJsonRpcResult(&id);
  id["nested"] = 2;
  EXPECT_EQ(reply["id"]["nested"], 1);
}

}  // namespace
