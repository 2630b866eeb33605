#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "launcher/platform/launcher_error.h"
#include "launcher/tests/launcher_fixture.h"

namespace ambtest {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

class LauncherAgentConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    f.services().prepareDirectories();
    f.services().writeAlways(f.config("mcp-token.txt"), kToken + "\n");
  }
  LauncherFixture f;
};

TEST_F(LauncherAgentConfig, MissingFileIsWrittenWithTheTableSortedAndPrivate) {
  EXPECT_EQ(f.services().ensureAgentConfig(), kToken);
  std::string text = read_file(f.config("helvane.json"));
  EXPECT_EQ(modeOf(f.config("helvane.json")), 0600u);
  auto json = nlohmann::json::parse(text);
  const nlohmann::json expected = {
      {"authentication", {{"bearer_token", kToken}}},
      {"cors", {{"allowed_origins", nlohmann::json::array()}, {"enabled", false}}},
      {"desktop", {{"enabled", true}}},
      {"filesystem", {{"allow_delete", true}, {"enabled", true}, {"workspace_root", f.data() + "/workspaces"}}},
      {"logging",
       {{"file", f.logs() + "/helvane.log"},
        {"log_process_commands", false},
        {"log_process_output", false},
        {"maximum_file_bytes", 5242880}}},
      {"processes",
       {{"allow_process_exec", true},
        {"allow_process_start", true},
        {"allow_shell_exec", true},
        {"allow_shell_start", true},
        {"default_wait_ms", 3000},
        {"enabled", true},
        {"maximum_wait_ms", 60000},
        {"mirror_output_to_console", false}}},
      {"server", {{"address", "127.0.0.1"}, {"endpoint", "/mcp"}, {"maximum_request_bytes", 1048576}, {"port", 8765}}},
      // What the agent's programs print stays out of the tool server's standard output (its log).
      {"terminal", {{"enabled", true}, {"mirror_input_to_console", false}, {"mirror_output_to_console", false}}},
  };
  EXPECT_EQ(json, expected);
  // Sections appear in name order, one member per line.
  size_t last = 0;
  for (const char* section : {"authentication", "cors", "desktop", "filesystem", "logging", "processes", "server",
                              "terminal"}) {
    size_t at = text.find(std::string("\"") + section + "\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, last);
    last = at;
  }
  EXPECT_NE(text.find("\n    \"bearer_token\": "), std::string::npos);
}

// An existing file is left as it is while it holds a usable token; the token it holds wins.
TEST_F(LauncherAgentConfig, ExistingFileDecidesTheToken) {
  struct Case {
    const char* name;
    std::string file;
    std::string returned;  // and what mcp-token.txt then holds (plus a line feed)
  };
  const Case cases[] = {
      {"differing token", R"({"authentication": {"bearer_token": "token-from-the-file"}})", "token-from-the-file"},
      {"same token", R"({"authentication": {"bearer_token": ")" + kToken + R"("}})", kToken},
      {"array root", R"([{"authentication": {"bearer_token": "fromfile"}}])", kToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.services().writeAlways(f.config("mcp-token.txt"), kToken + "\n");
    f.services().writeAlways(f.config("helvane.json"), c.file);
    EXPECT_EQ(f.services().ensureAgentConfig(), c.returned);
    EXPECT_EQ(read_file(f.config("mcp-token.txt")), c.returned + "\n");
    EXPECT_EQ(read_file(f.config("helvane.json")), c.file);  // not rewritten
  }
}

// Whatever the file holds, the tool server and the web application end up with one non-empty
// token: an empty or missing one would leave the tool server without authentication or with a
// token the web application does not know, so the file gets the token of mcp-token.txt; blanks
// around the file's token are dropped in both files. The rest of the file, and the order of its
// members, stays.
TEST_F(LauncherAgentConfig, FileWithoutAUsableTokenGetsTheSharedOne) {
  using ordered = nlohmann::ordered_json;
  const std::string fileToken = "token-from-the-file";
  struct Case {
    const char* name;
    std::string file;
    std::string authentication;  // what the file's section then holds
    std::string returned;
  };
  const std::string shared = R"({"bearer_token": ")" + kToken + R"("})";
  const Case cases[] = {
      {"empty token", R"({"authentication": {"bearer_token": "", "other": 1}})",
       R"({"bearer_token": ")" + kToken + R"(", "other": 1})", kToken},
      {"blanks only", R"({"authentication": {"bearer_token": " \t\n "}})", shared, kToken},
      {"number token", R"({"authentication": {"bearer_token": 12345678901234567}})", shared, kToken},
      {"no token", R"({"authentication": {}})", shared, kToken},
      {"no authentication", R"({"server": {"port": 1}})", shared, kToken},
      {"authentication not an object", R"({"authentication": "x"})", shared, kToken},
      {"blanks around the token", R"({"authentication": {"bearer_token": "  )" + fileToken + R"(\n"}})",
       R"({"bearer_token": ")" + fileToken + R"("})", fileToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.services().writeAlways(f.config("mcp-token.txt"), kToken + "\n");
    // Members before and after the section keep their places.
    ordered file = ordered::parse(c.file);
    ordered expected = ordered::object();
    expected["server"] = {{"port", 8765}};
    for (auto& [key, value] : file.items()) expected[key] = value;
    expected["terminal"] = {{"enabled", true}};
    f.services().writeAlways(f.config("helvane.json"), expected.dump());
    expected["authentication"] = ordered::parse(c.authentication);

    EXPECT_EQ(f.services().ensureAgentConfig(), c.returned);
    EXPECT_EQ(read_file(f.config("mcp-token.txt")), c.returned + "\n");
    EXPECT_EQ(ordered::parse(read_file(f.config("helvane.json"))), expected);
    EXPECT_EQ(modeOf(f.config("helvane.json")), 0600u);
    // A second start finds the file in step and leaves both files as they are.
    const std::string mended = read_file(f.config("helvane.json"));
    EXPECT_EQ(f.services().ensureAgentConfig(), c.returned);
    EXPECT_EQ(read_file(f.config("helvane.json")), mended);
  }
}

TEST_F(LauncherAgentConfig, ShortTokenFailsEvenWithALongerOneInTheFile) {
  f.services().writeAlways(f.config("helvane.json"), R"({"authentication": {"bearer_token": ")" + kToken + R"("}})");
  f.services().writeAlways(f.config("mcp-token.txt"), "  123456789012345 \n");
  try {
    f.services().ensureAgentConfig();
    FAIL();
  } catch (const amb::LauncherError& e) {
    EXPECT_EQ(e.code(), 4);
    EXPECT_EQ(e.what(), "Invalid MCP token in " + f.config("mcp-token.txt"));
  }
  EXPECT_EQ(read_file(f.config("mcp-token.txt")), "  123456789012345 \n");
}

TEST_F(LauncherAgentConfig, ShortTokenInTheFileIsRefusedAndTheGoodOneKept) {
  // Fifteen characters (the two-byte "é" counts once, blanks around it not at all) is one too
  // few; sixteen are taken.
  f.services().writeAlways(f.config("mcp-token.txt"), kToken + "\n");
  f.services().writeAlways(f.config("helvane.json"),
                           R"({"authentication": {"bearer_token": " \u00e9bcdefghijklmno "}})");
  for (int attempt = 0; attempt < 2; ++attempt) {  // the same answer on every start
    try {
      f.services().ensureAgentConfig();
      FAIL() << "a 15-character token was taken";
    } catch (const amb::LauncherError& e) {
      EXPECT_EQ(e.code(), 4);
      EXPECT_EQ(e.what(), "Invalid MCP token in " + f.config("helvane.json"));
    }
    EXPECT_EQ(read_file(f.config("mcp-token.txt")), kToken + "\n");
  }
  f.services().writeAlways(f.config("helvane.json"),
                           R"({"authentication": {"bearer_token": "\u00e9bcdefghijklmnop"}})");
  EXPECT_EQ(f.services().ensureAgentConfig(), "\u00e9bcdefghijklmnop");
  EXPECT_EQ(read_file(f.config("mcp-token.txt")), "\u00e9bcdefghijklmnop\n");
}

// A token with a line break (or any control character) would end its value in php-fpm's
// configuration and start a setting of its own there: it is refused, from either file, before
// anything is written, and the good token is kept.
TEST_F(LauncherAgentConfig, ATokenHoldingAControlCharacterIsRefused) {
  const std::string injected = kToken + "\"\nphp_admin_value[auto_prepend_file] = \"/tmp/x.php";
  struct Case {
    const char* what;
    std::string fileToken;  // in helvane.json (JSON-escaped by the writer)
    std::string tokenFile;  // mcp-token.txt
    const char* named;
  };
  const Case cases[] = {
      {"a line break in helvane.json", injected, kToken + "\n", "helvane.json"},
      {"a tab in helvane.json", "0123456789abcdef\tmore", kToken + "\n", "helvane.json"},
      {"a C1 control in helvane.json", "0123456789abcdef\u0085more", kToken + "\n", "helvane.json"},
      {"a line break in mcp-token.txt", kToken, "0123456789abcdef\rphp_admin_value[x] = 1\n", "mcp-token.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string json = nlohmann::json{{"authentication", {{"bearer_token", c.fileToken}}}}.dump();
    f.services().writeAlways(f.config("helvane.json"), json);
    f.services().writeAlways(f.config("mcp-token.txt"), c.tokenFile);
    try {
      f.services().prepareConfigs();
      FAIL() << "the token was taken";
    } catch (const amb::LauncherError& e) {
      EXPECT_EQ(e.code(), 4);
      EXPECT_EQ(std::string(e.what()), "Invalid MCP token in " + f.config(c.named) +
                                           ": it holds a control character (a line break, say)");
    }
    EXPECT_EQ(read_file(f.config("mcp-token.txt")), c.tokenFile);
    EXPECT_EQ(read_file(f.config("helvane.json")), json);
    EXPECT_FALSE(std::filesystem::exists(f.config("php-fpm.conf")));
  }
}

TEST_F(LauncherAgentConfig, InvalidJsonNamesThePositionButNeverTheText) {
  const std::string secretish = "s3cr3t-looking-token-text";
  f.services().writeAlways(f.config("helvane.json"), "{\n  \"authentication\": {\"bearer_token\": \"" + secretish +
                                                         "\" \"x\"}\n}");
  try {
    f.services().ensureAgentConfig();
    FAIL();
  } catch (const std::exception& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("line 2"), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
  }
  EXPECT_EQ(read_file(f.config("mcp-token.txt")), kToken + "\n");
}

TEST_F(LauncherAgentConfig, ADirectoryInPlaceOfTheFileIsAnError) {
  std::filesystem::create_directory(f.config("helvane.json"));
  EXPECT_THROW(f.services().ensureAgentConfig(), std::exception);
}

}  // namespace
}  // namespace ambtest
