// The tool server's settings, read from helvane.json over built-in defaults; read-only once loaded.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A configuration value out of bounds, a root that is not an object, or a file that cannot be read
// or parsed. The message never quotes the file's content (it holds the bearer token).
class EServerConfig : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bearer token of the built-in defaults: known to every reader of the sources, so a server
// that runs with it lets any local program run commands as its user.
inline constexpr const char* kBuiltInBearerToken = "swap-this";

class TServerConfig {
 public:
  struct TServerSection {
    std::string address = "127.0.0.1";
    uint16_t port = 8765;
    std::string endpoint = "/mcp";
    uint32_t maximum_request_bytes = 1048576;
  };
  struct TAuthenticationSection {
    std::string bearer_token = kBuiltInBearerToken;
  };
  struct TCorsSection {
    bool enabled = false;
    // Origins without trailing "/", matched ignoring ASCII letter case; duplicates are kept.
    std::vector<std::string> allowed_origins;
  };
  struct TFilesystemSection {
    std::string workspace_root;  // absolute
    bool enabled = true;
    bool allow_delete = false;
  };
  struct TProcessesSection {
    bool enabled = true;
    bool allow_process_exec = true;
    bool allow_shell_exec = true;
    bool allow_process_start = true;
    bool allow_shell_start = true;
    uint32_t default_timeout_ms = 0;
    uint32_t maximum_timeout_ms = 0;
    uint32_t default_wait_ms = 3000;
    uint32_t maximum_wait_ms = 60000;
    int32_t maximum_tracked_jobs = 512;
    uint32_t default_idle_timeout_ms = 0;
    uint32_t maximum_idle_timeout_ms = 0;
    uint32_t termination_grace_ms = 2000;
    bool detach_from_terminal = true;
    uint32_t maximum_output_bytes = 4194304;
    bool mirror_output_to_console = true;
    std::string console_output_mode = "prefixed";  // "raw" or "prefixed"
    bool detect_interactive_prompt_loops = true;
    uint32_t interactive_prompt_repeat_limit = 12;
    uint32_t interactive_prompt_window_ms = 2000;
    uint32_t interactive_prompt_max_chars = 80;
  };
  struct TTerminalSection {
    bool enabled = false;
    int32_t maximum_sessions = 16;
    int32_t maximum_output_bytes = 4194304;
    int32_t maximum_read_bytes = 6144;
    int32_t maximum_observation_bytes = 6144;
    uint32_t observation_quiet_ms = 500;
    uint32_t observation_default_wait_ms = 3000;
    int32_t maximum_scrollback_lines = 2000;
    int32_t maximum_write_bytes = 65536;
    uint16_t default_columns = 120;
    uint16_t default_rows = 40;
    uint32_t maximum_read_wait_ms = 60000;
    uint32_t termination_grace_ms = 2000;
    bool log_output = true;
    bool log_input = false;
    bool mirror_output_to_console = true;
    bool mirror_input_to_console = true;
    std::string console_output_mode = "prefixed";  // "raw" or "prefixed"
  };
  struct TDesktopFeatures {
    bool window_management = true;
    bool screen_capture = true;
    bool input = true;
  };
  struct TDesktopSection {
    bool enabled = false;
    TDesktopFeatures features;
    uint32_t maximum_image_bytes = 16777216;
  };
  struct TLoggingSection {
    std::string file = "helvane.log";  // empty: no log file; relative names are relative to the current folder
    int64_t maximum_file_bytes = 5242880;  // 0: never rotated
    bool log_process_commands = true;
    bool log_process_output = true;
  };

  // Every default; the workspace is the folder "workspace" below the current folder.
  TServerConfig();

  // Overlays the file on the current values; a missing file changes nothing. Raises EServerConfig
  // with the message of the first invalid value.
  void LoadFromFile(const std::string& path);

  TServerSection server;
  TAuthenticationSection authentication;
  TCorsSection cors;
  TFilesystemSection filesystem;
  TProcessesSection processes;
  TTerminalSection terminal;
  TDesktopSection desktop;
  TLoggingSection logging;
};

// Absolute, with "." and ".." folded and no trailing "/" (except for "/" itself); a relative path is
// taken against `base` (which must be absolute).
std::string NormalizeAbsolutePath(const std::string& base, const std::string& path);
