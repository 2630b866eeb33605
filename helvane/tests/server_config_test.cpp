/*
 * Tests for TServerConfig::LoadFromFile and NormalizeAbsolutePath: defaults, how loose or mistyped
 * JSON values are read, clamped or refused, and how relative paths resolve against the
 * configuration file's folder. Each load goes through LoadText, which writes the text to
 * conf/helvane.json in a temporary folder. LoadError turns the first EServerConfig into its
 * message, so a table of JSON texts and expected messages can pin down both the wording and which
 * key is checked first. Table-driven tests name each case, so a failure points at the input that
 * broke.
 */
#include "helvane/ServerConfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "testsupport/account.h"
#include "testsupport/tempdir.h"

namespace {

// Always writes to the same conf/helvane.json path, so repeated calls with one dir overwrite the
// file. Relative paths in the text resolve to dir/conf. A fresh TServerConfig per call keeps one
// case's values out of the next.
TServerConfig LoadText(const ambtest::TempDir& dir, const std::string& text) {
  TServerConfig config;
  config.LoadFromFile(dir.write("conf/helvane.json", text));
  return config;
}

// Each call uses its own temporary folder. Only EServerConfig is caught: any other exception
// escapes and fails the test. A successful load returns "(no error)", which never equals an
// expected message.
std::string LoadError(const std::string& text) {
  ambtest::TempDir dir;
  try {
    LoadText(dir, text);
  } catch (const EServerConfig& e) {
    return e.what();
  }
  return "(no error)";
}

// Neither a missing file nor a path whose parent is a regular file is an error: both loads leave
// every default in place. With no file to resolve against, the workspace root is taken from the
// current directory. "plain" is removed before the final check, so an empty folder proves that
// neither load created a file or a workspace folder.
TEST(ServerConfig, DefaultsAndMissingFile) {
  ambtest::TempDir dir;
  TServerConfig config;
  config.LoadFromFile(dir.file("absent.json"));
  dir.write("plain", "");
  config.LoadFromFile(dir.file("plain/helvane.json"));  // a file where a folder would be
  std::filesystem::remove(dir.file("plain"));
  EXPECT_EQ(config.server.address, "127.0.0.1");
  EXPECT_EQ(config.server.port, 8765);
  EXPECT_EQ(config.server.endpoint, "/mcp");
  EXPECT_EQ(config.server.maximum_request_bytes, 1048576u);
  EXPECT_EQ(config.authentication.bearer_token, "swap-this");
  EXPECT_EQ(config.filesystem.workspace_root, std::filesystem::current_path().string() + "/workspace");
  EXPECT_TRUE(config.filesystem.enabled);
  EXPECT_FALSE(config.filesystem.allow_delete);
  EXPECT_TRUE(config.processes.enabled && config.processes.allow_shell_start);
  EXPECT_EQ(config.processes.default_wait_ms, 3000u);
  EXPECT_EQ(config.processes.maximum_tracked_jobs, 512);
  EXPECT_EQ(config.processes.console_output_mode, "prefixed");
  EXPECT_EQ(config.processes.interactive_prompt_max_chars, 80u);
  EXPECT_FALSE(config.terminal.enabled);
  EXPECT_EQ(config.terminal.default_columns, 120);
  EXPECT_EQ(config.terminal.maximum_read_bytes, 6144);
  EXPECT_FALSE(config.desktop.enabled);
  EXPECT_EQ(config.desktop.maximum_image_bytes, 16777216u);
  EXPECT_EQ(config.logging.file, "helvane.log");
  EXPECT_EQ(config.logging.maximum_file_bytes, 5242880);
  EXPECT_TRUE(config.cors.allowed_origins.empty());
  // Nothing was created for a missing file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// One loading case: the label shown on failure, the configuration text, and a predicate on the
// loaded result.
struct ValueCase {
  const char* name;
  std::string json;
  std::function<bool(const TServerConfig&)> check;
};

// conf is the folder of the file LoadText writes, which is the base for every relative path in
// these cases. Worked numbers: port 70000 keeps its low 16 bits, 70000 - 65536 = 4464. A request
// size of 4294967297 (2^32 + 1) keeps 1. A job count of 8.5 rounds to the even 8. A default wait
// of 90000 is lowered to the maximum, which stays at 60000. A maximum wait of 500 pulls the
// default wait of 3000 down to 500. Only desktop.features counts; a top-level features object is
// ignored.
TEST(ServerConfig, ReadsValues) {
  ambtest::TempDir dir;
  const std::string conf = dir.path() + "/conf";
  const std::vector<ValueCase> cases = {
      {"port as string", R"({"server":{"port":"9000"}})", [](auto& c) { return c.server.port == 9000; }},
      {"port cut to 16 bits", R"({"server":{"port":70000}})", [](auto& c) { return c.server.port == 4464; }},
      {"request bytes cut to 32 bits", R"({"server":{"maximum_request_bytes":4294967297}})",
       [](auto& c) { return c.server.maximum_request_bytes == 1; }},
      {"endpoint gets a slash", R"({"server":{"endpoint":"rpc"}})", [](auto& c) { return c.server.endpoint == "/rpc"; }},
      {"empty endpoint", R"({"server":{"endpoint":""}})", [](auto& c) { return c.server.endpoint == "/mcp"; }},
      {"mistyped values keep defaults", R"({"server":{"address":5,"port":true},"filesystem":{"enabled":"yes"}})",
       [](auto& c) { return c.server.address == "127.0.0.1" && c.server.port == 8765 && c.filesystem.enabled; }},
      {"section of another type ignored", R"({"server":[1],"processes":"x"})",
       [](auto& c) { return c.server.port == 8765; }},
      {"names are case-sensitive", R"({"Server":{"port":1},"server":{"Port":2}})",
       [](auto& c) { return c.server.port == 8765; }},
      {"booleans from numbers and words", R"({"filesystem":{"enabled":0,"allow_delete":"TRUE"}})",
       [](auto& c) { return !c.filesystem.enabled && c.filesystem.allow_delete; }},
      {"default wait lowered to maximum", R"({"processes":{"default_wait_ms":90000}})",
       [](auto& c) { return c.processes.default_wait_ms == 60000 && c.processes.maximum_wait_ms == 60000; }},
      {"default wait lowered to a smaller maximum", R"({"processes":{"maximum_wait_ms":500}})",
       [](auto& c) { return c.processes.default_wait_ms == 500; }},
      {"console mode trimmed and lower-cased", R"({"processes":{"console_output_mode":"  RAW "}})",
       [](auto& c) { return c.processes.console_output_mode == "raw"; }},
      {"fraction rounds half to even", R"({"processes":{"maximum_tracked_jobs":8.5}})",
       [](auto& c) { return c.processes.maximum_tracked_jobs == 8; }},
      {"scrollback of 0", R"({"terminal":{"maximum_scrollback_lines":0}})",
       [](auto& c) { return c.terminal.maximum_scrollback_lines == 0; }},
      {"terminal section", R"({"terminal":{"enabled":true,"default_rows":50,"console_output_mode":"raw"}})",
       [](auto& c) { return c.terminal.enabled && c.terminal.default_rows == 50 && c.terminal.console_output_mode == "raw"; }},
      {"desktop features", R"({"desktop":{"features":{"input":false}},"features":{"screen_capture":false}})",
       [](auto& c) { return !c.desktop.features.input && c.desktop.features.screen_capture; }},
      {"negative log maximum becomes 0", R"({"logging":{"maximum_file_bytes":-5}})",
       [](auto& c) { return c.logging.maximum_file_bytes == 0; }},
      {"origins cleaned", R"({"cors":{"enabled":true,"allowed_origins":["http://a.test//",7,"  ","HTTP://A.TEST"," x/ "]}})",
       [](auto& c) {
         // The cleaned list drops trailing slashes, surrounding blanks, non-string entries and
         // blank entries. Case is kept, so two origins that differ only in case both stay.
         return c.cors.enabled &&
                c.cors.allowed_origins == std::vector<std::string>{"http://a.test", "HTTP://A.TEST", "x"};
       }},
      {"origins not an array", R"({"cors":{"allowed_origins":"http://a.test"}})",
       [](auto& c) { return c.cors.allowed_origins.empty(); }},
      {"relative workspace against the file's folder", R"({"filesystem":{"workspace_root":"data/../ws/"}})",
       [conf](auto& c) { return c.filesystem.workspace_root == conf + "/ws"; }},
      {"empty workspace is the file's folder", R"({"filesystem":{"workspace_root":""}})",
       [conf](auto& c) { return c.filesystem.workspace_root == conf; }},
      {"absolute workspace normalised", R"({"filesystem":{"workspace_root":"/tmp//x/./y/.."}})",
       [](auto& c) { return c.filesystem.workspace_root == "/tmp/x"; }},
      {"logging section without file", R"({"logging":{}})",
       [conf](auto& c) { return c.logging.file == conf + "/helvane.log"; }},
      {"log file of another type resolves the current one", R"({"logging":{"file":3}})",
       [conf](auto& c) { return c.logging.file == conf + "/helvane.log"; }},
      {"empty log file turns file logging off", R"({"logging":{"file":""}})",
       [](auto& c) { return c.logging.file.empty(); }},
      {"no logging section keeps the relative name", R"({})", [](auto& c) { return c.logging.file == "helvane.log"; }},
  };
  // Every case overwrites the same file and loads it into a new config, so cases do not depend on
  // each other's order.
  for (const auto& c : cases) {
    TServerConfig config = LoadText(dir, c.json);
    EXPECT_TRUE(c.check(config)) << c.name;
  }
  // The workspace folder was created by the load.
  EXPECT_TRUE(std::filesystem::is_directory(conf + "/ws"));
}

// Each entry pairs a configuration text with the exact EServerConfig message it must raise. An
// empty or blank text counts as a root that is not an object, not as a JSON syntax error. The last
// two entries show that keys are checked in a fixed order and that checking stops at the first
// failure: processes.maximum_wait_ms is checked before interactive_prompt_max_chars and before
// anything in terminal.
TEST(ServerConfig, RefusesValuesOutsideTheirBounds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"processes":{"default_timeout_ms":-1}})", "processes.default_timeout_ms must be >= 0"},
      {R"({"processes":{"maximum_timeout_ms":4294967296}})", "processes.maximum_timeout_ms is too large"},
      {R"({"processes":{"maximum_wait_ms":0}})", "processes.maximum_wait_ms must be >= 1"},
      {R"({"processes":{"maximum_tracked_jobs":7}})", "processes.maximum_tracked_jobs must be >= 8"},
      {R"({"processes":{"maximum_tracked_jobs":2147483648}})", "processes.maximum_tracked_jobs is too large"},
      {R"({"processes":{"maximum_output_bytes":"0"}})", "processes.maximum_output_bytes must be >= 1"},
      {R"({"processes":{"interactive_prompt_repeat_limit":2}})", "processes.interactive_prompt_repeat_limit must be >= 3"},
      {R"({"processes":{"interactive_prompt_window_ms":99}})", "processes.interactive_prompt_window_ms must be >= 100"},
      {R"({"processes":{"interactive_prompt_max_chars":3}})", "processes.interactive_prompt_max_chars must be >= 4"},
      {R"({"processes":{"interactive_prompt_max_chars":1025}})", "processes.interactive_prompt_max_chars must be <= 1024"},
      {R"({"processes":{"console_output_mode":"fancy"}})", "processes.console_output_mode must be raw or prefixed"},
      {R"({"terminal":{"console_output_mode":""}})", "terminal.console_output_mode must be raw or prefixed"},
      {R"({"terminal":{"maximum_sessions":0}})", "terminal.maximum_sessions must be >= 1"},
      {R"({"terminal":{"maximum_output_bytes":4095}})", "terminal.maximum_output_bytes must be >= 4096"},
      {R"({"terminal":{"maximum_observation_bytes":255}})", "terminal.maximum_observation_bytes must be >= 256"},
      {R"({"terminal":{"maximum_scrollback_lines":1000001}})", "terminal.maximum_scrollback_lines must be <= 1000000"},
      {R"({"terminal":{"default_columns":0}})", "terminal.default_columns must be 1..32767"},
      {R"({"terminal":{"default_rows":32768}})", "terminal.default_rows must be 1..32767"},
      {R"({"terminal":{"maximum_read_wait_ms":0}})", "terminal.maximum_read_wait_ms must be >= 1"},
      {R"({"desktop":{"maximum_image_bytes":32767}})", "desktop.maximum_image_bytes must be >= 32768"},
      {"[]", "Configuration root must be a JSON object"},
      {"", "Configuration root must be a JSON object"},
      {" \n ", "Configuration root must be a JSON object"},
      {"7", "Configuration root must be a JSON object"},
      // The first failing key stops loading: the later one is never looked at.
      {R"({"processes":{"maximum_wait_ms":0},"terminal":{"maximum_sessions":0}})", "processes.maximum_wait_ms must be >= 1"},
      // Keys are read in a fixed order, not in the file's order.
      {R"({"terminal":{"default_rows":0},"processes":{"interactive_prompt_max_chars":2000,"maximum_wait_ms":0}})",
       "processes.maximum_wait_ms must be >= 1"},
  };
  // A wrong message or a load that succeeds both show up as a mismatch, labelled with the input
  // text.
  for (const auto& [json, message] : cases) EXPECT_EQ(LoadError(json), message) << json;
}

// The unquoted token breaks the JSON. The message must give the line and column but contain no
// part of the offending text.
TEST(ServerConfig, ParseErrorsGivePositionButNeverTheFileText) {
  const std::string message = LoadError("{\n  \"authentication\": {\"bearer_token\": sEcReT-ToKeN}\n}");
  EXPECT_NE(message.find("is not valid JSON: syntax error at line 2, column"), std::string::npos) << message;
  EXPECT_EQ(message.find("sEcReT"), std::string::npos) << message;
  EXPECT_EQ(message.find("ToKeN"), std::string::npos) << message;
}

// Unlike a missing file, which is silently skipped, a directory at the file's path is refused with
// the system's error text.
TEST(ServerConfig, AFolderInPlaceOfTheFileIsAnError) {
  ambtest::TempDir dir;
  std::filesystem::create_directory(dir.file("helvane.json"));
  TServerConfig config;
  try {
    config.LoadFromFile(dir.file("helvane.json"));
    FAIL() << "no error";
  } catch (const EServerConfig& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot read configuration file " + dir.file("helvane.json") + ": Is a directory");
  }
}

// Root reads every file, so the load runs as an ordinary account (a forked child that drops to it).
TEST(ServerConfig, UnreadableFileIsAnError) {
  // The test is skipped, not failed, when no unprivileged account exists.
  const std::optional<ambtest::Account> account = ambtest::unprivileged_account();
  if (!account) GTEST_SKIP() << "no unprivileged account to drop to";
  ambtest::TempDir dir;
  const std::string path = dir.write("helvane.json", "{}");
  // Removing every permission bit makes the file unreadable to anyone but root.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  // The account must reach the file's folder to meet the file's own refusal.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  // The three return values tell apart a refusal by EServerConfig, a load that succeeded, and an
  // exception of another type.
  const int rc = ambtest::run_as(*account, [&] {
    TServerConfig config;
    try {
      config.LoadFromFile(path);
    } catch (const EServerConfig&) {
      return 0;
    } catch (...) {
      return 2;
    }
    return 1;
  });
  EXPECT_EQ(rc, 0) << "0: refused with EServerConfig, 1: loaded, 2: another exception";
}

// Each tuple is a base folder, a path and the expected result. A relative path is joined onto the
// base, and "." and ".." are resolved. ".." never climbs above "/". An absolute path ignores the
// base. Repeated and trailing slashes are removed. A backslash is an ordinary character, not a
// separator.
TEST(ServerConfig, NormalizesPaths) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/etc/x", "data/ws", "/etc/x/data/ws"}, {"/etc/x", "", "/etc/x"},         {"/etc/x", "../../..", "/"},
      {"/etc/x", "/a//b/./c/", "/a/b/c"},      {"/etc/x", "a\\b", "/etc/x/a\\b"}, {"/", ".", "/"},
  };
  // The failure label is the input path.
  for (const auto& [base, path, expected] : cases) EXPECT_EQ(NormalizeAbsolutePath(base, path), expected) << path;
}

}  // namespace
