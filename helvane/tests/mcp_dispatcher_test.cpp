/*
 * Tests drive TMcpDispatcher through a TToolRegistry of fake providers and compare the exact JSON
 * text of each reply: the request envelope, JSON-RPC error codes, notifications, tool listing
 * order and shutdown. The fixture registers two TFakeProvider objects with the same empty prefix,
 * then a null pointer, so both list their tools while calls resolve to the first. Tests without
 * the fixture build registries straight from a TServerConfig to count the providers it enables.
 * They also check that enabled desktop tools list nothing and that their backend throws, and that
 * BuildTool and the property helpers emit members in a fixed order.
 */
#include "helvane/McpDispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "helvane/DesktopBackend.h"
#include "helvane/DesktopToolProvider.h"

namespace {

// A provider with two tools: "echo" returns its arguments and request id, "fail" raises.
class TFakeProvider : public TToolProvider {
 public:
  // The prefix goes in front of both tool names; the fixture gives both instances "" so their
  // names collide on purpose.
  explicit TFakeProvider(std::string prefix) : prefix_(std::move(prefix)) {}
  void AddTools(TJson& tools) const override {
    tools.push_back(BuildTool(prefix_ + "echo", "Echoes.", ObjectSchema(TJson::object())));
    tools.push_back(BuildTool(prefix_ + "fail", "", ObjectSchema(TJson::object())));
  }
  bool HandlesTool(const std::string& name) const override {
    return name == prefix_ + "echo" || name == prefix_ + "fail";
  }
  // "fail" throws with the prefix in the message, which the dispatcher turns into a tool result
  // with isError true ("tool failed: " in the cases). "echo" returns the arguments, the request id
  // and the prefix, so a test can see what the dispatcher passed and which provider ran.
  TJson CallTool(const std::string& name, const TJson& arguments, const std::string& requestId) override {
    if (name == prefix_ + "fail") throw std::runtime_error("tool failed: " + prefix_);
    TJson data = TJson::object();
    data["arguments"] = arguments;
    data["request_id"] = requestId;
    data["provider"] = prefix_;
    return NewToolTextResultForTest(data);
  }
  // Counts calls so the listing test can check that registry shutdown reached the first provider
  // exactly once.
  void Shutdown() override { ++shutdowns; }
  int shutdowns = 0;

 private:
  // Gives the usual tool-result shape with an empty content array, so the reply text has content,
  // structuredContent and isError in that order.
  static TJson NewToolTextResultForTest(const TJson& data) {
    TJson r = TJson::object();
    r["content"] = TJson::array();
    r["structuredContent"] = data;
    r["isError"] = false;
    return r;
  }
  std::string prefix_;
};

// Both built-in providers are off, so only providers a test adds, or the desktop flag it turns on,
// take part.
TServerConfig NoProviders() {
  TServerConfig config;
  config.filesystem.enabled = false;
  config.processes.enabled = false;
  return config;
}

class McpDispatcherTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, config_, logger_, registry_, dispatcher_, so the
  // registry gets a finished config and the dispatcher a finished registry; reordering the fields
  // would break this.
  McpDispatcherTest() : config_(NoProviders()), logger_("", 0), registry_(config_, logger_), dispatcher_(registry_) {
    auto first = std::make_unique<TFakeProvider>("");
    // Raw pointer taken before ownership moves into the registry; it stays usable as long as
    // registry_ lives.
    first_ = first.get();
    registry_.RegisterProvider(std::move(first));
    // A second provider that also claims "echo": the first one registered wins.
    registry_.RegisterProvider(std::make_unique<TFakeProvider>(""));
    // The listing test shows only four tools, so this null entry adds none and does not stop
    // listing.
    registry_.RegisterProvider(nullptr);
  }
  // The reply as text, or "(none)" for a notification.
  std::string Dispatch(const std::string& requestText, bool* notification = nullptr) {
    // TJson::parse throws on malformed text; every request used here is valid JSON.
    const TJson request = TJson::parse(requestText);
    // Starts true so the check below proves DispatchRequest sets the flag itself for requests that
    // carry an id.
    bool isNotification = true;
    // This fixed id is what "echo" returns as request_id in the cases.
    auto reply = dispatcher_.DispatchRequest(&request, isNotification, "REQ-00000042");
    if (notification) *notification = isNotification;
    // A reply is returned exactly when the request is not a notification; every dispatch checks
    // this.
    EXPECT_EQ(isNotification, !reply.has_value());
    return reply ? JsonToText(*reply) : "(none)";
  }
  TServerConfig config_;
  TServerLogger logger_;
  TToolRegistry registry_;
  TMcpDispatcher dispatcher_;
  TFakeProvider* first_ = nullptr;
};

TEST_F(McpDispatcherTest, AnswersEnvelopesAndErrors) {
  // The same result is expected with or without params, so a client's protocolVersion, such as
  // "1999", does not change what initialize answers.
  const std::string initResult =
      R"({ "protocolVersion" : "2025-11-25", "capabilities" : { "tools" : { "listChanged" : false } }, "serverInfo" : { "name" : "Quorvel-Helvane", "version" : "0.17.0-draft" }, "instructions" : "Only tools enabled in the server configuration are advertised. Filesystem paths and process working directories remain restricted to the configured workspace. Desktop tools expose basic Windows window management, visual observation, and raw keyboard primitives when enabled; they do not claim general GUI automation." })";
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  // Envelope faults give -32600, unknown methods -32601 and bad tools/call params -32602, the
  // JSON-RPC 2.0 codes, with id null when none was sent. A request that fails the envelope checks
  // is answered even without an id. An unknown tool or a thrown tool error is a normal result with
  // isError true, not a JSON-RPC error, and non-object arguments reach the tool as {}.
  const std::vector<Case> cases = {
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({ "jsonrpc" : "2.0", "id" : 1, "result" : {} })"},
      {"string id", R"({"jsonrpc":"2.0","id":"a-1","method":"ping","params":[1]})",
       R"({ "jsonrpc" : "2.0", "id" : "a-1", "result" : {} })"},
      {"null id is answered", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({ "jsonrpc" : "2.0", "id" : null, "result" : {} })"},
      {"fractional id echoed", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       R"({ "jsonrpc" : "2.0", "id" : 1.5, "result" : {} })"},
      {"initialize without params", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       R"({ "jsonrpc" : "2.0", "id" : 1, "result" : )" + initResult + " }"},
      {"initialize with any params", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})",
       R"({ "jsonrpc" : "2.0", "id" : 1, "result" : )" + initResult + " }"},
      {"wrong jsonrpc", R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       R"({ "jsonrpc" : "2.0", "id" : 3, "error" : { "code" : -32600, "message" : "jsonrpc must be \"2.0\"" } })"},
      {"jsonrpc as number and no id", R"({"jsonrpc":2,"method":"ping"})",
       R"({ "jsonrpc" : "2.0", "id" : null, "error" : { "code" : -32600, "message" : "jsonrpc must be \"2.0\"" } })"},
      {"missing method without id", R"({"jsonrpc":"2.0"})",
       R"({ "jsonrpc" : "2.0", "id" : null, "error" : { "code" : -32600, "message" : "Missing method" } })"},
      {"method not a string", R"({"jsonrpc":"2.0","id":4,"method":5})",
       R"({ "jsonrpc" : "2.0", "id" : 4, "error" : { "code" : -32600, "message" : "Missing method" } })"},
      {"method names are exact", R"({"jsonrpc":"2.0","id":5,"method":"Ping"})",
       R"({ "jsonrpc" : "2.0", "id" : 5, "error" : { "code" : -32601, "message" : "Method not found: Ping" } })"},
      {"params not an object", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":[]})",
       R"({ "jsonrpc" : "2.0", "id" : 6, "error" : { "code" : -32602, "message" : "Missing params" } })"},
      {"missing tool name", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":""}})",
       R"({ "jsonrpc" : "2.0", "id" : 7, "error" : { "code" : -32602, "message" : "Missing tool name" } })"},
      {"tools/call without params", R"({"jsonrpc":"2.0","id":6,"method":"tools/call"})",
       R"({ "jsonrpc" : "2.0", "id" : 6, "error" : { "code" : -32602, "message" : "Missing params" } })"},
      {"tool name not a string", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":5}})",
       R"({ "jsonrpc" : "2.0", "id" : 7, "error" : { "code" : -32602, "message" : "Missing tool name" } })"},
      {"tool name absent", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"arguments":{}}})",
       R"({ "jsonrpc" : "2.0", "id" : 7, "error" : { "code" : -32602, "message" : "Missing tool name" } })"},
      {"unknown tool is a tool result", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope"}})",
       R"({ "jsonrpc" : "2.0", "id" : 8, "result" : { "content" : [{ "type" : "text", "text" : "Unknown or disabled tool: nope" }], "isError" : true } })"},
      {"tool failure is a tool result", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"fail"}})",
       R"({ "jsonrpc" : "2.0", "id" : 9, "result" : { "content" : [{ "type" : "text", "text" : "tool failed: " }], "isError" : true } })"},
      {"arguments passed with request id",
       R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"echo","arguments":{"a":[1,"x"]}}})",
       R"({ "jsonrpc" : "2.0", "id" : 10, "result" : { "content" : [], "structuredContent" : { "arguments" : { "a" : [1, "x"] }, "request_id" : "REQ-00000042", "provider" : "" }, "isError" : false } })"},
      {"arguments not an object become {}",
       R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
       R"({ "jsonrpc" : "2.0", "id" : 11, "result" : { "content" : [], "structuredContent" : { "arguments" : {}, "request_id" : "REQ-00000042", "provider" : "" }, "isError" : false } })"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dispatch(c.request), c.reply) << c.name;
}

// Without an id a request is a notification: no reply is returned and the flag is set, for a tool
// that would throw and for a method that gets no case above.
TEST_F(McpDispatcherTest, NotificationsAreNeitherRunNorAnswered) {
  bool notification = false;
  EXPECT_EQ(Dispatch(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"fail"}})", &notification), "(none)");
  EXPECT_TRUE(notification);
  EXPECT_EQ(Dispatch(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", &notification), "(none)");
  EXPECT_TRUE(notification);
}

// A null pointer and a JSON array get the same -32600 reply with id null, and the flag is cleared
// because this error is still answered.
TEST_F(McpDispatcherTest, NonObjectRequests) {
  bool notification = true;
  auto reply = dispatcher_.DispatchRequest(nullptr, notification, "R");
  EXPECT_FALSE(notification);
  ASSERT_TRUE(reply);
  EXPECT_EQ(JsonToText(*reply),
            R"({ "jsonrpc" : "2.0", "id" : null, "error" : { "code" : -32600, "message" : "Request must be an object" } })");
  const TJson array = TJson::array();
  EXPECT_EQ(JsonToText(*dispatcher_.DispatchRequest(&array, notification, "R")), JsonToText(*reply));
}

// The list joins each provider's tools in registration order and keeps duplicate names, so "echo"
// and "fail" appear twice.
TEST_F(McpDispatcherTest, ListsToolsOfEveryProviderInOrderAndShutsThemDown) {
  const std::string reply = Dispatch(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(reply,
            R"({ "jsonrpc" : "2.0", "id" : 1, "result" : { "tools" : [)"
            R"({ "name" : "echo", "description" : "Echoes.", "inputSchema" : { "type" : "object", "properties" : {}, "required" : [], "additionalProperties" : false } }, )"
            R"({ "name" : "fail", "description" : "", "inputSchema" : { "type" : "object", "properties" : {}, "required" : [], "additionalProperties" : false } }, )"
            R"({ "name" : "echo", "description" : "Echoes.", "inputSchema" : { "type" : "object", "properties" : {}, "required" : [], "additionalProperties" : false } }, )"
            R"({ "name" : "fail", "description" : "", "inputSchema" : { "type" : "object", "properties" : {}, "required" : [], "additionalProperties" : false } }] } })");
  registry_.Shutdown();
  EXPECT_EQ(first_->shutdowns, 1);
}

// Defaults enable filesystem and processes (2), and adding terminal and desktop gives 4. Processes
// stay enabled in the third case, yet with all four allow flags false no provider is made; a
// single allowed flag such as shell_start is enough for one.
TEST(ToolRegistry, CreatesTheProvidersTheConfigurationEnables) {
  struct Case {
    const char* name;
    std::function<void(TServerConfig&)> setup;
    size_t providers;
  };
  const std::vector<Case> cases = {
      {"defaults: filesystem and processes", [](TServerConfig&) {}, 2},
      {"everything", [](TServerConfig& c) { c.terminal.enabled = c.desktop.enabled = true; }, 4},
      {"processes without an allowed tool",
       [](TServerConfig& c) {
         c.filesystem.enabled = false;
         c.processes.allow_process_exec = c.processes.allow_shell_exec = false;
         c.processes.allow_process_start = c.processes.allow_shell_start = false;
       },
       0},
      {"only shell_start", [](TServerConfig& c) {
         c.filesystem.enabled = false;
         c.processes.allow_process_exec = c.processes.allow_shell_exec = c.processes.allow_process_start = false;
       }, 1},
      {"desktop only", [](TServerConfig& c) {
         c.filesystem.enabled = c.processes.enabled = false;
         c.desktop.enabled = true;
       }, 1},
  };
  for (const auto& c : cases) {
    TServerConfig config;
    // The workspace root points into the test temp directory for the cases that keep the
    // filesystem provider.
    config.filesystem.workspace_root = ::testing::TempDir() + "helvane-registry-ws";
    c.setup(config);
    TServerLogger logger("", 0);
    TToolRegistry registry(config, logger);
    EXPECT_EQ(registry.ProviderCount(), c.providers) << c.name;
  }
}

TEST(DesktopTools, OfferNothingAndTheBackendFailsEveryOperation) {
  TServerConfig config = NoProviders();
  config.desktop.enabled = true;
  TServerLogger logger("", 0);
  TToolRegistry registry(config, logger);
  // Desktop being enabled adds a provider (the count test gives 1), yet it lists no tools and
  // calls to them get the unknown-or-disabled result.
  EXPECT_EQ(JsonToText(registry.ListTools()), R"({ "tools" : [] })");
  EXPECT_EQ(JsonToText(registry.CallTool("desktop_capture", TJson::object(), "R")),
            R"({ "content" : [{ "type" : "text", "text" : "Unknown or disabled tool: desktop_capture" }], "isError" : true })");

  TDesktopToolProvider provider(config, logger);
  EXPECT_FALSE(provider.HandlesTool("desktop_windows"));
  const TJson args = TJson::object();
  struct Op {
    std::function<void()> run;
    std::string message;
  };
  // Each runtime operation throws std::exception with a fixed message; the loop fails any
  // operation that returns normally.
  const std::vector<Op> ops = {
      {[&] { provider.Runtime().ListWindows(args); }, "Desktop window control is not implemented on this platform yet"},
      {[&] { provider.Runtime().PerformWindowAction(args); }, "Desktop window control is not implemented on this platform yet"},
      {[&] { provider.Runtime().Capture(args, 32768); }, "Desktop capture is not implemented on this platform yet"},
      {[&] { provider.Runtime().SendInput(args); }, "Desktop input is not implemented on this platform yet"},
  };
  for (const auto& op : ops) {
    try {
      op.run();
      ADD_FAILURE() << "no failure for " << op.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), op.message);
    }
  }
  // Capture throws but first resets its output: width 5 becomes 0 and title "x" becomes "", so a
  // caller never reads stale values after a failure.
  TUnavailableDesktopBackend backend;
  TDesktopCaptureResult result;
  result.width = 5;
  result.window_title = "x";
  EXPECT_THROW(backend.Capture(args, 0, result), std::exception);
  EXPECT_EQ(result.width, 0);
  EXPECT_EQ(result.window_title, "");
}

// Each helper writes its members in a fixed order, for example integer default, minimum, maximum,
// then description. An empty description is left out. Properties keep insertion order, required
// follows the given list, and the last BuildTool argument appears as "_meta".
TEST(ToolSchema, BuildsDefinitionsWithFixedMemberOrder) {
  TJson properties = TJson::object();
  properties["path"] = StringProperty("Directory");
  properties["plain"] = StringProperty("");
  properties["limit"] = IntegerProperty(1048576, 1, 16777216, "");
  properties["range"] = IntegerRangeProperty(0, 100000, "Chars");
  properties["recursive"] = BooleanProperty(true, "Walk");
  properties["args"] = ArrayProperty(StringProperty(""), "Arguments");
  const TJson tool = BuildTool("t", "", ObjectSchema(properties, {"path", "limit"}), TJson{{"k", 1}});
  EXPECT_EQ(JsonToText(tool),
            R"({ "name" : "t", "description" : "", "inputSchema" : { "type" : "object", "properties" : { )"
            R"("path" : { "type" : "string", "description" : "Directory" }, "plain" : { "type" : "string" }, )"
            R"("limit" : { "type" : "integer", "default" : 1048576, "minimum" : 1, "maximum" : 16777216 }, )"
            R"("range" : { "type" : "integer", "minimum" : 0, "maximum" : 100000, "description" : "Chars" }, )"
            R"("recursive" : { "type" : "boolean", "default" : true, "description" : "Walk" }, )"
            R"("args" : { "type" : "array", "items" : { "type" : "string" }, "description" : "Arguments" } }, )"
            R"("required" : ["path", "limit"], "additionalProperties" : false }, "_meta" : { "k" : 1 } })");
}

}  // namespace
