// The process tools: run a finite command and wait a bounded time for it (process_exec, shell_exec),
// start a long-running one (process_start, shell_start), and address a job by its id (process_status,
// process_wait, process_cancel). Every run is a managed job of the process runner; every working
// folder is confined to the workspace.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "helvane/FsTools.h"
#include "helvane/ProcessRunner.h"
#include "helvane/ToolProvider.h"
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

  // Schema helpers of the process tools.
  static TJson TimeoutProperty(uint32_t defaultValue, uint32_t maximum, const std::string& description);
  static TJson WaitProperty(uint32_t defaultValue, uint32_t maximum);
  static TJson OutputCharsProperty();
  // An integer argument: the default when absent; raises "<name> must be >= 0" or "<name> is too large";
  // lowered to the maximum when the maximum is not 0.
  static uint32_t ParseCardinal(const TJson& arguments, const std::string& name, uint32_t defaultValue,
                                uint32_t maximum);

  static TJson ProcessResultToJson(const TProcessRunResult& result, bool includeOutput, uint32_t captureLimit);
  static std::string ResultText(const TProcessRunResult& result);
  static bool ResultIsError(const TProcessRunResult& result);

 private:
  TJson RunTool(const std::string& name, const TJson& arguments, const std::string& requestId);
  TJson ResultToTool(const TProcessRunResult& result, bool includeOutput) const;

  const TServerConfig& config_;
  std::unique_ptr<TFsTools> tools_;
  std::unique_ptr<TProcessRunner> runner_;
};
