// The records of process jobs: a job's published state, the answer to a cancel, what one job runs
// and the runner's settings. Shared by the runner, its jobs and the pump that runs a job.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class EProcessRunner : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The published state of a job.
struct TProcessRunResult {
  std::string job_id;
  int32_t process_id = 0;
  bool started = false;
  bool running = false;
  int32_t exit_code = -1;
  std::string stdout_;
  std::string stderr_;
  bool timed_out = false;
  bool idle_timed_out = false;
  bool interactive_input_detected = false;
  std::string interactive_prompt;
  bool cancelled = false;
  bool capture_truncated = false;
  bool response_output_truncated = false;
  int64_t captured_stdout_bytes = 0;
  int64_t captured_stderr_bytes = 0;
  uint32_t requested_timeout_ms = 0;
  uint32_t requested_idle_timeout_ms = 0;
  int64_t duration_ms = 0;
  std::string error;
};

struct TProcessCancelResult {
  std::string job_id;
  bool found = false;
  int32_t process_id = 0;
  bool cancellation_requested = false;
  bool termination_attempted = false;
  bool termination_succeeded = false;
};

// What one worker runs.
struct TProcessJobSpec {
  std::string executable;
  std::vector<std::string> arguments;
  std::string workingFolder;
  std::string stdinText;
  uint32_t timeoutMs = 0;
  uint32_t idleTimeoutMs = 0;
  uint32_t captureLimit = 0;
  std::string commandText;
  bool promptGuard = false;
};

struct TProcessRunnerSettings {
  bool logCommands = true;
  bool logOutput = true;
  bool mirrorOutput = true;
  bool detachFromTerminal = true;
  std::string consoleOutputMode = "prefixed";
  uint32_t terminationGraceMs = 2000;
  int32_t maximumTrackedJobs = 512;
  bool detectPromptLoops = true;
  uint32_t promptRepeatLimit = 12;
  uint32_t promptWindowMs = 2000;
  uint32_t promptMaxChars = 80;
};

