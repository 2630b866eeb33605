// The interactive terminal tools: open, list, observe, read, write, key, resize, signal, status
// and close, on top of the session runner.
#pragma once

#include <memory>
#include <string>

#include "helvane/fs/FsTools.h"
#include "helvane/ServerConfig.h"
#include "helvane/ServerLog.h"
#include "helvane/ToolProvider.h"
#include "helvane/ToolTable.h"
#include "helvane/terminal/TerminalRunner.h"

namespace helvane {
class TTerminalServerLogSink;
}

class TTerminalToolProvider : public TToolProvider {
 public:
  TTerminalToolProvider(const TServerConfig& config, TServerLogger& logger);
  // With a backend factory of the caller's (tests); nullptr means the platform's.
  TTerminalToolProvider(const TServerConfig& config, TServerLogger* logger, helvane::TTerminalBackendFactory factory);
  ~TTerminalToolProvider() override;

  void AddTools(TJson& tools) const override;
  bool HandlesTool(const std::string& name) const override;
  TJson CallTool(const std::string& name, const TJson& arguments, const std::string& requestId) override;
  // Closes every session so calls waiting on one return at once.
  void Shutdown() override;

 private:
  void DeclareTools();
  // One handler per tool, declared in the table by DeclareTools.
  TJson OpenTool(const TJson& arguments, const std::string& requestId);
  TJson ListTool(const TJson& arguments, const std::string& requestId);
  TJson ObserveTool(const TJson& arguments, const std::string& requestId);
  TJson ReadTool(const TJson& arguments, const std::string& requestId);
  TJson WriteTool(const TJson& arguments, const std::string& requestId);
  TJson KeyTool(const TJson& arguments, const std::string& requestId);
  TJson ResizeTool(const TJson& arguments, const std::string& requestId);
  TJson SignalTool(const TJson& arguments, const std::string& requestId);
  TJson StatusTool(const TJson& arguments, const std::string& requestId);
  TJson CloseTool(const TJson& arguments, const std::string& requestId);

  TJson SessionInfoToJson(const helvane::TTerminalSessionInfo& info) const;
  TJson ReadResultToJson(const helvane::TTerminalReadResult& r, bool includeRaw, const std::string& cursorMode) const;
  TJson ObserveResultToJson(const helvane::TTerminalObserveResult& r) const;

  const TServerConfig& Config_;
  std::unique_ptr<helvane::TTerminalServerLogSink> Sink_;
  std::unique_ptr<TFsTools> FsTools_;
  std::unique_ptr<helvane::TTerminalRunner> Runner_;
  TToolTable Tools_;
};
