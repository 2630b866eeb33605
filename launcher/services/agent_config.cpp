// The tool server's configuration file and its bearer token.
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "launcher/platform/file_system.h"
#include "launcher/platform/launcher_error.h"
#include "launcher/services/services.h"
#include "launcher/text.h"

namespace amb {

namespace {

// Line and column (both from 1) of a byte offset; the error never quotes the file, which holds
// the bearer token.
std::string positionOf(const std::string& text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

nlohmann::json newAgentConfig(const std::string& token, const std::string& workspace, const std::string& logFile) {
  using nlohmann::json;
  json config = json::object();
  config["server"] = {{"address", "127.0.0.1"}, {"port", 8765}, {"endpoint", "/mcp"},
                      {"maximum_request_bytes", 1048576}};
  config["authentication"] = {{"bearer_token", token}};
  config["cors"] = {{"enabled", false}, {"allowed_origins", json::array()}};
  config["filesystem"] = {{"enabled", true}, {"workspace_root", workspace}, {"allow_delete", true}};
  config["processes"] = {{"enabled", true},          {"allow_process_exec", true}, {"allow_shell_exec", true},
                         {"allow_process_start", true}, {"allow_shell_start", true}, {"default_wait_ms", 3000},
                         {"maximum_wait_ms", 60000},
                         // What the agent's programs and terminals print stays out of the tool
                         // server's standard output, which goes to a log that is never rotated.
                         {"mirror_output_to_console", false}};
  config["terminal"] = {{"enabled", true}, {"mirror_output_to_console", false}, {"mirror_input_to_console", false}};
  config["desktop"] = {{"enabled", true}};
  config["logging"] = {{"file", logFile},
                       {"maximum_file_bytes", 5242880},
                       {"log_process_commands", false},
                       {"log_process_output", false}};
  return config;
}

// The file's text as the tool server reads it; `path` only names the file in the error.
template <class Json>
std::string serialised(const Json& config, const std::string& path) {
  try {
    return config.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    throw PlatformError(std::string("Cannot serialise ") + path + ": " + e.what(), EINVAL);
  }
}

// The token is written into php-fpm's configuration, where a line break would start a setting of
// the file's author's choosing, and into mcp-token.txt.
void refuseControlCharacters(const std::string& token, const std::string& file) {
  if (hasControlCharacter(token))
    throw LauncherError(4, "Invalid MCP token in " + file + ": it holds a control character (a line break, say)");
}

}  // namespace

std::string Services::ensureAgentConfig() {
  const std::string tokenFile = configFile("mcp-token.txt");
  std::string token = readSecret("mcp-token.txt");
  if (characterCount(token) < 16) throw LauncherError(4, "Invalid MCP token in " + tokenFile);
  refuseControlCharacters(token, tokenFile);

  const std::string path = configFile("helvane.json");
  if (!fsys::exists(path)) {
    writeAlways(path, serialised(newAgentConfig(token, data() + "/workspaces", logs() + "/helvane.log"), path));
    return token;
  }

  // The user's file keeps the order of its members when the token in it has to be mended.
  std::string text = fsys::readFile(path);
  nlohmann::ordered_json root;
  try {
    root = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw PlatformError("Invalid JSON in " + path + " at " + positionOf(text, e.byte > 0 ? e.byte - 1 : 0), EINVAL);
  }
  // The tool server refuses such a file and does not start: there is no token to keep in step.
  if (!root.is_object()) return token;

  std::string written;  // the token as the file holds it
  auto auth = root.find("authentication");
  if (auth != root.end() && auth->is_object()) {
    auto bearer = auth->find("bearer_token");
    if (bearer != auth->end() && bearer->is_string()) written = bearer->get<std::string>();
  }
  const std::string fileToken = trimUnicodeSpace(written);
  if (fileToken.empty()) {
    // An empty token turns the tool server's authentication off, and without one it takes a
    // built-in token that the web application does not know: the file gets the token that the
    // web application is given.
    if (auth == root.end() || !auth->is_object()) root["authentication"] = nlohmann::ordered_json::object();
    root["authentication"]["bearer_token"] = token;
    writeAlways(path, serialised(root, path));
    return token;
  }
  // A token too short for the check above is refused here as well: adopting it would replace the
  // good token in mcp-token.txt and make the next start fail on it.
  if (characterCount(fileToken) < 16) throw LauncherError(4, "Invalid MCP token in " + path);
  refuseControlCharacters(fileToken, path);
  // Blanks around the token could never be sent in a request's header: both files hold it without.
  if (fileToken != written) {
    (*auth)["bearer_token"] = fileToken;
    writeAlways(path, serialised(root, path));
  }
  if (fileToken != token) writeAlways(tokenFile, fileToken + "\n");
  return fileToken;
}

std::chrono::milliseconds Services::toolServerStopTime() {
  // On SIGTERM the tool server closes its terminals side by side (each may take the terminal
  // grace), then ends what its jobs left running (the process grace, then up to a second of
  // SIGKILL); its own defaults are two seconds each. A second more for a loaded machine.
  long long processes = 2000, terminal = 2000;
  try {
    const nlohmann::json root = nlohmann::json::parse(fsys::readFile(configFile("helvane.json")));
    auto grace = [&](const char* section, long long& ms) {
      auto it = root.find(section);
      if (it == root.end() || !it->is_object()) return;
      auto value = it->find("termination_grace_ms");
      // Bounded, so that a quit never waits for minutes.
      if (value != it->end() && value->is_number_unsigned()) ms = std::min<long long>(value->get<long long>(), 60000);
    };
    grace("processes", processes);
    grace("terminal", terminal);
  } catch (const std::exception&) {
  }
  return std::chrono::milliseconds(processes + terminal + 2000);
}

std::string Services::toolServerLogFile() {
  // The tool server's default when its configuration names none.
  const std::string fallback = logs() + "/helvane.log";
  try {
    const nlohmann::json root = nlohmann::json::parse(fsys::readFile(configFile("helvane.json")));
    auto logging = root.find("logging");
    if (logging == root.end() || !logging->is_object()) return fallback;
    auto file = logging->find("file");
    if (file == logging->end() || !file->is_string()) return fallback;
    const std::string name = file->get<std::string>();
    // A relative name is taken from the tool server's working folder, the data folder.
    if (name.empty() || name[0] == '/') return name;
    return data() + "/" + name;
  } catch (const std::exception&) {
    // A file the tool server cannot read stops it at its start, with the reason on standard error.
    return fallback;
  }
}

}  // namespace amb
