// The desktop tools. This platform has no desktop backend, so the provider offers and accepts no
// tool; it exists while desktop.enabled is set so that the object structure is the same either way.
#pragma once

#include <memory>

#include "helvane/DesktopRuntime.h"
#include "helvane/ServerConfig.h"
#include "helvane/ServerLog.h"
#include "helvane/ToolProvider.h"
#include "helvane/ToolTable.h"

class TDesktopToolProvider : public TToolProvider {
 public:
  TDesktopToolProvider(const TServerConfig& config, TServerLogger& logger);

  void AddTools(TJson& tools) const override;
  bool HandlesTool(const std::string& name) const override;
  TJson CallTool(const std::string& name, const TJson& arguments, const std::string& requestId) override;

  TDesktopRuntime& Runtime() { return *runtime_; }

 private:
  const TServerConfig& config_;
  TServerLogger& logger_;
  std::unique_ptr<TDesktopRuntime> runtime_;
  // Declares no tool: this platform has no desktop backend to offer one.
  TToolTable table_;
};
