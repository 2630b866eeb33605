// The process tools: run a finite command and wait a bounded time for it (process_exec, shell_exec),
// start a long-running one (process_start, shell_start), and address a job by its id (process_status,
// process_wait, process_cancel). Every run is a managed job of the process runner; every working
// folder is confined to the workspace.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "helvane/fs/FsTools.h"
#include "helvane/process/ProcessRunner.h"
#include "helvane/ToolProvider.h"
#include "helvane/ToolTable.h"
#include "runtime/JsonText.h"

class TServerConfig;
class TServerLogger;

// A refused tool call (bad argument, unknown job); its message becomes the tool result's text.
class EProcessTool : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TProcessToolProvider : public TToolProvider {
 public:
  TProcessToolProvider(const TServerConfig& config, TServerLogger& logger);
  // Frees the runner, which stops its jobs, then the path resolver.
  ~TProcessToolProvider() override;

  static bool AnyProcessToolEnabled(const TServerConfig& config);

  void AddTools(TJson& tools) const override;
  bool HandlesTool(const std::string& name) const override;
  TJson CallTool(const std::string& name, const TJson& arguments, const std::string& requestId) override;
  // Stops every job's process tree and releases the calls that wait for a job.
  void Shutdown() override;

  // Schema helpers of the process tools: the entry's default and bounds, a timeout's maximum only
  // when it is not 0 (no limit), and the fixed descriptions.
  static TJson TimeoutProperty(const TIntegerArgument& argument, const std::string& description);
  static TJson WaitProperty(const TIntegerArgument& argument);
  static TJson OutputCharsProperty();

  static TJson ProcessResultToJson(const TProcessRunResult& result, bool includeOutput, uint32_t captureLimit);
  static std::string ResultText(const TProcessRunResult& result);
  static bool ResultIsError(const TProcessRunResult& result);

 private:
  // What every run tool reads first, in this order: cwd, job_id, the two limits and the guard.
  struct TRunArguments {
    std::string cwd;
    std::string jobId;
    uint32_t timeoutMs = 0;
    uint32_t idleMs = 0;
    bool guard = false;
    uint32_t captureLimit = 0;
  };

  void DeclareTools();
  // A run tool's schema: the given first properties p, then cwd, stdin, job_id and, for the exec
  // tools, wait_ms, timeout_ms, idle_timeout_ms and interactive_guard.
  TJson RunSchema(TJson p, bool exec, const char* required) const;
  // The start tools' timeout_ms and idle_timeout_ms, appended to the properties.
  TJson StartLimits(TJson properties, const char* idleDescription) const;

  TJson ProcessExec(const TJson& arguments, const std::string& requestId);
  TJson ShellExec(const TJson& arguments, const std::string& requestId);
  TJson ProcessStart(const TJson& arguments, const std::string& requestId);
  TJson ShellStart(const TJson& arguments, const std::string& requestId);
  TJson StatusOrWait(const TJson& arguments, bool isWait);
  TJson CancelJob(const TJson& arguments);

  // The integer arguments, each feeding both the schema and the parsing (ParseCardinal). The exec
  // tools default to the configured limits, the start tools to none.
  TIntegerArgument ExecWaitArgument() const;
  TIntegerArgument JobWaitArgument() const;
  TIntegerArgument TimeoutArgument(bool exec) const;
  TIntegerArgument IdleTimeoutArgument(bool exec) const;
  static constexpr TIntegerArgument kMaxOutputCharsArgument{"max_output_chars", 0, 0, 100000};

  TRunArguments ParseRunArguments(const TJson& arguments, bool exec) const;
  static std::string RequireJobId(const TJson& arguments);
  // The executable, and the "arguments" array (nullptr when absent or not an array) in args.
  static std::string RequireExecutable(const TJson& arguments, const TJson*& args);
  static std::string RequireCommand(const TJson& arguments);
  TJson ResultToTool(const TProcessRunResult& result, bool includeOutput) const;

  const TServerConfig& config_;
  std::unique_ptr<TFsTools> tools_;
  std::unique_ptr<TProcessRunner> runner_;
  TToolTable table_;
};
