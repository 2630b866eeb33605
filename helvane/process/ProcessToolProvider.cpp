/*
 * Implements the process tools: one table entry per tool, each holding a lazily built schema, a
 * handler and a predicate that enables the tool from the configuration. The handlers check and
 * read their arguments, build a job spec or a shell call, and hand it to the process runner, which
 * owns every job. Each integer argument comes from one TIntegerArgument factory, which supplies
 * both the schema's default and bounds and the bounds ParseCardinal applies. The runner's result
 * is then turned into three parts: a status word, a text for the model and a structured JSON
 * object, plus the tool's error flag.
 */
#include "helvane/process/ProcessToolProvider.h"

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

// These texts become the tool descriptions in DeclareTools; they steer the client to the exec
// tools for finite runs and to the start tools for anything persistent.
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

// Used only for the interactive_guard property, which RunSchema adds to the two exec tools alone.
constexpr const char* kGuardDescription =
    "Stop this finite command when a short interactive prompt is emitted repeatedly after stdin has been closed. "
    "Disable only for a known noninteractive command that intentionally prints repeated prompt-like lines.";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Schema helpers and argument parsing

TJson TProcessToolProvider::TimeoutProperty(const TIntegerArgument& argument, const std::string& description) {
  TJson p = TJson::object();
  p["type"] = "integer";
  p["default"] = argument.defaultValue;
  p["minimum"] = argument.minimum;
  // For example, with maximum_timeout_ms set to 0 the schema carries only minimum 0 and the
  // default, with no upper bound.
  if (argument.maximum != 0) p["maximum"] = argument.maximum;
  p["description"] = description;
  return p;
}

TJson TProcessToolProvider::WaitProperty(const TIntegerArgument& argument) {
  return IntegerProperty(argument,
                         "How long this HTTP tool call may wait for completion. This is not a process timeout. If the "
                         "process is still running, it continues as a managed background job and the tool returns its "
                         "job_id.");
}

// kMaxOutputCharsArgument defaults to 0, so a status or wait call that omits max_output_chars
// returns the whole captured output; requests are capped at 100000 characters.
TJson TProcessToolProvider::OutputCharsProperty() {
  return IntegerProperty(kMaxOutputCharsArgument,
                         "Maximum stdout and stderr characters returned by this response. 0 returns the complete "
                         "output still captured by the server. A positive value explicitly requests only the newest "
                         "tail.");
}

TIntegerArgument TProcessToolProvider::ExecWaitArgument() const {
  return {"wait_ms", config_.processes.default_wait_ms, 0, config_.processes.maximum_wait_ms};
}

// Unlike the exec wait, the default here is a fixed 10000 ms, so a process_wait without wait_ms
// waits up to ten seconds; only the maximum comes from the configuration.
TIntegerArgument TProcessToolProvider::JobWaitArgument() const {
  return {"wait_ms", 10000, 0, config_.processes.maximum_wait_ms};
}

TIntegerArgument TProcessToolProvider::TimeoutArgument(bool exec) const {
  const auto& c = config_.processes;
  // For example, with default_timeout_ms 60000, process_exec without timeout_ms gets 60000, while
  // process_start gets 0. Both are capped by the same configured maximum.
  return {"timeout_ms", exec ? c.default_timeout_ms : 0, 0, c.maximum_timeout_ms};
}

TIntegerArgument TProcessToolProvider::IdleTimeoutArgument(bool exec) const {
  const auto& c = config_.processes;
  return {"idle_timeout_ms", exec ? c.default_idle_timeout_ms : 0, 0, c.maximum_idle_timeout_ms};
}

// ---------------------------------------------------------------------------------------------
// Results

namespace {

// The order of the checks decides which status wins when several flags are set. A cancelled run
// that also timed out reports "cancelled", and a run stopped by its timeout with a nonzero exit
// code reports "timeout", because the exit code is checked last.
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

// True exactly for the finished states that StatusOf names other than "completed"; a running job
// is never an error, even if a flag is already set.
bool TProcessToolProvider::ResultIsError(const TProcessRunResult& r) {
  return !r.running && (!r.error.empty() || r.cancelled || r.timed_out || r.idle_timed_out ||
                        r.interactive_input_detected || r.exit_code != 0);
}

TJson TProcessToolProvider::ProcessResultToJson(const TProcessRunResult& r, bool includeOutput,
                                                uint32_t captureLimit) {
  // success follows the status word, so "running" counts as success. continuation_required repeats
  // running so the client knows to call process_wait or process_status.
  const std::string status = StatusOf(r);
  TJson j = TJson::object();
  j["job_id"] = r.job_id;
  j["process_id"] = r.process_id;
  j["status"] = status;
  j["success"] = status == "running" || status == "completed";
  j["started"] = r.started;
  j["running"] = r.running;
  j["continuation_required"] = r.running;
  if (r.running) {
    // A running job has no exit code yet, so the field is JSON null rather than a number that
    // could be read as a real exit status.
    j["exit_code"] = nullptr;
  } else {
    j["exit_code"] = r.exit_code;
  }
  if (includeOutput) {
    j["stdout"] = r.stdout_;
    j["stderr"] = r.stderr_;
    j["response_output_truncated"] = r.response_output_truncated;
    // This reflects only the trimming of this response by max_output_chars. Output can be complete
    // relative to the capture while capture_truncated still reports that the server dropped later
    // bytes.
    j["complete_captured_output_returned"] = !r.response_output_truncated;
  }
  j["timed_out"] = r.timed_out;
  j["idle_timed_out"] = r.idle_timed_out;
  j["interactive_input_detected"] = r.interactive_input_detected;
  if (!r.interactive_prompt.empty()) j["interactive_prompt"] = r.interactive_prompt;
  j["cancelled"] = r.cancelled;
  j["capture_truncated"] = r.capture_truncated;
  j["captured_stdout_bytes"] = r.captured_stdout_bytes;
  j["captured_stderr_bytes"] = r.captured_stderr_bytes;
  j["captured_output_bytes"] = r.captured_stdout_bytes + r.captured_stderr_bytes;
  // Supplied by the caller; ResultToTool always passes the configured maximum_output_bytes, the
  // same limit every run uses.
  j["capture_limit_bytes"] = captureLimit;
  j["requested_timeout_ms"] = r.requested_timeout_ms;
  j["requested_idle_timeout_ms"] = r.requested_idle_timeout_ms;
  j["duration_ms"] = r.duration_ms;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

std::string TProcessToolProvider::ResultText(const TProcessRunResult& r) {
  // The stop reasons are checked before error here, while StatusOf checks error first. A result
  // carrying both an error and cancelled therefore gets the cancelled text and the status
  // "failed".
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
  // The capture-limit note is added only to the success text; other outcomes report
  // capture_truncated through the JSON alone.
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
  // tools_ serves only ParseRunArguments, which resolves each cwd against the workspace root.
  tools_ = std::make_unique<TFsTools>(config.filesystem.workspace_root, false);
  // The settings are copied once from the configuration; the runner keeps its own copy, fixed for
  // its lifetime.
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
  // The runner must exist before DeclareTools, because the table's handlers call runner_ as soon
  // as a tool is called.
  runner_ = std::make_unique<TProcessRunner>(logger, s);
  DeclareTools();
}

// Forwarded to the runner: it stops every job, releases waiting calls and refuses new jobs, while
// the provider itself stays alive until it is destroyed.
void TProcessToolProvider::Shutdown() { runner_->Shutdown(); }

TProcessToolProvider::~TProcessToolProvider() {
  // The explicit resets free the runner, whose destructor waits for its workers, before table_ is
  // destroyed. By declaration order alone, table_ would be destroyed first.
  runner_.reset();
  tools_.reset();
}

// Gates the job-id tools (status, wait, cancel): they exist as soon as at least one run tool is
// enabled.
bool TProcessToolProvider::AnyProcessToolEnabled(const TServerConfig& config) {
  return config.processes.allow_process_exec || config.processes.allow_shell_exec || config.processes.allow_process_start ||
         config.processes.allow_shell_start;
}

// ---------------------------------------------------------------------------------------------
// The tool table

TJson TProcessToolProvider::RunSchema(TJson p, bool exec, const char* required) const {
  // exec selects the stdin wording and adds the four exec-only properties. required names the
  // single mandatory property, "executable" or "command".
  const auto& c = config_.processes;
  p["cwd"] = StringProperty("Working directory inside the workspace");
  p["stdin"] = StringProperty(exec ? "Optional standard input supplied once; stdin is then closed"
                                   : "Optional startup input supplied once; stdin is then closed");
  p["job_id"] = StringProperty("Optional client-generated job ID; normally omit");
  if (exec) {
    p["wait_ms"] = WaitProperty(ExecWaitArgument());
    p["timeout_ms"] = TimeoutProperty(TimeoutArgument(true),
                                      "Maximum process lifetime in milliseconds. 0 means unlimited. This is separate "
                                      "from wait_ms.");
    p["idle_timeout_ms"] = TimeoutProperty(IdleTimeoutArgument(true),
                                           "Maximum milliseconds without stdout or stderr. 0 disables the idle "
                                           "timeout.");
    p["interactive_guard"] = BooleanProperty(c.detect_interactive_prompt_loops, kGuardDescription);
  }
  return ObjectSchema(std::move(p), {required});
}

TJson TProcessToolProvider::StartLimits(TJson properties, const char* idleDescription) const {
  // Built with exec false, so both limits default to 0, which means unlimited.
  properties["timeout_ms"] =
      TimeoutProperty(TimeoutArgument(false), "Optional maximum process lifetime. 0 means unlimited.");
  properties["idle_timeout_ms"] = TimeoutProperty(IdleTimeoutArgument(false), idleDescription);
  return properties;
}

void TProcessToolProvider::DeclareTools() {
  // Each Add gets the name, the description, a schema builder run when the tool list is produced,
  // the handler and the enable predicate. The lambdas capture this, so they stay valid only while
  // the provider lives.
  auto executable = [] {
    TJson p = TJson::object();
    p["executable"] = StringProperty("Executable name or full path");
    // The schema asks for strings, but ArgumentTexts also accepts other JSON values and passes
    // them on as their JSON text.
    p["arguments"] = ArrayProperty(StringProperty("One process argument"), "");
    return p;
  };
  auto shellCommand = [](const char* description) {
    TJson p = TJson::object();
    p["command"] = StringProperty(description);
    // The schema lists the names of several platforms; on this platform ExecuteShell runs
    // /bin/bash for "bash" and /bin/sh for any other name, including "auto".
    p["shell"] = StringProperty("auto, cmd, powershell, pwsh, sh, or bash");
    return p;
  };
  auto jobIdOnly = [] {
    TJson p = TJson::object();
    p["job_id"] = StringProperty("Job ID returned by a process tool");
    return p;
  };
  auto any = [this] { return AnyProcessToolEnabled(config_); };

  table_.Add({"process_exec", kExecDescription,
              [this, executable] { return RunSchema(executable(), true, "executable"); },
              [this](const TJson& a, const std::string& r) { return ProcessExec(a, r); },
              [this] { return config_.processes.allow_process_exec; }});
  table_.Add({"shell_exec", kShellExecDescription,
              [this, shellCommand] { return RunSchema(shellCommand("Complete shell command"), true, "command"); },
              [this](const TJson& a, const std::string& r) { return ShellExec(a, r); },
              [this] { return config_.processes.allow_shell_exec; }});
  table_.Add({"process_start", kStartDescription,
              [this, executable] {
                // The start schema is the run schema without the exec-only properties. "hidden"
                // and the two limits are then added to its properties object.
                TJson p = RunSchema(executable(), false, "executable");
                TJson& properties = p["properties"];
                properties["hidden"] = BooleanProperty(
                    false, "Windows only: request a hidden window. Keep false for GUI applications such as Notepad.");
                // The properties object is moved out of its slot in p, extended by StartLimits and
                // assigned back into the same slot through the reference.
                properties = StartLimits(std::move(properties),
                                         "Optional idle timeout. 0 means unlimited and is recommended for GUI "
                                         "applications and persistent servers.");
                return p;
              },
              [this](const TJson& a, const std::string& r) { return ProcessStart(a, r); },
              [this] { return config_.processes.allow_process_start; }});
  table_.Add({"shell_start", kShellStartDescription,
              [this, shellCommand] {
                TJson p = RunSchema(shellCommand("Complete shell command to start"), false, "command");
                p["properties"] = StartLimits(std::move(p["properties"]),
                                              "Optional idle timeout. 0 means unlimited and is recommended for "
                                              "persistent servers and watchers.");
                return p;
              },
              [this](const TJson& a, const std::string& r) { return ShellStart(a, r); },
              [this] { return config_.processes.allow_shell_start; }});
  table_.Add({"process_status", kStatusDescription,
              [jobIdOnly] {
                TJson p = jobIdOnly();
                p["include_output"] = BooleanProperty(
                    true, "Include stdout and stderr. With max_output_chars=0 the complete server-captured output is "
                          "returned.");
                p["max_output_chars"] = OutputCharsProperty();
                return ObjectSchema(std::move(p), {"job_id"});
              },
              [this](const TJson& a, const std::string&) { return StatusOrWait(a, false); }, any});
  table_.Add({"process_wait", kWaitDescription,
              [this, jobIdOnly] {
                TJson p = jobIdOnly();
                p["wait_ms"] = WaitProperty(JobWaitArgument());
                p["include_output"] = BooleanProperty(true,
                                                      "Return stdout and stderr when the wait completes. While the job "
                                                      "is still running, process_wait returns state only.");
                p["max_output_chars"] = OutputCharsProperty();
                return ObjectSchema(std::move(p), {"job_id"});
              },
              [this](const TJson& a, const std::string&) { return StatusOrWait(a, true); }, any});
  table_.Add({"process_cancel", kCancelDescription, [jobIdOnly] { return ObjectSchema(jobIdOnly(), {"job_id"}); },
              [this](const TJson& a, const std::string&) { return CancelJob(a); }, any});
}

bool TProcessToolProvider::HandlesTool(const std::string& name) const { return table_.Handles(name); }

void TProcessToolProvider::AddTools(TJson& tools) const { table_.AddTools(tools); }

TJson TProcessToolProvider::ResultToTool(const TProcessRunResult& result, bool includeOutput) const {
  // The error flag from ResultIsError marks failed, cancelled, stopped and nonzero-exit runs, so
  // clients see them as tool errors.
  return NewToolTextResult(ResultText(result), ProcessResultToJson(result, includeOutput, config_.processes.maximum_output_bytes),
                           ResultIsError(result));
}

TJson TProcessToolProvider::CallTool(const std::string& name, const TJson& arguments, const std::string& requestId) {
  return table_.Call(name, arguments, requestId);
}

// ---------------------------------------------------------------------------------------------
// The handlers

std::string TProcessToolProvider::RequireJobId(const TJson& arguments) {
  // The id is returned as given, untrimmed; only an id made entirely of blanks is refused here.
  const std::string jobId = JsonString(&arguments, "job_id", "");
  if (TrimBlanks(jobId).empty()) throw EProcessTool("job_id must not be empty");
  return jobId;
}

TJson TProcessToolProvider::CancelJob(const TJson& arguments) {
  // An unknown id is reported as an error result with found false, not by throwing, unlike
  // StatusOrWait, which throws EProcessTool for an unknown id.
  const TProcessCancelResult c = runner_->Cancel(RequireJobId(arguments));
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

TJson TProcessToolProvider::StatusOrWait(const TJson& arguments, bool isWait) {
  const std::string jobId = RequireJobId(arguments);
  // Status never waits: waitMs is 0 and the runner's Status is called instead of Wait.
  const uint32_t waitMs = isWait ? ParseCardinal(arguments, JobWaitArgument()) : 0;
  const bool includeOutput = JsonBoolean(&arguments, "include_output", true);
  const uint32_t maxChars = ParseCardinal(arguments, kMaxOutputCharsArgument);
  TProcessRunResult result;
  const bool found = isWait ? runner_->Wait(jobId, waitMs, maxChars, result) : runner_->Status(jobId, maxChars, result);
  if (!found) throw EProcessTool("Unknown process job_id: " + jobId);
  // For wait, output is included only once the job has finished. A process_wait that ends while
  // the job still runs returns its state alone, even with include_output true; status honors
  // include_output as given.
  return ResultToTool(result, isWait ? includeOutput && !result.running : includeOutput);
}

TProcessToolProvider::TRunArguments TProcessToolProvider::ParseRunArguments(const TJson& arguments, bool exec) const {
  const auto& c = config_.processes;
  TRunArguments run;
  // The arguments are read in a fixed order, so a cwd that ResolvePath refuses ends the call
  // before any other argument is examined.
  run.cwd = tools_->ResolvePath(JsonString(&arguments, "cwd", "."));
  run.jobId = JsonString(&arguments, "job_id", "");
  run.timeoutMs = ParseCardinal(arguments, TimeoutArgument(exec));
  run.idleMs = ParseCardinal(arguments, IdleTimeoutArgument(exec));
  // Read for every run tool, but only the exec tools use it; ProcessStart passes false and
  // StartShell takes no guard.
  run.guard = JsonBoolean(&arguments, "interactive_guard", c.detect_interactive_prompt_loops);
  // Clients cannot set the capture limit: every run captures up to the configured
  // maximum_output_bytes.
  run.captureLimit = c.maximum_output_bytes;
  return run;
}

std::string TProcessToolProvider::RequireExecutable(const TJson& arguments, const TJson*& args) {
  const std::string executable = JsonString(&arguments, "executable", "");
  // The blank check uses a trimmed copy, but the executable is passed on untrimmed.
  if (TrimBlanks(executable).empty()) throw EProcessTool("executable must not be empty");
  RefuseNul(executable, "executable");
  args = JsonArray(&arguments, "arguments");
  // Only string elements are checked for NUL bytes; other elements pass through to ArgumentTexts
  // as they are.
  if (args != nullptr) {
    for (const TJson& a : *args) {
      if (a.is_string()) RefuseNul(a.get_ref<const std::string&>(), "arguments");
    }
  }
  return executable;
}

std::string TProcessToolProvider::RequireCommand(const TJson& arguments) {
  const std::string command = JsonString(&arguments, "command", "");
  // As with the executable, blanks are checked on a trimmed copy and the command is kept as
  // written.
  if (TrimBlanks(command).empty()) throw EProcessTool("command must not be empty");
  RefuseNul(command, "command");
  return command;
}

namespace {

// What a direct executable's job runs, from the run arguments every run tool reads.
template <typename TRun>
TProcessJobSpec JobSpec(const TRun& run, const std::string& executable, const TJson* args, const std::string& stdinText,
                        bool guard) {
  TProcessJobSpec spec;
  spec.executable = executable;
  spec.arguments = TProcessRunner::ArgumentTexts(args);
  spec.workingFolder = run.cwd;
  spec.stdinText = stdinText;
  spec.timeoutMs = run.timeoutMs;
  spec.idleTimeoutMs = run.idleMs;
  spec.captureLimit = run.captureLimit;
  // The guard comes from the caller, not from run.guard, so ProcessStart can turn it off even
  // though ParseRunArguments read it.
  spec.promptGuard = guard;
  return spec;
}

}  // namespace

TJson TProcessToolProvider::ProcessExec(const TJson& arguments, const std::string& requestId) {
  const TRunArguments run = ParseRunArguments(arguments, true);
  const TJson* args = nullptr;
  const std::string executable = RequireExecutable(arguments, args);
  // wait_ms is read after the executable, so a missing executable is refused before the wait is
  // checked.
  const uint32_t waitMs = ParseCardinal(arguments, ExecWaitArgument());
  const std::string stdinText = JsonString(&arguments, "stdin", "");
  const TProcessRunResult result =
      runner_->Execute(JobSpec(run, executable, args, stdinText, run.guard), waitMs, requestId, run.jobId);
  // Output is included only when the run has finished within waitMs. A result that is still
  // running hands the client only the job id and state.
  return ResultToTool(result, !result.running);
}

TJson TProcessToolProvider::ShellExec(const TJson& arguments, const std::string& requestId) {
  const TRunArguments run = ParseRunArguments(arguments, true);
  const std::string command = RequireCommand(arguments);
  const uint32_t waitMs = ParseCardinal(arguments, ExecWaitArgument());
  const std::string stdinText = JsonString(&arguments, "stdin", "");
  // The shell defaults to "auto", which ShellPath maps to /bin/sh, like every name except "bash".
  const std::string shell = JsonString(&arguments, "shell", "auto");
  const TProcessRunResult result = runner_->ExecuteShell(command, shell, run.cwd, stdinText, run.timeoutMs, run.idleMs,
                                                         run.captureLimit, waitMs, requestId, run.jobId, run.guard);
  return ResultToTool(result, !result.running);
}

// The start tools read the guard like the others but run without it.
TJson TProcessToolProvider::ProcessStart(const TJson& arguments, const std::string& requestId) {
  const TRunArguments run = ParseRunArguments(arguments, false);
  const TJson* args = nullptr;
  const std::string executable = RequireExecutable(arguments, args);
  (void)JsonBoolean(&arguments, "hidden", false);  // a window option of other platforms; no effect here
  const std::string stdinText = JsonString(&arguments, "stdin", "");
  const TProcessRunResult result =
      runner_->StartProcess(JobSpec(run, executable, args, stdinText, false), requestId, run.jobId);
  // A start returns immediately, so its result never carries output; the client reads it later
  // through process_status or process_wait.
  return ResultToTool(result, false);
}

TJson TProcessToolProvider::ShellStart(const TJson& arguments, const std::string& requestId) {
  const TRunArguments run = ParseRunArguments(arguments, false);
  const std::string command = RequireCommand(arguments);
  const std::string stdinText = JsonString(&arguments, "stdin", "");
  const std::string shell = JsonString(&arguments, "shell", "auto");
  const TProcessRunResult result = runner_->StartShell(command, shell, run.cwd, stdinText, run.timeoutMs, run.idleMs,
                                                       run.captureLimit, requestId, run.jobId);
  // Like ProcessStart: there is no wait, no guard and no output in the immediate result.
  return ResultToTool(result, false);
}
