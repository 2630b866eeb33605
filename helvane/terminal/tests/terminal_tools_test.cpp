// Terminal tools on scripted backends: the tool catalogue, argument parsing and its errors, the
// exact result texts, isError rules and structured content.
#include <gtest/gtest.h>

#include <list>
#include <map>

#include "helvane/terminal/TerminalError.h"
#include "helvane/terminal/TerminalToolProvider.h"
#include "helvane/terminal/tests/terminal_fakes.h"
#include "runtime/JsonText.h"
#include "testsupport/tempdir.h"
#include "testsupport/wait.h"

namespace helvane {
namespace {

// Builds a provider over a temporary workspace with the terminal enabled, a 64-byte read limit,
// and console mirroring and output logging switched off. Each session the provider opens gets a
// fresh fake backend driven by its own Script, so a test can feed output to the session and check
// the input it received.
struct Fixture {
  Fixture() {
    config.filesystem.workspace_root = dir.path();
    config.terminal.enabled = true;
    // The 64-byte limit reappears as the maximum and the default of terminal_read's max_bytes. It
    // is also why a 100-byte output is read as 64 bytes and then 36.
    config.terminal.maximum_read_bytes = 64;
    config.terminal.mirror_output_to_console = false;
    config.terminal.mirror_input_to_console = false;
    config.terminal.log_output = false;
    // Every backend the provider creates appends a Script and holds a reference to it. That is why
    // scripts is a std::list: emplace_back never moves earlier elements, so older sessions keep
    // valid references. scripts.back() always belongs to the most recently opened session.
    provider = std::make_unique<TTerminalToolProvider>(config, nullptr, [this] {
      scripts.emplace_back();
      return std::make_unique<TFakeBackend>(scripts.back());
    });
  }
  // Every call carries the same request ID. The result is the tool's JSON, and argument errors
  // arrive as exceptions.
  TJson Call(const std::string& name, const TJson& args) { return provider->CallTool(name, args, "REQ-00000009"); }
  // Reads the first content item, so it expects a result with at least one text entry.
  std::string Text(const TJson& result) { return result["content"][0]["text"].get<std::string>(); }
  // Returns the exception message, or an empty string when the call succeeds. A case that expects
  // an error but gets none therefore fails by comparing against "".
  std::string ErrorOf(const std::string& name, const TJson& args) {
    try {
      Call(name, args);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // The fake backend delivers output asynchronously. This helper polls terminal_status until
  // output_end_seq reaches end, so the read that follows sees every emitted byte instead of racing
  // the delivery.
  void WaitOutput(const std::string& id, uint64_t end) {
    ASSERT_TRUE(ambtest::WaitUntil([&] {
      TJson status = Call("terminal_status", {{"session_id", id}});
      return status["structuredContent"]["output_end_seq"].get<uint64_t>() >= end;
    })) << "output of " << id << " did not arrive";
  }
  ambtest::TempDir dir;
  TServerConfig config;
  // Declared before provider, so it is destroyed after it: members are destroyed in reverse order,
  // so the backends go away before the Scripts they reference.
  std::list<TFakeBackend::Script> scripts;
  std::unique_ptr<TTerminalToolProvider> provider;
};

// Checks the catalogue: the ten tools in their fixed order, and that HandlesTool accepts each name
// and is case-sensitive ("Terminal_open" is refused). It also spot-checks several schema
// fragments.
TEST(TerminalTools, CatalogueOrderSchemasAndNames) {
  Fixture f;
  TJson tools = TJson::array();
  f.provider->AddTools(tools);
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"terminal_open", "terminal_list", "terminal_observe", "terminal_read",
                                             "terminal_write", "terminal_key", "terminal_resize", "terminal_signal",
                                             "terminal_status", "terminal_close"}));
  for (const auto& n : names) EXPECT_TRUE(f.provider->HandlesTool(n));
  EXPECT_FALSE(f.provider->HandlesTool("Terminal_open"));
  // JsonToText writes members in insertion order with " : " and ", " separators, so these are
  // exact text comparisons.
  EXPECT_EQ(JsonToText(tools[0]["inputSchema"]["properties"]["arguments"]),
            R"({ "type" : "array", "items" : { "type" : "string", "description" : "One process argument" } })");
  EXPECT_EQ(JsonToText(tools[0]["inputSchema"]["properties"]["columns"]),
            R"({ "type" : "integer", "default" : 120, "minimum" : 1, "maximum" : 32767, "description" : "Initial PTY width in character cells" })");
  EXPECT_EQ(JsonToText(tools[1]["inputSchema"]),
            R"({ "type" : "object", "properties" : {}, "required" : [], "additionalProperties" : false })");
  // tools[3] is terminal_read. Its max_bytes maximum follows the configured maximum_read_bytes of
  // 64.
  EXPECT_EQ(JsonToText(tools[3]["inputSchema"]["properties"]["max_bytes"]["maximum"]), "64");
  // 9223372036854775807 is 2^63 − 1, the largest signed 64-bit value.
  EXPECT_EQ(JsonToText(tools[3]["inputSchema"]["properties"]["after_seq"]["maximum"]), "9223372036854775807");
  // tools[5] is terminal_key, which needs both a session and a key name.
  EXPECT_EQ(tools[5]["inputSchema"]["required"], TJson::array({"session_id", "key"}));
  EXPECT_EQ(tools[8]["inputSchema"]["properties"]["session_id"]["description"], "Terminal session ID");
}

// Every input schema without its descriptions: property order, types, defaults, bounds, required
// members and closed objects, against the configured limits (maximum_read_bytes is 64 here).
TEST(TerminalTools, InputSchemasGolden) {
  Fixture f;
  // Set after the fixture has built the provider. The expected schemas below still use 45000 as
  // the upper bound for wait_ms and quiet_ms.
  f.config.terminal.maximum_read_wait_ms = 45000;
  TJson tools = TJson::array();
  f.provider->AddTools(tools);
  // Descriptions go, except that of every session_id outside terminal_open, which is fixed text.
  auto strip = [](TJson schema, bool keepSessionId) {
    // The schema arrives by value, so the catalogue entry itself is untouched. Every property
    // description is removed, along with item descriptions such as the one on arguments. The only
    // exception is session_id when keepSessionId is true.
    for (auto& [name, property] : schema["properties"].items()) {
      if (name != "session_id" || !keepSessionId) property.erase("description");
      if (property.contains("items")) property["items"].erase("description");
    }
    return schema;
  };
  // The fixed session_id property that every tool except terminal_open is expected to carry,
  // description included.
  const std::string session = R"("session_id" : { "type" : "string", "description" : "Terminal session ID" })";
  const std::string closed = R"(, "additionalProperties" : false })";
  // The observe budget runs from 256 to 6144 whatever the read limit is. terminal_read's max_bytes
  // runs from 1 to 64 and defaults to 64, both taken from the fixture's limit.
  const std::map<std::string, std::string> expected = {
      {"terminal_open",
       R"({ "type" : "object", "properties" : { "executable" : { "type" : "string" }, )"
       R"("arguments" : { "type" : "array", "items" : { "type" : "string" } }, "cwd" : { "type" : "string" }, )"
       R"("session_id" : { "type" : "string" }, )"
       R"("columns" : { "type" : "integer", "default" : 120, "minimum" : 1, "maximum" : 32767 }, )"
       R"("rows" : { "type" : "integer", "default" : 40, "minimum" : 1, "maximum" : 32767 } }, )"
       R"("required" : ["executable"])" + closed},
      {"terminal_list", R"({ "type" : "object", "properties" : {}, "required" : [])" + closed},
      {"terminal_observe",
       R"({ "type" : "object", "properties" : { )" + session + ", " +
           R"("wait_ms" : { "type" : "integer", "default" : 3000, "minimum" : 0, "maximum" : 45000 }, )"
           R"("quiet_ms" : { "type" : "integer", "default" : 500, "minimum" : 0, "maximum" : 45000 }, )"
           R"("max_bytes" : { "type" : "integer", "default" : 6144, "minimum" : 256, "maximum" : 6144 } }, )"
           R"("required" : ["session_id"])" + closed},
      {"terminal_read",
       R"({ "type" : "object", "properties" : { )" + session + ", " +
           R"("after_seq" : { "type" : "integer", "minimum" : 0, "maximum" : 9223372036854775807 }, )"
           R"("wait_ms" : { "type" : "integer", "default" : 1000, "minimum" : 0, "maximum" : 45000 }, )"
           R"("max_bytes" : { "type" : "integer", "default" : 64, "minimum" : 1, "maximum" : 64 }, )"
           R"("include_raw" : { "type" : "boolean", "default" : false } }, "required" : ["session_id"])" + closed},
      {"terminal_write",
       R"({ "type" : "object", "properties" : { )" + session + ", " +
           R"("data" : { "type" : "string" }, "press_enter" : { "type" : "boolean", "default" : false }, )"
           R"("sensitive" : { "type" : "boolean", "default" : false } }, "required" : ["session_id", "data"])" +
           closed},
      {"terminal_key",
       R"({ "type" : "object", "properties" : { )" + session + ", " +
           R"("key" : { "type" : "string" }, "ctrl" : { "type" : "boolean", "default" : false }, )"
           R"("alt" : { "type" : "boolean", "default" : false }, "shift" : { "type" : "boolean", "default" : false } }, )"
           R"("required" : ["session_id", "key"])" + closed},
      {"terminal_resize",
       R"({ "type" : "object", "properties" : { )" + session + ", " +
           R"("columns" : { "type" : "integer", "minimum" : 1, "maximum" : 32767 }, )"
           R"("rows" : { "type" : "integer", "minimum" : 1, "maximum" : 32767 } }, )"
           R"("required" : ["session_id", "columns", "rows"])" + closed},
      {"terminal_signal",
       R"({ "type" : "object", "properties" : { )" + session + R"(, "signal" : { "type" : "string" } }, )"
           R"("required" : ["session_id", "signal"])" + closed},
      {"terminal_status", R"({ "type" : "object", "properties" : { )" + session + R"( }, "required" : ["session_id"])" + closed},
      {"terminal_close", R"({ "type" : "object", "properties" : { )" + session + R"( }, "required" : ["session_id"])" + closed},
  };
  // With the sizes equal, and with at() throwing for any name missing from the map, each tool is
  // compared against exactly one expected schema.
  ASSERT_EQ(tools.size(), expected.size());
  for (const auto& tool : tools) {
    const std::string name = tool["name"];
    EXPECT_EQ(JsonToText(strip(tool["inputSchema"], name != "terminal_open")), expected.at(name)) << name;
    // No tool carries a _meta member, and every tool keeps a non-empty description of its own.
    EXPECT_FALSE(tool.contains("_meta")) << name;
    EXPECT_FALSE(tool["description"].get<std::string>().empty()) << name;
  }
}

TEST(TerminalTools, OpenWriteReadObserveClose) {
  Fixture f;
  // The session ID is trimmed from " Dev " to "Dev". Later calls address it as "dev", so lookup
  // ignores case. Texts echo the caller's spelling ("[dev]"), while the list shows the stored
  // "Dev". PID 4242 comes from the fake backend.
  TJson open = f.Call("terminal_open", {{"executable", "bash"}, {"arguments", {"-i"}}, {"session_id", " Dev "}});
  EXPECT_EQ(f.Text(open),
            "INTERACTIVE TERMINAL OPENED AS Dev (PID 4242). Continue with terminal_observe and terminal_write; do not "
            "start the command again. terminal_read is raw/debug only.");
  EXPECT_FALSE(open["isError"].get<bool>());
  // A fresh session starts at the 120x40 defaults with every sequence at zero. 4194304 is 4 ×
  // 1048576, a capture limit of 4 MiB.
  EXPECT_EQ(JsonToText(open["structuredContent"]),
            R"({ "session_id" : "Dev", "process_id" : 4242, "running" : true, "closing" : false, "closed" : false, )"
            R"("exit_code" : null, "columns" : 120, "rows" : 40, "buffer_start_seq" : 0, "output_end_seq" : 0, )"
            R"("read_cursor_seq" : 0, "output_dropped" : false, "screen_mode" : "normal", "screen_version" : 0, )"
            R"("scrollback_start_seq" : 0, "scrollback_next_seq" : 0, "application_cursor_keys" : false, )"
            R"("capture_limit_bytes" : 4194304 })");

  // press_enter appends "\r", so "ls" becomes 3 bytes. The text form shows that carriage return as
  // a line break ("ls\n").
  TJson write = f.Call("terminal_write", {{"session_id", "dev"}, {"data", "ls"}, {"press_enter", true}});
  EXPECT_EQ(f.Text(write), "TERMINAL INPUT [dev] (3 bytes):\nls\n");
  EXPECT_EQ(JsonToText(write["structuredContent"]),
            R"({ "session_id" : "dev", "bytes_written" : 3, "sensitive" : false, "press_enter" : true, "input" : "ls\r" })");
  EXPECT_EQ(f.scripts.back().Written, "ls\r");
  // Empty data with press_enter still sends the single "\r" byte and is not rejected.
  TJson empty = f.Call("terminal_write", {{"session_id", "dev"}, {"data", ""}, {"press_enter", true}});
  EXPECT_EQ(f.Text(empty), "TERMINAL INPUT [dev] (1 bytes):\n\n");
  // Sensitive input reports only its byte count. The structured content leaves out the input
  // member entirely.
  TJson secret = f.Call("terminal_write", {{"session_id", "dev"}, {"data", "pw"}, {"sensitive", true}});
  EXPECT_EQ(f.Text(secret), "TERMINAL INPUT [dev]: 2 sensitive bytes sent (content hidden).");
  EXPECT_FALSE(secret["structuredContent"].contains("input"));

  // Ctrl with the letter o is sent as 1 byte. The display name upper-cases the letter to "Ctrl+O".
  TJson key = f.Call("terminal_key", {{"session_id", "dev"}, {"key", "o"}, {"ctrl", true}});
  EXPECT_EQ(f.Text(key), "TERMINAL KEY [dev]: Ctrl+O (1 bytes sent).");
  EXPECT_EQ(JsonToText(key["structuredContent"]),
            R"({ "session_id" : "dev", "key" : "o", "display_key" : "Ctrl+O", "ctrl" : true, "alt" : false, )"
            R"("shift" : false, "bytes_written" : 1, "application_cursor_keys" : false })");

  // 20 bytes in total: ESC[1m is 4, "file.txt" 8, ESC[0m 4, "\r\n" 2 and "$ " 2. WaitOutput waits
  // for exactly that end sequence.
  f.scripts.back().Emit("\x1b[1mfile.txt\x1b[0m\r\n$ ");
  f.WaitOutput("dev", 20);
  // With no after_seq the read starts at the server's own cursor, which is 0 here. The text has
  // escape sequences removed and "\r\n" turned into "\n", while include_raw puts the untouched
  // bytes in output.
  TJson read = f.Call("terminal_read", {{"session_id", "dev"}, {"wait_ms", 0}, {"include_raw", true}});
  EXPECT_EQ(f.Text(read), "TERMINAL OUTPUT [dev]:\nfile.txt\n$ ");
  EXPECT_EQ(read["structuredContent"]["cursor_mode"], "server");
  EXPECT_EQ(read["structuredContent"]["output"], "\x1b[1mfile.txt\x1b[0m\r\n$ ");
  EXPECT_EQ(read["structuredContent"]["returned_bytes"], 20);
  // after_seq 16 skips the bytes up to the end of ESC[0m, leaving "\r\n$ ", which is shown as "\n$
  // ". cursor_mode turns to "override", and without include_raw there is no output member.
  TJson replay = f.Call("terminal_read", {{"session_id", "dev"}, {"after_seq", 16}, {"wait_ms", 0}});
  EXPECT_EQ(f.Text(replay), "TERMINAL OUTPUT [dev]:\n\n$ ");
  EXPECT_EQ(replay["structuredContent"]["cursor_mode"], "override");
  EXPECT_FALSE(replay["structuredContent"].contains("output"));
  // The first read already moved the server cursor to 20, so a plain read finds nothing. That is
  // reported as text, not as an error.
  TJson idle = f.Call("terminal_read", {{"session_id", "dev"}, {"wait_ms", 0}});
  EXPECT_EQ(f.Text(idle), "TERMINAL [dev]: no new output yet; session remains open.");

  // An observation renders the screen rather than the byte stream, so the trailing space after "$"
  // is gone. The requested 10 bytes is raised to the 256-byte floor, so the whole screen fits.
  TJson observe = f.Call("terminal_observe", {{"session_id", "dev"}, {"quiet_ms", 0}, {"max_bytes", 10}});
  EXPECT_EQ(f.Text(observe), "TERMINAL OBSERVATION [dev] (normal-screen, quiet=true):\nfile.txt\n$");
  EXPECT_EQ(observe["structuredContent"]["maximum_observation_bytes"], 6144);
  // The screen has not changed since the last observation. The result says so in text and keeps
  // isError false.
  TJson nothing = f.Call("terminal_observe", {{"session_id", "dev"}, {"wait_ms", 0}});
  EXPECT_EQ(f.Text(nothing),
            "TERMINAL OBSERVATION [dev]: no new visible terminal change; session remains open (quiet=false).");
  EXPECT_FALSE(nothing["isError"].get<bool>());

  TJson list = f.Call("terminal_list", TJson::object());
  EXPECT_EQ(f.Text(list), "TERMINAL SESSIONS: 1 total, 1 running.\nDev pid=4242 running=true screen=normal");
  EXPECT_EQ(list["structuredContent"]["running_count"], 1);

  // Only columns is given, so rows stays at 40.
  TJson resize = f.Call("terminal_resize", {{"session_id", "dev"}, {"columns", 100}});
  EXPECT_EQ(f.Text(resize), "Terminal resized.");
  EXPECT_EQ(resize["structuredContent"]["columns"], 100);
  EXPECT_EQ(resize["structuredContent"]["rows"], 40);

  // The signal name is trimmed and matched regardless of case. Kill closes the backend once, and
  // the session reports the exit code 137 that the fake backend gives.
  TJson killed = f.Call("terminal_signal", {{"session_id", "dev"}, {"signal", "  KILL "}});
  EXPECT_EQ(f.Text(killed), "Terminal control action sent.");
  EXPECT_TRUE(killed["structuredContent"]["closed"].get<bool>());
  EXPECT_EQ(killed["structuredContent"]["exit_code"], 137);
  EXPECT_EQ(f.scripts.back().CloseCalls.load(), 1);
  // The resize changed the screen, so the next observation still shows it; after that nothing is new.
  EXPECT_EQ(f.Text(f.Call("terminal_observe", {{"session_id", "dev"}, {"wait_ms", 0}})),
            "TERMINAL OBSERVATION [dev] (normal-screen, quiet=false):\nfile.txt\n$");
  // With the final screen already observed, and the process gone, observation reports the end with
  // its exit code instead of waiting.
  TJson ended = f.Call("terminal_observe", {{"session_id", "dev"}, {"wait_ms", 0}});
  EXPECT_EQ(f.Text(ended),
            "TERMINAL OBSERVATION [dev]: no further visible output; process is no longer running (exit_code=137).");
  // The read path gives its own end-of-process text with the same exit code.
  TJson endedRead = f.Call("terminal_read", {{"session_id", "dev"}, {"wait_ms", 0}});
  EXPECT_EQ(f.Text(endedRead), "TERMINAL [dev]: no further output; process is no longer running (exit_code=137).");
  EXPECT_EQ(f.Text(f.Call("terminal_close", {{"session_id", "dev"}})), "Terminal session closed.");
}

// Each malformed argument must throw with an exact message. Cases beyond the 64-bit range, or
// given as numeric strings such as quiet_ms "-99999999999999999999", take their sign into account:
// negative values give ">= 0" and positive ones "too large". Neither falls back to a default.
TEST(TerminalTools, ArgumentErrors) {
  Fixture f;
  // Session "s" exists, so the per-session cases get past session lookup and fail on the argument
  // under test.
  f.Call("terminal_open", {{"executable", "sh"}, {"session_id", "s"}});
  // Of note among the cases: max_bytes 4294967296 (2^32) is rejected, while 1000 below is only
  // clamped. A missing signal gets the same message as an unknown one. 65536 bytes of data plus
  // the "\r" from press_enter makes 65537, one byte over the write limit.
  struct Case {
    std::string tool;
    TJson args;
    std::string error;
  } cases[] = {
      {"terminal_open", {{"executable", "  "}}, "executable must not be empty"},
      {"terminal_open", {{"executable", "sh"}, {"rows", 0}}, "rows must be between 1 and 32767"},
      {"terminal_open", {{"executable", "sh"}, {"columns", 40000}}, "columns must be between 1 and 32767"},
      {"terminal_open", {{"executable", "sh"}, {"cwd", "/etc"}}, "Path escapes workspace: /etc"},
      {"terminal_open", {{"executable", std::string("sh\0x", 4)}}, "executable must not contain a NUL byte"},
      {"terminal_open", {{"executable", "sh"}, {"arguments", {"-c", std::string("a\0b", 3)}}},
       "arguments must not contain a NUL byte"},
      {"terminal_status", {{"session_id", "   "}}, "session_id must not be empty"},
      {"terminal_close", TJson::object(), "session_id must not be empty"},
      {"terminal_status", {{"session_id", "other"}}, "Unknown terminal session_id: other"},
      {"terminal_read", {{"session_id", "s"}, {"wait_ms", -1}}, "wait_ms must be >= 0"},
      {"terminal_read", {{"session_id", "s"}, {"max_bytes", 4294967296LL}}, "max_bytes is too large"},
      {"terminal_read", {{"session_id", "s"}, {"after_seq", -5}}, "after_seq must be >= 0"},
      {"terminal_read", {{"session_id", "s"}, {"after_seq", -1e30}}, "after_seq must be >= 0"},
      // Beyond the 64-bit range is out of range, never the default.
      {"terminal_observe", {{"session_id", "s"}, {"wait_ms", 1e30}}, "wait_ms is too large"},
      {"terminal_read", {{"session_id", "s"}, {"max_bytes", 18446744073709551615ULL}}, "max_bytes is too large"},
      {"terminal_observe", {{"session_id", "s"}, {"quiet_ms", "-99999999999999999999"}}, "quiet_ms must be >= 0"},
      {"terminal_open", {{"executable", "sh"}, {"columns", 1e30}}, "columns must be between 1 and 32767"},
      {"terminal_observe", {{"session_id", "s"}, {"quiet_ms", -1}}, "quiet_ms must be >= 0"},
      {"terminal_signal", {{"session_id", "s"}, {"signal", "hup"}}, "signal must be interrupt, eof, terminate, or kill"},
      {"terminal_signal", {{"session_id", "s"}}, "signal must be interrupt, eof, terminate, or kill"},
      {"terminal_key", {{"session_id", "s"}, {"key", " "}}, "key must not be empty"},
      {"terminal_key", {{"session_id", "s"}, {"key", "F25"}}, "Function key must be F1 through F24"},
      {"terminal_resize", {{"session_id", "s"}, {"rows", 0}, {"columns", 10}}, "rows must be between 1 and 32767"},
      {"terminal_write", {{"session_id", "s"}, {"data", std::string(65536, 'x')}, {"press_enter", true}},
       "terminal_write data exceeds 65536 bytes including press_enter"},
  };
  // The message carries the tool and its arguments, so a failing case can be identified among all
  // of them.
  for (const auto& c : cases) EXPECT_EQ(f.ErrorOf(c.tool, c.args), c.error) << c.tool << " " << JsonToText(c.args);
  // Limits are applied silently: max_bytes 0 or too large means the configured maximum.
  f.scripts.back().Emit(std::string(100, 'a'));
  f.WaitOutput("s", 100);
  // max_bytes 0 means the configured 64. Of the 100 bytes, 64 are returned, and more_available
  // plus the appended notice signal the remaining 36.
  TJson r = f.Call("terminal_read", {{"session_id", "s"}, {"max_bytes", 0}, {"wait_ms", 0}});
  EXPECT_EQ(r["structuredContent"]["returned_bytes"], 64);
  EXPECT_TRUE(r["structuredContent"]["more_available"].get<bool>());
  EXPECT_NE(f.Text(r).find("\n[raw debug transcript has more bytes; normal agents should use terminal_observe"),
            std::string::npos);
  // 1000 is clamped to 64, but the server cursor already stands at 64, so only the last 36 bytes
  // remain.
  r = f.Call("terminal_read", {{"session_id", "s"}, {"max_bytes", 1000}, {"wait_ms", 0}});
  EXPECT_EQ(r["structuredContent"]["returned_bytes"], 36);
  // A position past the 64-bit range (a client's double cannot carry the schema's maximum exactly)
  // reads from the end: nothing, not a replay of the whole buffer from 0.
  for (const TJson& past : {TJson(9223372036854775808ULL), TJson(1e300)}) {
    r = f.Call("terminal_read", {{"session_id", "s"}, {"after_seq", past}, {"wait_ms", 0}});
    EXPECT_EQ(r["structuredContent"]["from_seq"], 100) << JsonToText(past);
    EXPECT_EQ(r["structuredContent"]["returned_bytes"], 0) << JsonToText(past);
  }
}

TEST(TerminalTools, SessionErrorMarksResults) {
  Fixture f;
  f.Call("terminal_open", {{"executable", "sh"}, {"session_id", "bad"}});
  {
    // The failure is set under the script's Lock because the session picks it up asynchronously,
    // which is why the test then polls status until it shows.
    std::lock_guard<std::mutex> l(f.scripts.back().Lock);
    f.scripts.back().ReadFailure = "Could not read from the terminal: I/O error";
  }
  TJson status;
  // Polls until the session has noticed the read failure and reports it in status.
  ASSERT_TRUE(ambtest::WaitUntil([&] {
    status = f.Call("terminal_status", {{"session_id", "bad"}});
    return status["structuredContent"].contains("error");
  }));
  // Once a session holds an error, status, read, observe and close results all carry it and set
  // isError. They return a result rather than throwing.
  EXPECT_TRUE(status["isError"].get<bool>());
  EXPECT_EQ(status["structuredContent"]["error"], "Could not read from the terminal: I/O error");
  const std::string failure = "Could not read from the terminal: I/O error";
  TJson read = f.Call("terminal_read", {{"session_id", "bad"}, {"wait_ms", 0}});
  EXPECT_TRUE(read["isError"].get<bool>());
  EXPECT_EQ(read["structuredContent"]["error"], failure);
  TJson observe = f.Call("terminal_observe", {{"session_id", "bad"}, {"wait_ms", 0}});
  EXPECT_TRUE(observe["isError"].get<bool>());
  EXPECT_EQ(observe["structuredContent"]["error"], failure);
  EXPECT_EQ(f.Call("terminal_list", TJson::object())["structuredContent"]["sessions"][0]["error"], failure);
  TJson closed = f.Call("terminal_close", {{"session_id", "bad"}});
  EXPECT_TRUE(closed["isError"].get<bool>());
  EXPECT_EQ(closed["structuredContent"]["error"], failure);
  // Writing is different: the failed session counts as closing or closed, so the call throws
  // instead of returning an error result.
  EXPECT_EQ(f.ErrorOf("terminal_write", {{"session_id", "bad"}, {"data", "x"}}), "Terminal session is closing or closed");
  // Even after close, the list still holds the failed session, with count 1.
  TJson empty = f.Call("terminal_list", TJson::object());
  EXPECT_EQ(empty["structuredContent"]["count"], 1);
}

// Member names and order of the read and observe results, exit_code null while running, the
// 256-byte floor of an observation budget and the default rows of a resize that names none.
TEST(TerminalTools, ReadObserveResizeResults) {
  Fixture f;
  // A 40x10 screen, so the 30 lines below scroll most of the output off the visible rows.
  f.Call("terminal_open", {{"executable", "sh"}, {"session_id", "g"}, {"columns", 40}, {"rows", 10}});
  std::string text;
  // Each line is 25 bytes: "line " 5, the number 3, a space 1, the letters 14 and "\r\n" 2. That
  // makes 750 bytes in all, and 23 of each line's bytes are visible.
  for (int i = 0; i < 30; ++i) text += "line " + std::to_string(100 + i) + " abcdefghijklmn\r\n";
  f.scripts.back().Emit(text);
  f.WaitOutput("g", text.size());
  // The expected orders below are not alphabetical, so this relies on TJson keeping members in
  // insertion order.
  auto keys = [](const TJson& j) {
    std::vector<std::string> k;
    for (const auto& [name, value] : j.items()) k.push_back(name);
    return k;
  };

  TJson read = f.Call("terminal_read", {{"session_id", "g"}, {"after_seq", 0}, {"max_bytes", 10}, {"wait_ms", 0}});
  EXPECT_EQ(keys(read["structuredContent"]),
            (std::vector<std::string>{"session_id", "process_id", "running", "closing", "closed", "exit_code",
                                      "columns", "rows", "buffer_start_seq", "from_seq", "next_seq",
                                      "read_cursor_seq", "output_end_seq", "returned_bytes", "cursor_mode",
                                      "raw_included", "more_available", "missed_output", "wait_timed_out",
                                      "output_dropped", "application_cursor_keys", "capture_limit_bytes"}));
  EXPECT_TRUE(read["structuredContent"]["exit_code"].is_null());
  EXPECT_EQ(read["structuredContent"]["from_seq"], 0);
  EXPECT_EQ(read["structuredContent"]["next_seq"], 10);
  EXPECT_EQ(read["structuredContent"]["output_end_seq"], text.size());
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(f.Text(read).rfind("TERMINAL OUTPUT [g]:\nline 100 a\n[raw debug transcript has more bytes", 0), 0u);

  // max_bytes 10 is raised to 256: the newest 256 bytes of what was rendered, behind the notice.
  TJson observe = f.Call("terminal_observe", {{"session_id", "g"}, {"wait_ms", 0}, {"quiet_ms", 0}, {"max_bytes", 10}});
  EXPECT_EQ(keys(observe["structuredContent"]),
            (std::vector<std::string>{"session_id", "process_id", "running", "closing", "closed", "exit_code",
                                      "screen_mode", "screen_version", "changed", "quiet", "wait_timed_out",
                                      "raw_bytes_processed", "raw_bytes_since_observation", "rendered_bytes",
                                      "omitted_bytes", "scrollback_from_seq", "scrollback_next_seq",
                                      "scrollback_missed", "maximum_observation_bytes", "application_cursor_keys"}));
  EXPECT_TRUE(observe["structuredContent"]["exit_code"].is_null());
  const std::string header = "TERMINAL OBSERVATION [g] (normal-screen, quiet=true):\n";
  const std::string shown = f.Text(observe);
  ASSERT_EQ(shown.rfind(header, 0), 0u) << shown;
  // The body after the header is exactly 256 bytes: max_bytes 10 raised to the floor, with the
  // omission notice counted inside those 256.
  EXPECT_EQ(shown.size() - header.size(), 256u) << shown;
  EXPECT_EQ(shown.substr(header.size(), 44), "[earlier rendered terminal content omitted: ");
  // The newest rendered line comes last, with its line ending dropped: 23 bytes.
  EXPECT_EQ(shown.substr(shown.size() - 23), "line 129 abcdefghijklmn");
  EXPECT_GT(observe["structuredContent"]["omitted_bytes"].get<uint64_t>(), 0u);

  // The session was opened with 10 rows. A resize that names no rows takes the configured
  // default_rows, not the session's current 10.
  TJson resize = f.Call("terminal_resize", {{"session_id", "g"}, {"columns", 50}});
  EXPECT_EQ(resize["structuredContent"]["columns"], 50);
  EXPECT_EQ(resize["structuredContent"]["rows"], f.config.terminal.default_rows);
  EXPECT_TRUE(resize["structuredContent"]["exit_code"].is_null());
}

// With no sessions, the list has its own text, and the structured content still has all three
// members with zero counts.
TEST(TerminalTools, EmptyList) {
  Fixture f;
  TJson list = f.Call("terminal_list", TJson::object());
  EXPECT_EQ(f.Text(list), "TERMINAL SESSIONS: none. No PTY session is currently available to reattach.");
  EXPECT_EQ(JsonToText(list["structuredContent"]), R"({ "count" : 0, "running_count" : 0, "sessions" : [] })");
}

}  // namespace
}  // namespace helvane
