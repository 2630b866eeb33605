/*
 * Publishes interactive terminal sessions as ten MCP tools. DeclareTools pairs each name with its
 * description, a schema builder and a handler bound to one member function; CallTool dispatches
 * through Tools_ by name. Each handler checks its arguments with the same TIntegerArgument values
 * that build its schema, calls the runner, and turns the session records into a text line for the
 * model plus structured content. The constructor creates the log sink, the workspace path resolver
 * and the runner before declaring the tools.
 */
#include "helvane/terminal/TerminalToolProvider.h"

#include <cstdio>

#include "common/McpProtocol.h"
#include "runtime/AsciiText.h"
#include "helvane/McpJson.h"
#include "helvane/terminal/TerminalError.h"
#include "helvane/terminal/TerminalInput.h"
#include "helvane/terminal/TerminalServerLogSink.h"
#include "helvane/terminal/TerminalText.h"
#include "runtime/Utf8Text.h"

using namespace helvane;

namespace {

// Tool and property descriptions: contract text shown to the calling model, kept word for word.
const char* const kTool_terminal_open =
    "Open a persistent interactive terminal attached to a real PTY on Linux or ConPTY on Windows. Use this for ssh, sudo-capable remote shells, REPLs, and programs that require a terminal. Input remains open until terminal_close or process exit. Use terminal_observe for normal agent monitoring; it renders VT screen state and coalesces repaints instead of making the model drain raw PTY history. Before reopening a long-running command after a reconnect, use terminal_list and reattach to an existing running session when one exists.";
const char* const kTool_terminal_list =
    "List terminal sessions owned by this MCP server process without changing them. Use this first after a client/network reconnect or when a terminal session ID was lost; if a matching session is still running, continue it with terminal_observe/terminal_write instead of starting the command again.";
const char* const kTool_terminal_observe =
    "Primary agent observation tool for interactive terminals. It interprets VT/ANSI cursor movement, erasing, scrolling, and alternate-screen TUIs, then returns what a terminal user can currently perceive rather than raw repaint bytes. It waits for a short quiet period or wait_ms timeout and always coalesces to the newest rendered state, so there is no historical byte backlog to drain. Use this after terminal_open/terminal_write for SSH, sudo, shells, top/htop, less, editors, and REPLs. Do not follow it with repeated terminal_read calls just because raw bytes exist.";
const char* const kTool_terminal_read =
    "Raw transcript/debug reader. This exposes incremental PTY bytes and can contain repeated VT screen repaints. Normal agents should use terminal_observe instead; do not drain terminal_read during ordinary SSH/sudo/TUI workflows. after_seq is an explicit replay/debug override and include_raw is for diagnostics.";
const char* const kTool_terminal_write =
    "Type UTF-8 text into an existing interactive terminal. For commands, SSH passwords, sudo passwords, and normal prompt submission, set press_enter=true instead of embedding \\n or \\r escapes in data. For Ctrl/Alt shortcuts, Escape, Tab, arrows, Home/End, PageUp/PageDown and function keys use terminal_key; never type strings such as \\x0f or \\u000f hoping they become control bytes. Non-sensitive input is echoed in the MCP result. Set sensitive=true for passwords, passphrases, tokens, sudo credentials, and other secrets.";
const char* const kTool_terminal_key =
    "Send one semantic key or key combination to an existing PTY/ConPTY session. Use this for TUI/editor shortcuts such as Ctrl+O and Ctrl+X, Escape, arrows, Home/End, PageUp/PageDown, Shift+Tab and F1..F24. This tool emits terminal bytes/VT sequences, not desktop key-down/key-up events, so there is no state=press/up parameter. Prefer key=\"o\", ctrl=true over embedding control-byte escape text in terminal_write. Cursor keys automatically follow the application-cursor mode requested by TUIs when possible.";
const char* const kTool_terminal_resize =
    "Resize an existing PTY/ConPTY session.";
const char* const kTool_terminal_signal =
    "Send a terminal control action. interrupt and eof are delivered through the PTY input channel so terminal-aware programs receive normal Ctrl-C/Ctrl-D semantics.";
const char* const kTool_terminal_status =
    "Return terminal session state and output cursor positions without consuming output.";
const char* const kTool_terminal_close =
    "Close the PTY/ConPTY and terminate attached terminal processes. Buffered output remains queryable until the completed session is pruned to make room for a new session.";
const char* const kProp_terminal_open_executable =
    "Executable name or full path, for example ssh, ssh.exe, bash, pwsh.exe, or powershell.exe";
const char* const kProp_terminal_open_cwd =
    "Working directory inside the workspace";
const char* const kProp_terminal_open_session_id =
    "Optional client-generated terminal session ID; normally omit";
const char* const kProp_terminal_open_columns =
    "Initial PTY width in character cells";
const char* const kProp_terminal_open_rows =
    "Initial PTY height in character cells";
const char* const kProp_terminal_observe_wait_ms =
    "Maximum wait for a useful rendered observation. If output keeps repainting continuously, the current screen is returned when this timeout is reached.";
const char* const kProp_terminal_observe_quiet_ms =
    "Return once terminal output has been quiet for this many milliseconds. This coalesces short bursts and rapid progress redraws.";
const char* const kProp_terminal_observe_max_bytes =
    "Maximum rendered UTF-8 bytes returned to the model. Older rendered content is coalesced/omitted rather than queued for later draining.";
const char* const kProp_terminal_read_after_seq =
    "Optional replay/debug override. Normally omit this field: the server remembers the last delivered byte position for the session. If supplied, reading starts at this explicit byte sequence offset and subsequent automatic reads continue from there.";
const char* const kProp_terminal_read_wait_ms =
    "Wait up to this many milliseconds for new terminal output. 0 returns immediately.";
const char* const kProp_terminal_read_max_bytes =
    "Maximum terminal output bytes returned by this call. The server configuration sets the hard upper bound.";
const char* const kProp_terminal_read_include_raw =
    "Include the raw PTY bytes in structuredContent.output as well as the normal visible MCP text. Normally keep false because this duplicates terminal output and increases model context; enable only for VT/ANSI diagnostics.";
const char* const kProp_terminal_write_data =
    "Text to type into the terminal exactly. Do not send literal backslash-n or backslash-r to press Enter; use press_enter=true instead. Do not encode Ctrl/Alt shortcuts as \\xNN or \\uNNNN strings; use terminal_key for control keys, arrows, navigation and function keys. Actual CR/LF characters already present in data are still preserved.";
const char* const kProp_terminal_write_press_enter =
    "Press Enter after data. Prefer this instead of encoding \\n or \\r in data; the server appends a real terminal Enter byte. To press Enter without typing text, use data=\"\" and press_enter=true.";
const char* const kProp_terminal_write_sensitive =
    "Set true for passwords, SSH key passphrases, tokens, sudo passwords, or other secrets. Sensitive input is sent normally but hidden from MCP response text, structuredContent, server console mirroring, and terminal input logs.";
const char* const kProp_terminal_key_key =
    "One semantic terminal key: enter, escape, tab, backspace, insert, delete, up/down/left/right, home/end, pageup/pagedown, F1..F24, space, or one printable ASCII character. Nano-style ^O and M-U plus Ctrl+O shorthand are also accepted, but explicit modifier booleans are preferred.";
const char* const kProp_terminal_key_ctrl =
    "Hold the terminal Ctrl modifier while sending key. Example: key=\"o\", ctrl=true sends byte 0x0F for Nano Write Out.";
const char* const kProp_terminal_key_alt =
    "Hold the terminal Alt/Meta modifier while sending key. Printable Alt keys are encoded with an ESC prefix; special keys use xterm modifier sequences.";
const char* const kProp_terminal_key_shift =
    "Hold Shift while sending key. Shift+Tab and modified cursor/function keys use standard VT/xterm sequences.";
const char* const kProp_terminal_resize_columns =
    "New PTY width in character cells";
const char* const kProp_terminal_resize_rows =
    "New PTY height in character cells";
const char* const kProp_terminal_signal_signal =
    "interrupt sends Ctrl-C, eof sends Ctrl-D, terminate requests termination, kill forces teardown";

const char* const kSessionIdDescription = "Terminal session ID";
const char* const kMoreAvailableNote =
    "[raw debug transcript has more bytes; normal agents should use terminal_observe instead of draining this "
    "backlog]";

// Text for the readable summaries, not JSON booleans.
const char* YesNo(bool b) { return b ? "true" : "false"; }

// The integer arguments, each feeding both the schema and the parsing.
TIntegerArgument ObserveWaitArgument(const TServerConfig& config) {
  // Defaults come from the server configuration; the ceiling is the configured longest read wait.
  return {"wait_ms", config.terminal.observation_default_wait_ms, 0, config.terminal.maximum_read_wait_ms};
}
TIntegerArgument ObserveQuietArgument(const TServerConfig& config) {
  return {"quiet_ms", config.terminal.observation_quiet_ms, 0, config.terminal.maximum_read_wait_ms};
}
// Smaller values are raised to the minimum.
TIntegerArgument ObserveMaxBytesArgument(const TServerConfig& config) {
  // Both default and ceiling are the configured limit; values under 256 are raised in ObserveTool
  // rather than refused.
  return {"max_bytes", config.terminal.maximum_observation_bytes, 256, config.terminal.maximum_observation_bytes};
}
TIntegerArgument ReadWaitArgument(const TServerConfig& config) {
  // Unlike the observe wait, the default is a fixed 1000 ms.
  return {"wait_ms", 1000, 0, config.terminal.maximum_read_wait_ms};
}
// 0 means the maximum.
TIntegerArgument ReadMaxBytesArgument(const TServerConfig& config) {
  // ReadTool replaces 0 with the maximum after parsing.
  return {"max_bytes", config.terminal.maximum_read_bytes, 1, config.terminal.maximum_read_bytes};
}
// Absent means the start of the buffer; the schema shows no default.
constexpr TIntegerArgument kAfterSeqArgument{"after_seq", 0, 0, 9223372036854775807LL};
// The size of a new terminal, and of a resize (whose schema shows no default).
TIntegerArgument ColumnsArgument(const TServerConfig& config) {
  // 32767 fits uint16_t, so ParseDimension's cast cannot wrap.
  return {"columns", config.terminal.default_columns, 1, 32767};
}
TIntegerArgument RowsArgument(const TServerConfig& config) { return {"rows", config.terminal.default_rows, 1, 32767}; }

uint64_t ParseSequence(const TJson& arguments, const TIntegerArgument& argument) {
  // Beyond the 64-bit range counts as the highest position (a client's double cannot even carry
  // the schema's maximum exactly), never as the default 0, which would replay the whole buffer.
  int64_t value = ReadIntegerArgument(arguments, argument);
  // A negative position is refused rather than turned into a huge unsigned one.
  if (value < 0) throw ETerminalError(std::string(argument.name) + " must be >= 0");
  return static_cast<uint64_t>(value);
}

uint16_t ParseDimension(const TJson& arguments, const TIntegerArgument& argument) {
  int64_t value = ReadIntegerArgument(arguments, argument);
  // The check runs on the 64-bit value before the narrowing cast, so out-of-range sizes throw
  // instead of wrapping.
  if (value < argument.minimum || value > argument.maximum) {
    throw ETerminalError(std::string(argument.name) + " must be between " + std::to_string(argument.minimum) +
                         " and " + std::to_string(argument.maximum));
  }
  return static_cast<uint16_t>(value);
}

TTerminalSignal ParseSignal(const std::string& text) {
  // Trimmed and lowercased first, so " Kill " and "EOF" are accepted.
  std::string s = AsciiLower(TrimBlanks(text));
  if (s == "interrupt") return tsInterrupt;
  if (s == "eof") return tsEof;
  if (s == "terminate") return tsTerminate;
  if (s == "kill") return tsKill;
  throw ETerminalError("signal must be interrupt, eof, terminate, or kill");
}

// The session_id of every tool but terminal_open and terminal_list: passed on untrimmed (the runner
// trims when it looks sessions up), but blank is refused.
std::string RequireSessionId(const TJson& arguments) {
  std::string id = JsonUTF8String(arguments, "session_id", "");
  // Blank means empty after trimming, yet the untrimmed id is what is returned.
  if (TrimBlanks(id).empty()) throw ETerminalError("session_id must not be empty");
  return id;
}

TJson ExitCodeJson(const TTerminalSessionInfo& info) {
  // null while the program runs, because no exit code exists yet.
  return info.Running ? TJson(nullptr) : TJson(info.ExitCode);
}

// The fields every session reply starts with: which session and process, and where its life stands.
TJson SessionStateJson(const TTerminalSessionInfo& info) {
  TJson j = TJson::object();
  j["session_id"] = info.SessionId;
  j["process_id"] = info.ProcessId;
  j["running"] = info.Running;
  j["closing"] = info.Closing;
  j["closed"] = info.Closed;
  j["exit_code"] = ExitCodeJson(info);
  return j;
}

}  // namespace

// The plain constructor passes the logger's address and an empty factory to the full one.
TTerminalToolProvider::TTerminalToolProvider(const TServerConfig& config, TServerLogger& logger)
    : TTerminalToolProvider(config, &logger, nullptr) {}

TTerminalToolProvider::TTerminalToolProvider(const TServerConfig& config, TServerLogger* logger,
                                             TTerminalBackendFactory factory)
    : Config_(config) {
  // Without a logger no sink exists and the runner receives a null sink.
  if (logger != nullptr) Sink_ = std::make_unique<TTerminalServerLogSink>(*logger);
  // Used here only to resolve the working directory that terminal_open receives.
  FsTools_ = std::make_unique<TFsTools>(config.filesystem.workspace_root, false);
  const auto& t = config.terminal;
  // Negative configured limits for output bytes and scrollback lines are clamped to 0 before the
  // unsigned cast; for example -5 becomes 0 instead of a value near four billion.
  Runner_ = std::make_unique<TTerminalRunner>(
      Sink_.get(), t.maximum_sessions, static_cast<uint32_t>(std::max<int32_t>(0, t.maximum_output_bytes)),
      static_cast<uint32_t>(std::max<int32_t>(0, t.maximum_scrollback_lines)), t.termination_grace_ms, t.log_output,
      t.log_input, t.mirror_output_to_console, t.mirror_input_to_console, t.console_output_mode, std::move(factory));
  // Declared last: the schema builders read Config_ through this.
  DeclareTools();
}

TTerminalToolProvider::~TTerminalToolProvider() {
  // The runner goes first so every session is closed before the workspace resolver is destroyed.
  Runner_.reset();  // closes every session
  FsTools_.reset();
}

void TTerminalToolProvider::Shutdown() { Runner_->CloseAll(); }

void TTerminalToolProvider::DeclareTools() {
  // The schema shared by terminal_status and terminal_close, whose only argument is session_id.
  auto sessionOnly = [] {
    return ObjectSchema(TJson::object({{"session_id", StringProperty(kSessionIdDescription)}}), {"session_id"});
  };
  // Turns a member function pointer into a callable that captures this, so every tool entry has
  // the same handler shape.
  auto handler = [this](TJson (TTerminalToolProvider::*method)(const TJson&, const std::string&)) {
    return [this, method](const TJson& arguments, const std::string& requestId) {
      return (this->*method)(arguments, requestId);
    };
  };
  Tools_.Add({"terminal_open", kTool_terminal_open,
              [this] {
                TJson p = TJson::object();
                p["executable"] = StringProperty(kProp_terminal_open_executable);
                p["arguments"] = ArrayProperty(StringProperty("One process argument"), "");
                p["cwd"] = StringProperty(kProp_terminal_open_cwd);
                p["session_id"] = StringProperty(kProp_terminal_open_session_id);
                // ColumnsArgument and RowsArgument feed both this schema and OpenTool's parsing,
                // keeping shown defaults and accepted ranges in step.
                p["columns"] = IntegerProperty(ColumnsArgument(Config_), kProp_terminal_open_columns);
                p["rows"] = IntegerProperty(RowsArgument(Config_), kProp_terminal_open_rows);
                return ObjectSchema(p, {"executable"});
              },
              handler(&TTerminalToolProvider::OpenTool), {}});
  // terminal_list takes no arguments.
  Tools_.Add({"terminal_list", kTool_terminal_list, [] { return ObjectSchema(TJson::object()); },
              handler(&TTerminalToolProvider::ListTool), {}});
  Tools_.Add({"terminal_observe", kTool_terminal_observe,
              [this] {
                TJson p = TJson::object();
                p["session_id"] = StringProperty(kSessionIdDescription);
                p["wait_ms"] = IntegerProperty(ObserveWaitArgument(Config_), kProp_terminal_observe_wait_ms);
                p["quiet_ms"] = IntegerProperty(ObserveQuietArgument(Config_), kProp_terminal_observe_quiet_ms);
                p["max_bytes"] = IntegerProperty(ObserveMaxBytesArgument(Config_), kProp_terminal_observe_max_bytes);
                return ObjectSchema(p, {"session_id"});
              },
              handler(&TTerminalToolProvider::ObserveTool), {}});
  Tools_.Add({"terminal_read", kTool_terminal_read,
              [this] {
                TJson p = TJson::object();
                p["session_id"] = StringProperty(kSessionIdDescription);
                // A range-only property, so the schema shows no default for after_seq, matching
                // ReadTool's test for its presence.
                p["after_seq"] = IntegerRangeProperty(kAfterSeqArgument.minimum, kAfterSeqArgument.maximum,
                                                      kProp_terminal_read_after_seq);
                p["wait_ms"] = IntegerProperty(ReadWaitArgument(Config_), kProp_terminal_read_wait_ms);
                p["max_bytes"] = IntegerProperty(ReadMaxBytesArgument(Config_), kProp_terminal_read_max_bytes);
                p["include_raw"] = BooleanProperty(false, kProp_terminal_read_include_raw);
                return ObjectSchema(p, {"session_id"});
              },
              handler(&TTerminalToolProvider::ReadTool), {}});
  Tools_.Add({"terminal_write", kTool_terminal_write,
              [] {
                TJson p = TJson::object();
                p["session_id"] = StringProperty(kSessionIdDescription);
                p["data"] = StringProperty(kProp_terminal_write_data);
                p["press_enter"] = BooleanProperty(false, kProp_terminal_write_press_enter);
                p["sensitive"] = BooleanProperty(false, kProp_terminal_write_sensitive);
                return ObjectSchema(p, {"session_id", "data"});
              },
              handler(&TTerminalToolProvider::WriteTool), {}});
  Tools_.Add({"terminal_key", kTool_terminal_key,
              [] {
                TJson p = TJson::object();
                p["session_id"] = StringProperty(kSessionIdDescription);
                p["key"] = StringProperty(kProp_terminal_key_key);
                p["ctrl"] = BooleanProperty(false, kProp_terminal_key_ctrl);
                p["alt"] = BooleanProperty(false, kProp_terminal_key_alt);
                p["shift"] = BooleanProperty(false, kProp_terminal_key_shift);
                return ObjectSchema(p, {"session_id", "key"});
              },
              handler(&TTerminalToolProvider::KeyTool), {}});
  Tools_.Add({"terminal_resize", kTool_terminal_resize,
              [this] {
                const TIntegerArgument columns = ColumnsArgument(Config_);
                const TIntegerArgument rows = RowsArgument(Config_);
                TJson p = TJson::object();
                p["session_id"] = StringProperty(kSessionIdDescription);
                // Also range-only: resize shows no default size even though the parsing argument
                // carries one.
                p["columns"] = IntegerRangeProperty(columns.minimum, columns.maximum, kProp_terminal_resize_columns);
                p["rows"] = IntegerRangeProperty(rows.minimum, rows.maximum, kProp_terminal_resize_rows);
                return ObjectSchema(p, {"session_id", "columns", "rows"});
              },
              handler(&TTerminalToolProvider::ResizeTool), {}});
  Tools_.Add({"terminal_signal", kTool_terminal_signal,
              [] {
                TJson p = TJson::object();
                p["session_id"] = StringProperty(kSessionIdDescription);
                p["signal"] = StringProperty(kProp_terminal_signal_signal);
                return ObjectSchema(p, {"session_id", "signal"});
              },
              handler(&TTerminalToolProvider::SignalTool), {}});
  Tools_.Add({"terminal_status", kTool_terminal_status, sessionOnly, handler(&TTerminalToolProvider::StatusTool),
              {}});
  Tools_.Add({"terminal_close", kTool_terminal_close, sessionOnly, handler(&TTerminalToolProvider::CloseTool), {}});
}

// Answers from the declared table, so only the names added in DeclareTools are claimed.
bool TTerminalToolProvider::HandlesTool(const std::string& name) const { return Tools_.Handles(name); }

void TTerminalToolProvider::AddTools(TJson& tools) const { Tools_.AddTools(tools); }

TJson TTerminalToolProvider::CallTool(const std::string& name, const TJson& arguments, const std::string& requestId) {
  // Unknown names and thrown errors are left to Tools_.Call.
  return Tools_.Call(name, arguments, requestId);
}

TJson TTerminalToolProvider::SessionInfoToJson(const TTerminalSessionInfo& info) const {
  TJson j = SessionStateJson(info);
  j["columns"] = info.Columns;
  j["rows"] = info.Rows;
  j["buffer_start_seq"] = info.BufferStartSeq;
  j["output_end_seq"] = info.OutputEndSeq;
  j["read_cursor_seq"] = info.ReadCursorSeq;
  j["output_dropped"] = info.OutputDropped;
  j["screen_mode"] = info.ScreenMode;
  j["screen_version"] = info.ScreenVersion;
  j["scrollback_start_seq"] = info.ScrollbackStartSeq;
  j["scrollback_next_seq"] = info.ScrollbackNextSeq;
  j["application_cursor_keys"] = info.ApplicationCursorKeys;
  // The configured value as written, not the clamped one the runner received.
  j["capture_limit_bytes"] = Config_.terminal.maximum_output_bytes;
  // Error text can come from exception messages, so it is passed through RepairUtf8 to be valid
  // JSON text.
  if (!info.Error.empty()) j["error"] = RepairUtf8(info.Error);
  return j;
}

TJson TTerminalToolProvider::ReadResultToJson(const TTerminalReadResult& r, bool includeRaw,
                                              const std::string& cursorMode) const {
  const TTerminalSessionInfo& info = r.Info;
  TJson j = SessionStateJson(info);
  j["columns"] = info.Columns;
  j["rows"] = info.Rows;
  j["buffer_start_seq"] = info.BufferStartSeq;
  j["from_seq"] = r.FromSeq;
  j["next_seq"] = r.NextSeq;
  j["read_cursor_seq"] = info.ReadCursorSeq;
  j["output_end_seq"] = r.EndSeq;
  // Counts raw bytes, and is present even when the raw output is left out.
  j["returned_bytes"] = r.Output.size();
  j["cursor_mode"] = cursorMode;
  // JSON strings hold text: bytes that are not UTF-8 appear as U+FFFD; sequence numbers count raw bytes.
  if (includeRaw) j["output"] = RepairUtf8(r.Output);
  j["raw_included"] = includeRaw;
  j["more_available"] = r.MoreAvailable;
  j["missed_output"] = r.MissedOutput;
  j["wait_timed_out"] = r.WaitTimedOut;
  j["output_dropped"] = info.OutputDropped;
  j["application_cursor_keys"] = info.ApplicationCursorKeys;
  j["capture_limit_bytes"] = Config_.terminal.maximum_output_bytes;
  if (!info.Error.empty()) j["error"] = RepairUtf8(info.Error);
  return j;
}

TJson TTerminalToolProvider::ObserveResultToJson(const TTerminalObserveResult& r) const {
  const TTerminalSessionInfo& info = r.Info;
  TJson j = SessionStateJson(info);
  j["screen_mode"] = info.ScreenMode;
  j["screen_version"] = r.ScreenVersion;
  j["changed"] = r.Changed;
  j["quiet"] = r.Quiet;
  j["wait_timed_out"] = r.WaitTimedOut;
  j["raw_bytes_processed"] = r.RawBytesProcessed;
  j["raw_bytes_since_observation"] = r.RawBytesSinceObservation;
  j["rendered_bytes"] = r.RenderedBytes;
  j["omitted_bytes"] = r.OmittedBytes;
  j["scrollback_from_seq"] = r.ScrollbackFromSeq;
  j["scrollback_next_seq"] = r.ScrollbackNextSeq;
  j["scrollback_missed"] = r.ScrollbackMissed;
  // The configured ceiling, reported so a caller can tell when max_bytes was limited by it.
  j["maximum_observation_bytes"] = Config_.terminal.maximum_observation_bytes;
  j["application_cursor_keys"] = info.ApplicationCursorKeys;
  if (!info.Error.empty()) j["error"] = RepairUtf8(info.Error);
  return j;
}

// ---------------------------------------------------------------------------------------------
// The handlers

TJson TTerminalToolProvider::OpenTool(const TJson& arguments, const std::string& requestId) {
  // An empty session_id is passed on unchanged for the runner to handle.
  const std::string id = JsonUTF8String(arguments, "session_id", "");
  const std::string executable = JsonUTF8String(arguments, "executable", "");
  // Only blank executables are refused here; whether the program exists is left to the runner.
  if (TrimBlanks(executable).empty()) throw ETerminalError("executable must not be empty");
  // cwd defaults to "." and is resolved against the workspace root by FsTools_.
  const std::string cwd = FsTools_->ResolvePath(JsonUTF8String(arguments, "cwd", "."));
  const uint16_t columns = ParseDimension(arguments, ColumnsArgument(Config_));
  const uint16_t rows = ParseDimension(arguments, RowsArgument(Config_));
  const TJson* args = JsonArray(arguments, "arguments");
  // The request id is passed to the runner along with the parsed size and arguments.
  TTerminalSessionInfo info = Runner_->Open(executable, args, cwd, id, requestId, columns, rows);
  // The reply names the new session id and process id so a caller continues that session instead
  // of opening another.
  std::string text = "INTERACTIVE TERMINAL OPENED AS " + info.SessionId + " (PID " + std::to_string(info.ProcessId) +
                     "). Continue with terminal_observe and terminal_write; do not start the command again. "
                     "terminal_read is raw/debug only.";
  return NewToolTextResult(text, SessionInfoToJson(info), false);
}

TJson TTerminalToolProvider::ListTool(const TJson&, const std::string&) {
  TTerminalSessionInfoArray list = Runner_->ListSessions();
  int running = 0;
  TJson sessions = TJson::array();
  std::string lines;
  for (const auto& info : list) {
    // running counts sessions whose program still runs, shown next to the total.
    if (info.Running) ++running;
    sessions.push_back(SessionInfoToJson(info));
    // One line per session, joined by newlines with no trailing one.
    if (!lines.empty()) lines += "\n";
    lines += info.SessionId + " pid=" + std::to_string(info.ProcessId) + " running=" + YesNo(info.Running) +
             " screen=" + info.ScreenMode;
  }
  TJson content = TJson::object();
  content["count"] = list.size();
  content["running_count"] = running;
  content["sessions"] = sessions;
  // An empty list gets its own sentence instead of a bare zero count.
  std::string text = list.empty() ? "TERMINAL SESSIONS: none. No PTY session is currently available to reattach."
                                  : "TERMINAL SESSIONS: " + std::to_string(list.size()) + " total, " +
                                        std::to_string(running) + " running.\n" + lines;
  return NewToolTextResult(text, content, false);
}

TJson TTerminalToolProvider::ObserveTool(const TJson& arguments, const std::string&) {
  const std::string id = RequireSessionId(arguments);
  const uint32_t wait = ParseCardinal(arguments, ObserveWaitArgument(Config_));
  const uint32_t quiet = ParseCardinal(arguments, ObserveQuietArgument(Config_));
  const TIntegerArgument maxBytesArgument = ObserveMaxBytesArgument(Config_);
  uint32_t maxBytes = ParseCardinal(arguments, maxBytesArgument);
  // Example: max_bytes 10 becomes 256; values above the ceiling are left to ParseCardinal.
  if (maxBytes < maxBytesArgument.minimum) maxBytes = static_cast<uint32_t>(maxBytesArgument.minimum);
  TTerminalObserveResult r = Runner_->Observe(id, wait, quiet, maxBytes);
  const bool hasError = !r.Info.Error.empty();
  std::string text;
  // An error recorded on the session flags the result, unless the branch below clears it.
  bool isError = hasError;
  // Any rendered text is shown with the screen kind and whether output had gone quiet.
  if (!r.Text.empty()) {
    text = "TERMINAL OBSERVATION [" + id + "] (" + (r.AlternateScreen ? "alternate-screen" : "normal-screen") +
           ", quiet=" + YesNo(r.Quiet) + "):\n" + r.Text;
  } else if (r.Info.Running) {
    text = "TERMINAL OBSERVATION [" + id + "]: no new visible terminal change; session remains open (quiet=" +
           YesNo(r.Quiet) + ").";
    // A running session with nothing new is never reported as an error.
    isError = false;
  } else {
    // A stopped program with nothing to show reports its exit code.
    text = "TERMINAL OBSERVATION [" + id +
           "]: no further visible output; process is no longer running (exit_code=" +
           std::to_string(r.Info.ExitCode) + ").";
  }
  return NewToolTextResult(text, ObserveResultToJson(r), isError);
}

TJson TTerminalToolProvider::ReadTool(const TJson& arguments, const std::string&) {
  const std::string id = RequireSessionId(arguments);
  const uint32_t wait = ParseCardinal(arguments, ReadWaitArgument(Config_));
  const TIntegerArgument maxBytesArgument = ReadMaxBytesArgument(Config_);
  uint32_t maxBytes = ParseCardinal(arguments, maxBytesArgument);
  // Example: max_bytes 0 reads up to the configured maximum_read_bytes.
  if (maxBytes == 0) maxBytes = static_cast<uint32_t>(maxBytesArgument.maximum);
  const bool includeRaw = JsonBoolean(arguments, "include_raw", false);
  TTerminalReadResult r;
  std::string cursorMode;
  // Presence of after_seq alone picks the explicit-position read; either path moves the session's
  // read cursor.
  if (arguments.contains("after_seq")) {
    r = Runner_->Read(id, ParseSequence(arguments, kAfterSeqArgument), wait, maxBytes);
    cursorMode = "override";
  } else {
    r = Runner_->ReadNext(id, wait, maxBytes);
    cursorMode = "server";
  }
  // Escapes are stripped and line ends normalised first, then RepairUtf8 makes the remainder valid
  // JSON text.
  const std::string output = RepairUtf8(TerminalOutputForMcpText(r.Output));
  std::string text;
  bool isError = !r.Info.Error.empty();
  if (!output.empty()) {
    text = "TERMINAL OUTPUT [" + id + "]" + (r.Info.Running ? "" : " (process exited)") + ":\n" + output;
    // The note is added only when more bytes lie past this window.
    if (r.MoreAvailable) text += std::string("\n") + kMoreAvailableNote;
  } else if (r.Info.Running) {
    text = "TERMINAL [" + id + "]: no new output yet; session remains open.";
    // As in ObserveTool, a running session with no output is not an error.
    isError = false;
  } else {
    text = "TERMINAL [" + id + "]: no further output; process is no longer running (exit_code=" +
           std::to_string(r.Info.ExitCode) + ").";
  }
  return NewToolTextResult(text, ReadResultToJson(r, includeRaw, cursorMode), isError);
}

TJson TTerminalToolProvider::WriteTool(const TJson& arguments, const std::string&) {
  const auto& t = Config_.terminal;
  const std::string id = RequireSessionId(arguments);
  const std::string data = JsonUTF8String(arguments, "data", "");
  const bool pressEnter = JsonBoolean(arguments, "press_enter", false);
  // BuildTerminalInput joins data and, when press_enter is set, the Enter byte, so the size check
  // covers both.
  const std::string input = BuildTerminalInput(data, pressEnter);
  // A negative configured limit counts as 0, refusing any non-empty input; data exactly at the
  // limit with press_enter set goes over it.
  if (input.size() > static_cast<size_t>(std::max<int32_t>(0, t.maximum_write_bytes))) {
    throw ETerminalError("terminal_write data exceeds " + std::to_string(t.maximum_write_bytes) +
                         " bytes including press_enter");
  }
  const bool sensitive = JsonBoolean(arguments, "sensitive", false);
  const int32_t n = Runner_->Write(id, input, sensitive);
  // Only the bytes the backend accepted are echoed; a zero or negative count echoes nothing.
  const std::string sent = input.substr(0, n > 0 ? static_cast<size_t>(n) : 0);
  TJson content = TJson::object();
  content["session_id"] = id;
  content["bytes_written"] = n;
  content["sensitive"] = sensitive;
  content["press_enter"] = pressEnter;
  // Sensitive input never appears in structured content or in the text; only its byte count is
  // reported.
  if (!sensitive) content["input"] = RepairUtf8(sent);
  std::string text;
  if (sensitive) {
    text = "TERMINAL INPUT [" + id + "]: " + std::to_string(n) + " sensitive bytes sent (content hidden).";
  } else {
    // The visible echo goes through TerminalInputForMcpText; an empty result is shown as "<empty
    // input>".
    std::string shown = TerminalInputForMcpText(sent);
    text = "TERMINAL INPUT [" + id + "] (" + std::to_string(n) + " bytes):\n" +
           (shown.empty() ? std::string("<empty input>") : RepairUtf8(shown));
  }
  return NewToolTextResult(text, content, false);
}

TJson TTerminalToolProvider::KeyTool(const TJson& arguments, const std::string&) {
  const std::string id = RequireSessionId(arguments);
  const std::string key = JsonUTF8String(arguments, "key", "");
  // A blank key is refused before the runner is asked for the session.
  if (TrimBlanks(key).empty()) throw ETerminalError("key must not be empty");
  TTerminalKeyWriteResult r = Runner_->WriteKey(id, key, JsonBoolean(arguments, "ctrl", false),
                                                JsonBoolean(arguments, "alt", false),
                                                JsonBoolean(arguments, "shift", false));
  TJson content = TJson::object();
  content["session_id"] = id;
  // These fields come from the encoder's result, so they report the key as it was interpreted, not
  // as the caller wrote it.
  content["key"] = r.Encoding.Key;
  content["display_key"] = r.Encoding.DisplayKey;
  content["ctrl"] = r.Encoding.Ctrl;
  content["alt"] = r.Encoding.Alt;
  content["shift"] = r.Encoding.Shift;
  content["bytes_written"] = r.BytesWritten;
  content["application_cursor_keys"] = r.ApplicationCursorKeys;
  std::string text = "TERMINAL KEY [" + id + "]: " + r.Encoding.DisplayKey + " (" + std::to_string(r.BytesWritten) +
                     " bytes sent).";
  return NewToolTextResult(text, content, false);
}

TJson TTerminalToolProvider::ResizeTool(const TJson& arguments, const std::string&) {
  const std::string id = RequireSessionId(arguments);
  // The same argument limits as terminal_open, so a resize accepts only sizes an open would.
  const uint16_t columns = ParseDimension(arguments, ColumnsArgument(Config_));
  const uint16_t rows = ParseDimension(arguments, RowsArgument(Config_));
  // The reply carries the session state the runner returns after the resize.
  return NewToolTextResult("Terminal resized.", SessionInfoToJson(Runner_->Resize(id, columns, rows)), false);
}

TJson TTerminalToolProvider::SignalTool(const TJson& arguments, const std::string&) {
  const std::string id = RequireSessionId(arguments);
  // An unknown signal name throws before the runner is asked for the session.
  const TTerminalSignal signal = ParseSignal(JsonUTF8String(arguments, "signal", ""));
  return NewToolTextResult("Terminal control action sent.", SessionInfoToJson(Runner_->Signal(id, signal)), false);
}

TJson TTerminalToolProvider::StatusTool(const TJson& arguments, const std::string&) {
  const std::string id = RequireSessionId(arguments);
  TTerminalSessionInfo info = Runner_->Status(id);
  // The result is flagged as an error whenever the session has recorded one, even though the
  // status itself was read.
  return NewToolTextResult("Terminal session state returned.", SessionInfoToJson(info), !info.Error.empty());
}

TJson TTerminalToolProvider::CloseTool(const TJson& arguments, const std::string&) {
  const std::string id = RequireSessionId(arguments);
  // A close that found or produced a session error is flagged as an error, though the session is
  // closed either way.
  TTerminalSessionInfo info = Runner_->Close(id);
  return NewToolTextResult("Terminal session closed.", SessionInfoToJson(info), !info.Error.empty());
}
