/*
 * Exposes the process tools: it builds their JSON schemas from the process settings, checks and
 * parses each call's arguments, and passes the work to a TProcessRunner that the constructor
 * builds from those same settings. The four run tools (process_exec, shell_exec, process_start,
 * shell_start) go through RunTool. The three job tools (process_status, process_wait,
 * process_cancel) act on an existing job named by job_id. Every runner result is turned into a
 * message text plus structured JSON by ResultToTool, which combines ResultText,
 * ProcessResultToJson and ResultIsError. Schema defaults and parsing defaults come from the same
 * configuration values, so a change to one should be matched in the other.
 */
#include "helvane/ProcessToolProvider.h"

#include <charconv>
#include <cstdint>

#include "common/McpProtocol.h"
#include "runtime/AsciiText.h"
#include "helvane/McpJson.h"
#include "helvane/ServerConfig.h"
#include "helvane/ServerLog.h"

namespace {

// exec ends every argument at a NUL byte, so the program would run with something other than
// what was asked (and logged) while the call reports success: refuse such text instead.
void RefuseNul(const std::string& text, const std::string& name) {
  if (text.find('\0') != std::string::npos) throw EProcessTool(name + " must not contain a NUL byte");
}

// The description constants below are sent to clients unchanged by AddTools. They steer the caller
// to pick between finite and persistent tools and to reuse a returned job_id instead of starting
// the command again.
constexpr const char* kExecDescription =
    "Run a direct executable expected to finish and not request further interactive input. stdin is closed after "
    "optional startup input. Never use this for GUI applications, servers, watchers, services, daemons, or REPL "
    "sessions; use process_start instead. The HTTP call waits only wait_ms. A longer process continues under the "
    "returned job_id; do not start it again, use process_wait or process_status.";
constexpr const char* kShellExecDescription =
    "Run a noninteractive shell command expected to finish. stdin is closed after optional startup input. Commands "
    "that can enter a REPL or chat prompt must be given batch or single-turn flags. Never use this for a persistent "
    "web server, watcher, service, daemon, or interactive shell; use shell_start instead. The HTTP call waits only "
    "wait_ms. A longer command continues under the returned job_id; do not run it again, use process_wait or "
    "process_status.";
constexpr const char* kStartDescription =
    "Start a direct executable and return immediately. Use this for GUI applications and long-running direct "
    "programs. The process is managed by job_id; use process_status, process_wait, or process_cancel. Do not use "
    "shell background syntax, nohup, or ampersand here.";
constexpr const char* kShellStartDescription =
    "Start a persistent shell command and return immediately. Use this for web servers, watchers, services, and "
    "daemons. Do not append nohup, ampersand, start, or other shell-detach syntax; this tool already manages the "
    "process and captures its output.";
constexpr const char* kStatusDescription =
    "Read the current state of a managed process job without waiting. Do not restart a running command.";
constexpr const char* kWaitDescription =
    "Wait briefly for an existing managed job. If it is still running after wait_ms, it continues unchanged. Reuse "
    "the same job_id instead of starting the command again.";
constexpr const char* kCancelDescription = "Cancel a running managed process and its child process tree by job ID.";

// Shared by the interactive_guard property of both exec schemas. Its default is the configured
// detect_interactive_prompt_loops value, and RunTool falls back to that same value.
constexpr const char* kGuardDescription =
    "Stop this finite command when a short interactive prompt is emitted repeatedly after stdin has been closed. "
    "Disable only for a known noninteractive command that intentionally prints repeated prompt-like lines.";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Schema helpers and argument parsing

TJson TProcessToolProvider::TimeoutProperty(uint32_t defaultValue, uint32_t maximum, const std::string& description) {
  // A maximum of 0 leaves the "maximum" key out, so the schema gives no upper bound. ParseCardinal
  // treats a maximum of 0 the same way and does not clamp.
  TJson p = TJson::object();
  p["type"] = "integer";
  p["default"] = defaultValue;
  p["minimum"] = 0;
  if (maximum != 0) p["maximum"] = maximum;
  p["description"] = description;
  return p;
}

TJson TProcessToolProvider::WaitProperty(uint32_t defaultValue, uint32_t maximum) {
  // Unlike TimeoutProperty, the maximum is always written, even when it is 0.
  TJson p = TJson::object();
  p["type"] = "integer";
  p["default"] = defaultValue;
  p["minimum"] = 0;
  p["maximum"] = maximum;
  p["description"] =
      "How long this HTTP tool call may wait for completion. This is not a process timeout. If the process is still "
      "running, it continues as a managed background job and the tool returns its job_id.";
  return p;
}

TJson TProcessToolProvider::OutputCharsProperty() {
  // The 100000 ceiling matches the clamp that CallTool applies to max_output_chars.
  return IntegerProperty(0, 0, 100000,
                         "Maximum stdout and stderr characters returned by this response. 0 returns the complete "
                         "output still captured by the server. A positive value explicitly requests only the newest "
                         "tail.");
}


uint32_t TProcessToolProvider::ParseCardinal(const TJson& arguments, const std::string& name, uint32_t defaultValue,
                                             uint32_t maximum) {
  // Reads the integer with the caller's default when the key is absent. It then rejects negatives
  // and values beyond 32 bits with EProcessTool, and quietly lowers anything above a nonzero
  // maximum.
  const int64_t value = JsonIntegerClamped(arguments, name, defaultValue);
  if (value < 0) throw EProcessTool(name + " must be >= 0");
  // 4294967295 is the largest uint32_t, so the cast below cannot wrap.
  if (value > 4294967295LL) throw EProcessTool(name + " is too large");
  uint32_t v = static_cast<uint32_t>(value);
  // For example, maximum 60000 and a requested 90000 gives 60000, while 90000 with maximum 0 stays
  // 90000.
  if (maximum != 0 && v > maximum) v = maximum;
  return v;
}

// ---------------------------------------------------------------------------------------------
// Results

namespace {

// The order of checks picks one status when several flags are set. An error string wins over
// cancelled and the timeouts, and the exit code counts only when no other flag is set, so a
// cancelled process with exit code 143 reports "cancelled".
const char* StatusOf(const TProcessRunResult& r) {
  if (r.running) return "running";
  if (!r.error.empty()) return "failed";
  if (r.cancelled) return "cancelled";
  if (r.idle_timed_out) return "idle_timeout";
  if (r.interactive_input_detected) return "interactive_input";
  if (r.timed_out) return "timeout";
  if (r.exit_code != 0) return "failed";
  return "completed";
}

}  // namespace

// Matches StatusOf exactly: true just when the status is neither "running" nor "completed", so it
// is always the negation of the "success" field in ProcessResultToJson.
bool TProcessToolProvider::ResultIsError(const TProcessRunResult& r) {
  return !r.running && (!r.error.empty() || r.cancelled || r.timed_out || r.idle_timed_out ||
                        r.interactive_input_detected || r.exit_code != 0);
}

TJson TProcessToolProvider::ProcessResultToJson(const TProcessRunResult& r, bool includeOutput,
                                                uint32_t captureLimit) {
  const std::string status = StatusOf(r);
  TJson j = TJson::object();
  j["job_id"] = r.job_id;
  j["process_id"] = r.process_id;
  j["status"] = status;
  j["success"] = status == "running" || status == "completed";
  j["started"] = r.started;
  j["running"] = r.running;
  // Mirrors running, so the client keeps polling with process_wait or process_status while the job
  // lives.
  j["continuation_required"] = r.running;
  if (r.running) {
    // No exit code exists yet for a running job, so null is sent instead of a number.
    j["exit_code"] = nullptr;
  } else {
    j["exit_code"] = r.exit_code;
  }
  // When includeOutput is false, the stdout, stderr and truncation keys are left out entirely
  // rather than sent empty.
  if (includeOutput) {
    j["stdout"] = r.stdout_;
    j["stderr"] = r.stderr_;
    j["response_output_truncated"] = r.response_output_truncated;
    // Always the inverse of response_output_truncated, which reports whether the response was
    // trimmed to a tail.
    j["complete_captured_output_returned"] = !r.response_output_truncated;
  }
  j["timed_out"] = r.timed_out;
  j["idle_timed_out"] = r.idle_timed_out;
  j["interactive_input_detected"] = r.interactive_input_detected;
  // Optional keys such as interactive_prompt and error appear only when they are non-empty.
  if (!r.interactive_prompt.empty()) j["interactive_prompt"] = r.interactive_prompt;
  j["cancelled"] = r.cancelled;
  j["capture_truncated"] = r.capture_truncated;
  j["captured_stdout_bytes"] = r.captured_stdout_bytes;
  j["captured_stderr_bytes"] = r.captured_stderr_bytes;
  j["captured_output_bytes"] = r.captured_stdout_bytes + r.captured_stderr_bytes;
  // The server-wide capture limit passed in by ResultToTool, not a value that belongs to this job.
  j["capture_limit_bytes"] = captureLimit;
  j["requested_timeout_ms"] = r.requested_timeout_ms;
  j["requested_idle_timeout_ms"] = r.requested_idle_timeout_ms;
  j["duration_ms"] = r.duration_ms;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

std::string TProcessToolProvider::ResultText(const TProcessRunResult& r) {
  // A running job is checked first, so a still-running result never shows a failure message. The
  // remaining checks put cancelled and the timeouts before the error text and the exit code.
  if (r.running) {
    return "PROCESS IS RUNNING AS MANAGED JOB " + r.job_id + " (PID " + std::to_string(r.process_id) +
           "). The HTTP request has ended but the process continues. Do not start the command again. Use "
           "process_wait or process_status with this job_id.";
  }
  if (r.cancelled) return "PROCESS CANCELLED BY THE USER. The command did not complete. Partial side effects may remain.";
  if (r.idle_timed_out) return "PROCESS STOPPED BY IDLE TIMEOUT. The command did not complete.";
  if (r.interactive_input_detected) {
    return "PROCESS STOPPED: A REPEATED INTERACTIVE PROMPT WAS DETECTED AFTER STDIN HAD BEEN CLOSED. The command was "
           "invoked as a finite exec but entered a REPL or conversation loop. Re-run it with its batch, "
           "noninteractive, single-turn, or no-conversation option; do not repeat the identical command.";
  }
  if (r.timed_out) return "PROCESS STOPPED BY LIFETIME TIMEOUT. The command did not complete.";
  if (!r.error.empty()) return "PROCESS EXECUTION FAILED: " + r.error;
  if (r.exit_code != 0) return "PROCESS FAILED WITH EXIT CODE " + std::to_string(r.exit_code) + ".";
  std::string text = "PROCESS COMPLETED SUCCESSFULLY. Output is available in structuredContent.";
  // The note about the capture limit is added only on the success path. Failure messages return
  // before it.
  if (r.capture_truncated) {
    text +=
        " The server capture limit was reached; later bytes were not retained. Increase "
        "processes.maximum_output_bytes if the complete output is required.";
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// The provider

TProcessToolProvider::TProcessToolProvider(const TServerConfig& config, TServerLogger& logger) : config_(config) {
  // Used only to resolve the cwd argument of the run tools against the workspace root.
  tools_ = std::make_unique<TFsTools>(config.filesystem.workspace_root, false);
  // Copies the logging and process settings into the runner's settings. The runner is built once
  // here, so later changes to the config do not reach it.
  TProcessRunnerSettings s;
  s.logCommands = config.logging.log_process_commands;
  s.logOutput = config.logging.log_process_output;
  s.mirrorOutput = config.processes.mirror_output_to_console;
  s.detachFromTerminal = config.processes.detach_from_terminal;
  s.consoleOutputMode = config.processes.console_output_mode;
  s.terminationGraceMs = config.processes.termination_grace_ms;
  s.maximumTrackedJobs = config.processes.maximum_tracked_jobs;
  s.detectPromptLoops = config.processes.detect_interactive_prompt_loops;
  s.promptRepeatLimit = config.processes.interactive_prompt_repeat_limit;
  s.promptWindowMs = config.processes.interactive_prompt_window_ms;
  s.promptMaxChars = config.processes.interactive_prompt_max_chars;
  runner_ = std::make_unique<TProcessRunner>(logger, s);
}

// Passes the call to the runner, which owns every managed job.
void TProcessToolProvider::Shutdown() { runner_->Shutdown(); }

// The explicit resets fix the order of release: the runner first, then the filesystem tools,
// whatever order the members are declared in.
TProcessToolProvider::~TProcessToolProvider() {
  runner_.reset();
  tools_.reset();
}

// The job tools are useful as soon as any one of the four run tools is enabled.
bool TProcessToolProvider::AnyProcessToolEnabled(const TServerConfig& config) {
  return config.processes.allow_process_exec || config.processes.allow_shell_exec || config.processes.allow_process_start ||
         config.processes.allow_shell_start;
}

bool TProcessToolProvider::HandlesTool(const std::string& name) const {
  if (name == "process_exec") return config_.processes.allow_process_exec;
  if (name == "shell_exec") return config_.processes.allow_shell_exec;
  if (name == "process_start") return config_.processes.allow_process_start;
  if (name == "shell_start") return config_.processes.allow_shell_start;
  // The job tools share one condition. If every run tool is disabled, they are neither listed nor
  // handled.
  if (name == "process_status" || name == "process_wait" || name == "process_cancel") {
    return AnyProcessToolEnabled(config_);
  }
  return false;
}

void TProcessToolProvider::AddTools(TJson& tools) const {
  const bool any = AnyProcessToolEnabled(config_);
  auto str = [](const char* description) { return StringProperty(description); };
  // Adds cwd, stdin and an optional job_id, which every run tool shares. Only the stdin wording
  // differs between exec and start tools.
  auto common = [&](TJson& p, bool exec) {
    p["cwd"] = str("Working directory inside the workspace");
    p["stdin"] = str(exec ? "Optional standard input supplied once; stdin is then closed"
                          : "Optional startup input supplied once; stdin is then closed");
    p["job_id"] = str("Optional client-generated job ID; normally omit");
  };
  // Exec-only limits. Start tools get no wait_ms and no interactive_guard, and their timeouts
  // default to 0 instead of the configured defaults.
  auto execLimits = [&](TJson& p) {
    p["wait_ms"] = WaitProperty(config_.processes.default_wait_ms, config_.processes.maximum_wait_ms);
    p["timeout_ms"] = TimeoutProperty(config_.processes.default_timeout_ms, config_.processes.maximum_timeout_ms,
                                      "Maximum process lifetime in milliseconds. 0 means unlimited. This is separate "
                                      "from wait_ms.");
    p["idle_timeout_ms"] = TimeoutProperty(config_.processes.default_idle_timeout_ms, config_.processes.maximum_idle_timeout_ms,
                                           "Maximum milliseconds without stdout or stderr. 0 disables the idle "
                                           "timeout.");
    p["interactive_guard"] = BooleanProperty(config_.processes.detect_interactive_prompt_loops, kGuardDescription);
  };
  auto jobIdOnly = [&](TJson& p) { p["job_id"] = str("Job ID returned by a process tool"); };

  if (config_.processes.allow_process_exec) {
    TJson p = TJson::object();
    p["executable"] = str("Executable name or full path");
    p["arguments"] = ArrayProperty(str("One process argument"), "");
    common(p, true);
    execLimits(p);
    tools.push_back(BuildTool("process_exec", kExecDescription, ObjectSchema(std::move(p), {"executable"})));
  }
  if (config_.processes.allow_shell_exec) {
    TJson p = TJson::object();
    p["command"] = str("Complete shell command");
    p["shell"] = str("auto, cmd, powershell, pwsh, sh, or bash");
    common(p, true);
    execLimits(p);
    tools.push_back(BuildTool("shell_exec", kShellExecDescription, ObjectSchema(std::move(p), {"command"})));
  }
  if (config_.processes.allow_process_start) {
    TJson p = TJson::object();
    p["executable"] = str("Executable name or full path");
    p["arguments"] = ArrayProperty(str("One process argument"), "");
    common(p, false);
    // Read by RunTool but otherwise unused there, so the schema keeps it for clients that send it.
    p["hidden"] = BooleanProperty(false, "Windows only: request a hidden window. Keep false for GUI applications such "
                                         "as Notepad.");
    // A default of 0 means unlimited. It matches the 0 default RunTool uses when the call is not
    // an exec.
    p["timeout_ms"] = TimeoutProperty(0, config_.processes.maximum_timeout_ms, "Optional maximum process lifetime. 0 means unlimited.");
    p["idle_timeout_ms"] = TimeoutProperty(0, config_.processes.maximum_idle_timeout_ms,
                                           "Optional idle timeout. 0 means unlimited and is recommended for GUI "
                                           "applications and persistent servers.");
    tools.push_back(BuildTool("process_start", kStartDescription, ObjectSchema(std::move(p), {"executable"})));
  }
  if (config_.processes.allow_shell_start) {
    TJson p = TJson::object();
    p["command"] = str("Complete shell command to start");
    p["shell"] = str("auto, cmd, powershell, pwsh, sh, or bash");
    common(p, false);
    p["timeout_ms"] = TimeoutProperty(0, config_.processes.maximum_timeout_ms, "Optional maximum process lifetime. 0 means unlimited.");
    p["idle_timeout_ms"] = TimeoutProperty(0, config_.processes.maximum_idle_timeout_ms,
                                           "Optional idle timeout. 0 means unlimited and is recommended for "
                                           "persistent servers and watchers.");
    tools.push_back(BuildTool("shell_start", kShellStartDescription, ObjectSchema(std::move(p), {"command"})));
  }
  // Reached only when at least one run tool is enabled, so the job tools are listed together with
  // them.
  if (!any) return;
  {
    TJson p = TJson::object();
    jobIdOnly(p);
    p["include_output"] = BooleanProperty(
        true, "Include stdout and stderr. With max_output_chars=0 the complete server-captured output is returned.");
    p["max_output_chars"] = OutputCharsProperty();
    tools.push_back(BuildTool("process_status", kStatusDescription, ObjectSchema(std::move(p), {"job_id"})));
  }
  {
    TJson p = TJson::object();
    jobIdOnly(p);
    // The 10000 ms default is repeated in CallTool's parsing of wait_ms and must stay equal to it.
    p["wait_ms"] = WaitProperty(10000, config_.processes.maximum_wait_ms);
    p["include_output"] = BooleanProperty(true,
                                          "Return stdout and stderr when the wait completes. While the job is still "
                                          "running, process_wait returns state only.");
    p["max_output_chars"] = OutputCharsProperty();
    tools.push_back(BuildTool("process_wait", kWaitDescription, ObjectSchema(std::move(p), {"job_id"})));
  }
  {
    TJson p = TJson::object();
    jobIdOnly(p);
    tools.push_back(BuildTool("process_cancel", kCancelDescription, ObjectSchema(std::move(p), {"job_id"})));
  }
}

// The capture limit in the result is always the configured maximum_output_bytes, the same value
// RunTool passes to the runner.
TJson TProcessToolProvider::ResultToTool(const TProcessRunResult& result, bool includeOutput) const {
  return NewToolTextResult(ResultText(result), ProcessResultToJson(result, includeOutput, config_.processes.maximum_output_bytes),
                           ResultIsError(result));
}

TJson TProcessToolProvider::CallTool(const std::string& name, const TJson& arguments, const std::string& requestId) {
  if (name == "process_exec" || name == "shell_exec" || name == "process_start" || name == "shell_start") {
    return RunTool(name, arguments, requestId);
  }
  if (name == "process_status" || name == "process_wait" || name == "process_cancel") {
    const std::string jobId = JsonString(&arguments, "job_id", "");
    // A job_id made only of blanks is rejected before any runner lookup.
    if (TrimBlanks(jobId).empty()) throw EProcessTool("job_id must not be empty");
    if (name == "process_cancel") {
      // Cancelling an unknown job does not throw. It returns a result with isError set and found
      // false, so the client still gets the structured fields.
      const TProcessCancelResult c = runner_->Cancel(jobId);
      TJson j = TJson::object();
      j["job_id"] = c.job_id;
      j["found"] = c.found;
      j["process_id"] = c.process_id;
      j["cancellation_requested"] = c.cancellation_requested;
      j["termination_attempted"] = c.termination_attempted;
      j["termination_succeeded"] = c.termination_succeeded;
      return NewToolTextResult(c.found ? "Process cancellation request completed." : "PROCESS JOB NOT FOUND.",
                               std::move(j), !c.found);
    }
    const bool isWait = name == "process_wait";
    // Only process_wait reads wait_ms. For process_status the value stays 0 and is not passed on.
    const uint32_t waitMs = isWait ? ParseCardinal(arguments, "wait_ms", 10000, config_.processes.maximum_wait_ms) : 0;
    const bool includeOutput = JsonBoolean(&arguments, "include_output", true);
    const uint32_t maxChars = ParseCardinal(arguments, "max_output_chars", 0, 100000);
    TProcessRunResult result;
    // Both lookups fill result and report whether the job exists. An unknown job_id throws here,
    // unlike process_cancel.
    const bool found = isWait ? runner_->Wait(jobId, waitMs, maxChars, result) : runner_->Status(jobId, maxChars, result);
    if (!found) throw EProcessTool("Unknown process job_id: " + jobId);
    // For process_wait, output is included only once the job has finished. A still-running wait
    // returns state only, while process_status follows include_output as given.
    return ResultToTool(result, isWait ? includeOutput && !result.running : includeOutput);
  }
  // Reached for any name that is not a process tool. The enabled flags are checked by HandlesTool,
  // not here.
  throw EProcessTool("Unknown or disabled tool: " + name);
}

TJson TProcessToolProvider::RunTool(const std::string& name, const TJson& arguments, const std::string& requestId) {
  // cwd defaults to "." and is resolved through the workspace tools before any other argument is
  // checked.
  const std::string cwd = tools_->ResolvePath(JsonString(&arguments, "cwd", "."));
  const std::string jobId = JsonString(&arguments, "job_id", "");
  const bool exec = name == "process_exec" || name == "shell_exec";
  // Exec tools fall back to the configured default timeout and start tools to 0 (unlimited). For
  // example, a process_start without timeout_ms runs with no lifetime limit.
  const uint32_t timeoutMs = ParseCardinal(arguments, "timeout_ms", exec ? config_.processes.default_timeout_ms : 0, config_.processes.maximum_timeout_ms);
  const uint32_t idleMs = ParseCardinal(arguments, "idle_timeout_ms", exec ? config_.processes.default_idle_timeout_ms : 0, config_.processes.maximum_idle_timeout_ms);
  // Read for every run tool but passed only to Execute and ExecuteShell. The start tools never get
  // a guard.
  const bool guard = JsonBoolean(&arguments, "interactive_guard", config_.processes.detect_interactive_prompt_loops);
  const uint32_t captureLimit = config_.processes.maximum_output_bytes;

  TProcessRunResult result;
  if (name == "process_exec" || name == "process_start") {
    const std::string executable = JsonString(&arguments, "executable", "");
    if (TrimBlanks(executable).empty()) throw EProcessTool("executable must not be empty");
    RefuseNul(executable, "executable");
    // The array may be absent (null is passed to the runner). Only string elements are checked for
    // NUL bytes.
    const TJson* args = JsonArray(&arguments, "arguments");
    if (args != nullptr) {
      for (const TJson& a : *args) {
        if (a.is_string()) RefuseNul(a.get_ref<const std::string&>(), "arguments");
      }
    }
    if (name == "process_exec") {
      const uint32_t waitMs = ParseCardinal(arguments, "wait_ms", config_.processes.default_wait_ms, config_.processes.maximum_wait_ms);
      const std::string stdinText = JsonString(&arguments, "stdin", "");
      result = runner_->Execute(executable, args, cwd, stdinText, timeoutMs, idleMs, captureLimit, waitMs, requestId,
                                "", jobId, guard);
    } else {
      (void)JsonBoolean(&arguments, "hidden", false);  // a window option of other platforms; no effect here
      const std::string stdinText = JsonString(&arguments, "stdin", "");
      result = runner_->StartProcess(executable, args, cwd, stdinText, timeoutMs, idleMs, captureLimit, requestId,
                                     jobId);
    }
  } else {
    const std::string command = JsonString(&arguments, "command", "");
    if (TrimBlanks(command).empty()) throw EProcessTool("command must not be empty");
    RefuseNul(command, "command");
    if (name == "shell_exec") {
      const uint32_t waitMs = ParseCardinal(arguments, "wait_ms", config_.processes.default_wait_ms, config_.processes.maximum_wait_ms);
      const std::string stdinText = JsonString(&arguments, "stdin", "");
      const std::string shell = JsonString(&arguments, "shell", "auto");
      result = runner_->ExecuteShell(command, shell, cwd, stdinText, timeoutMs, idleMs, captureLimit, waitMs,
                                     requestId, jobId, guard);
    } else {
      const std::string stdinText = JsonString(&arguments, "stdin", "");
      const std::string shell = JsonString(&arguments, "shell", "auto");
      result = runner_->StartShell(command, shell, cwd, stdinText, timeoutMs, idleMs, captureLimit, requestId, jobId);
    }
  }
  // Output goes into the response only for an exec that has already finished. Start tools and exec
  // calls still running return state only.
  return ResultToTool(result, exec && !result.running);
}
