/*
 * Loads the server configuration from a JSON file on top of the built-in defaults, one top-level
 * section at a time. Sections that are absent keep their defaults, and a missing file keeps them
 * all. Integer keys mostly pass through TSectionReader, which checks each value against its bounds
 * and reports it by its dotted name. Relative paths in the file are resolved against the folder
 * that holds the file, using the purely textual NormalizeAbsolutePath. After loading, the endpoint
 * is normalized and the workspace folder is created.
 */
#include "helvane/ServerConfig.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/AsciiText.h"
#include "helvane/McpJson.h"
#include "runtime/JsonText.h"

namespace {

std::string CurrentFolder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // Falls back to "/" when the current folder cannot be read, so later path joins still start from
  // an absolute base.
  return ec ? std::string("/") : cwd.string();
}

// Reads one integer key and checks it against its bounds at once.
class TSectionReader {
 public:
  TSectionReader(const TJson* section, std::string name) : section_(section), name_(std::move(name)) {}

  // Three message styles. With rangeMessage, an out-of-range value reports "lo..hi". Otherwise a
  // low value reports ">= lo", and a high value reports "<= hi" only when upperMessage is set,
  // else "is too large". For example, terminal.default_columns set to 0 gives
  // "terminal.default_columns must be 1..32767".
  int64_t Bounded(const char* key, int64_t current, int64_t lo, int64_t hi, bool rangeMessage = false,
                  bool upperMessage = false) const {
    const int64_t v = JsonInteger(section_, key, current);
    const std::string full = name_ + "." + key;
    if (rangeMessage && (v < lo || v > hi))
      throw EServerConfig(full + " must be " + std::to_string(lo) + ".." + std::to_string(hi));
    if (v < lo) throw EServerConfig(full + " must be >= " + std::to_string(lo));
    if (v > hi) throw EServerConfig(upperMessage ? full + " must be <= " + std::to_string(hi) : full + " is too large");
    return v;
  }
  uint32_t U32(const char* key, uint32_t current, int64_t lo = 0) const {
    // The upper bound is the uint32_t maximum, so the cast never wraps. I32 does the same with the
    // int32_t maximum.
    return static_cast<uint32_t>(Bounded(key, current, lo, 4294967295LL));
  }
  int32_t I32(const char* key, int32_t current, int64_t lo) const {
    return static_cast<int32_t>(Bounded(key, current, lo, 2147483647LL));
  }
  bool Bool(const char* key, bool current) const { return JsonBoolean(section_, key, current); }
  std::string Text(const char* key, const std::string& current) const { return JsonString(section_, key, current); }
  std::string Mode(const char* key, const std::string& current) const {
    // Trims and lowercases the value before comparing, so " RAW " is accepted as "raw".
    const std::string mode = AsciiLower(TrimBlanks(Text(key, current)));
    if (mode != "raw" && mode != "prefixed") throw EServerConfig(name_ + "." + key + " must be raw or prefixed");
    return mode;
  }
  const TJson* section() const { return section_; }

 private:
  const TJson* section_;
  std::string name_;
};

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno still holds the open failure at this point, which is why strerror is called right away.
  if (!in) throw EServerConfig("Cannot read configuration file " + path + ": " + strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw EServerConfig("Cannot read configuration file " + path);
  return text.str();
}

}  // namespace

std::string NormalizeAbsolutePath(const std::string& base, const std::string& path) {
  // Works only on the text and never touches the disk. ".." removes the previous part and is
  // dropped at the root, while "." and empty parts are skipped. For example, base "/srv/cfg" with
  // "../data/./ws" gives "/srv/data/ws", and "/../x" gives "/x".
  const std::string joined = (!path.empty() && path[0] == '/') ? path : base + "/" + path;
  std::vector<std::string> parts;
  size_t start = 0;
  // Using <= also handles the text after the last slash, including an empty tail when the path
  // ends in "/".
  while (start <= joined.size()) {
    size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    const std::string part = joined.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out;
}

// The default workspace is the folder "workspace" under the current folder, already made absolute.
TServerConfig::TServerConfig() { filesystem.workspace_root = NormalizeAbsolutePath(CurrentFolder(), "workspace"); }

void TServerConfig::LoadFromFile(const std::string& path) {
  struct stat st {};
  // No file there (also when a folder on the way is a file): every default stays.
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return;
  // Any other stat failure leaves st zeroed, so this check passes and the read below reports the
  // problem.
  if (S_ISDIR(st.st_mode)) throw EServerConfig("Cannot read configuration file " + path + ": Is a directory");

  const std::string absolute = NormalizeAbsolutePath(CurrentFolder(), path);
  const std::string folder = absolute.substr(0, absolute.rfind('/'));
  // A file directly under the root, such as "/cfg.json", leaves folder empty, so "/" is used
  // instead.
  const std::string configFolder = folder.empty() ? "/" : folder;
  auto resolve = [&](const std::string& p) { return NormalizeAbsolutePath(configFolder, p); };

  const std::string text = ReadWholeFile(path);
  std::optional<TJson> root;
  try {
    root = ParseJsonText(text);
  } catch (const EJsonParse& e) {
    throw EServerConfig("Configuration file " + path + " is not valid JSON: " + e.what());
  }
  // An empty parse result and any root that is not an object, such as an array, are both rejected.
  if (!root || !root->is_object()) throw EServerConfig("Configuration root must be a JSON object");

  if (const TJson* s = JsonObject(*root, "server")) {
    TSectionReader r(s, "server");
    server.address = r.Text("address", server.address);
    server.port = static_cast<uint16_t>(JsonInteger(s, "port", server.port));
    server.endpoint = r.Text("endpoint", server.endpoint);
    server.maximum_request_bytes =
        static_cast<uint32_t>(JsonInteger(s, "maximum_request_bytes", server.maximum_request_bytes));
  }
  if (const TJson* s = JsonObject(*root, "authentication")) {
    authentication.bearer_token = JsonString(s, "bearer_token", authentication.bearer_token);
  }
  if (const TJson* s = JsonObject(*root, "cors")) {
    cors.enabled = JsonBoolean(s, "enabled", cors.enabled);
    // When the array is present it replaces the whole list. Non-strings and blank entries are
    // dropped, and trailing slashes are stripped, so " x/ " becomes "x".
    if (const TJson* origins = JsonArray(s, "allowed_origins")) {
      cors.allowed_origins.clear();
      for (const auto& item : *origins) {
        if (!item.is_string()) continue;
        std::string origin = TrimBlanks(item.get<std::string>());
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        if (!origin.empty()) cors.allowed_origins.push_back(origin);
      }
    }
  }
  if (const TJson* s = JsonObject(*root, "filesystem")) {
    TSectionReader r(s, "filesystem");
    filesystem.enabled = r.Bool("enabled", filesystem.enabled);
    // Resolved against the config file's folder. The default is already absolute, so it passes
    // through unchanged.
    filesystem.workspace_root = resolve(r.Text("workspace_root", filesystem.workspace_root));
    filesystem.allow_delete = r.Bool("allow_delete", filesystem.allow_delete);
  }
  if (const TJson* s = JsonObject(*root, "processes")) {
    TSectionReader r(s, "processes");
    auto& p = processes;
    p.enabled = r.Bool("enabled", p.enabled);
    p.allow_process_exec = r.Bool("allow_process_exec", p.allow_process_exec);
    p.allow_shell_exec = r.Bool("allow_shell_exec", p.allow_shell_exec);
    p.allow_process_start = r.Bool("allow_process_start", p.allow_process_start);
    p.allow_shell_start = r.Bool("allow_shell_start", p.allow_shell_start);
    p.default_timeout_ms = r.U32("default_timeout_ms", p.default_timeout_ms);
    p.maximum_timeout_ms = r.U32("maximum_timeout_ms", p.maximum_timeout_ms);
    p.default_wait_ms = r.U32("default_wait_ms", p.default_wait_ms);
    // maximum_wait_ms must be at least 1. A larger default is then lowered to it; for example,
    // default 30000 with maximum 10000 becomes 10000.
    p.maximum_wait_ms = r.U32("maximum_wait_ms", p.maximum_wait_ms, 1);
    if (p.default_wait_ms > p.maximum_wait_ms) p.default_wait_ms = p.maximum_wait_ms;
    p.maximum_tracked_jobs = r.I32("maximum_tracked_jobs", p.maximum_tracked_jobs, 8);
    p.default_idle_timeout_ms = r.U32("default_idle_timeout_ms", p.default_idle_timeout_ms);
    p.maximum_idle_timeout_ms = r.U32("maximum_idle_timeout_ms", p.maximum_idle_timeout_ms);
    p.termination_grace_ms = r.U32("termination_grace_ms", p.termination_grace_ms);
    p.detach_from_terminal = r.Bool("detach_from_terminal", p.detach_from_terminal);
    p.maximum_output_bytes = r.U32("maximum_output_bytes", p.maximum_output_bytes, 1);
    p.mirror_output_to_console = r.Bool("mirror_output_to_console", p.mirror_output_to_console);
    p.console_output_mode = r.Mode("console_output_mode", p.console_output_mode);
    p.detect_interactive_prompt_loops = r.Bool("detect_interactive_prompt_loops", p.detect_interactive_prompt_loops);
    p.interactive_prompt_repeat_limit = r.U32("interactive_prompt_repeat_limit", p.interactive_prompt_repeat_limit, 3);
    p.interactive_prompt_window_ms = r.U32("interactive_prompt_window_ms", p.interactive_prompt_window_ms, 100);
    // Limited to 4..1024, and a value above the limit is reported with "<= 1024".
    p.interactive_prompt_max_chars = static_cast<uint32_t>(
        r.Bounded("interactive_prompt_max_chars", p.interactive_prompt_max_chars, 4, 1024, false, true));
  }
  if (const TJson* s = JsonObject(*root, "terminal")) {
    TSectionReader r(s, "terminal");
    auto& t = terminal;
    t.enabled = r.Bool("enabled", t.enabled);
    t.maximum_sessions = r.I32("maximum_sessions", t.maximum_sessions, 1);
    t.maximum_output_bytes = r.I32("maximum_output_bytes", t.maximum_output_bytes, 4096);
    t.maximum_read_bytes = r.I32("maximum_read_bytes", t.maximum_read_bytes, 1);
    t.maximum_observation_bytes = r.I32("maximum_observation_bytes", t.maximum_observation_bytes, 256);
    t.observation_quiet_ms = r.U32("observation_quiet_ms", t.observation_quiet_ms);
    t.observation_default_wait_ms = r.U32("observation_default_wait_ms", t.observation_default_wait_ms);
    t.maximum_scrollback_lines =
        static_cast<int32_t>(r.Bounded("maximum_scrollback_lines", t.maximum_scrollback_lines, 0, 1000000, false, true));
    t.maximum_write_bytes = r.I32("maximum_write_bytes", t.maximum_write_bytes, 1);
    t.default_columns = static_cast<uint16_t>(r.Bounded("default_columns", t.default_columns, 1, 32767, true));
    t.default_rows = static_cast<uint16_t>(r.Bounded("default_rows", t.default_rows, 1, 32767, true));
    t.maximum_read_wait_ms = r.U32("maximum_read_wait_ms", t.maximum_read_wait_ms, 1);
    t.termination_grace_ms = r.U32("termination_grace_ms", t.termination_grace_ms);
    t.log_output = r.Bool("log_output", t.log_output);
    t.log_input = r.Bool("log_input", t.log_input);
    t.mirror_output_to_console = r.Bool("mirror_output_to_console", t.mirror_output_to_console);
    t.mirror_input_to_console = r.Bool("mirror_input_to_console", t.mirror_input_to_console);
    t.console_output_mode = r.Mode("console_output_mode", t.console_output_mode);
  }
  if (const TJson* s = JsonObject(*root, "desktop")) {
    TSectionReader r(s, "desktop");
    desktop.enabled = r.Bool("enabled", desktop.enabled);
    desktop.maximum_image_bytes = r.U32("maximum_image_bytes", desktop.maximum_image_bytes, 32768);
    if (const TJson* f = JsonObject(s, "features")) {
      desktop.features.window_management = JsonBoolean(f, "window_management", desktop.features.window_management);
      desktop.features.screen_capture = JsonBoolean(f, "screen_capture", desktop.features.screen_capture);
      desktop.features.input = JsonBoolean(f, "input", desktop.features.input);
    }
  }
  if (const TJson* s = JsonObject(*root, "logging")) {
    const std::string file = JsonString(s, "file", logging.file);
    // An empty file name stays empty instead of being resolved to the config folder.
    logging.file = file.empty() ? std::string() : resolve(file);
    // A negative maximum_file_bytes is raised to 0 instead of being rejected.
    logging.maximum_file_bytes = std::max<int64_t>(0, JsonInteger(s, "maximum_file_bytes", logging.maximum_file_bytes));
    logging.log_process_commands = JsonBoolean(s, "log_process_commands", logging.log_process_commands);
    logging.log_process_output = JsonBoolean(s, "log_process_output", logging.log_process_output);
  }

  if (server.endpoint.empty()) server.endpoint = "/mcp";
  // Safe to index because the line above guarantees a non-empty endpoint. "api" becomes "/api".
  if (server.endpoint[0] != '/') server.endpoint = "/" + server.endpoint;

  std::error_code ec;
  // Any error is left in ec and not reported, so loading still succeeds when the folder cannot be
  // created.
  std::filesystem::create_directories(filesystem.workspace_root, ec);
}
