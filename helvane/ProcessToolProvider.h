// The managed process job tools.
#pragma once

#include "helvane/ServerConfig.h"
#include "helvane/ServerLog.h"
#include "helvane/ToolProvider.h"

// Serves the process run and job tools through the TToolProvider interface.
class TProcessToolProvider : public TToolProvider {
 public:
  TProcessToolProvider(const TServerConfig& config, TServerLogger& logger);

  void AddTools(TJson& tools) const override;
  bool HandlesTool(const std::string& name) const override;
  TJson CallTool(const std::string& name, const TJson& arguments, const std::string& requestId) override;

 private:
  // Held by reference, so the configuration must outlive the provider.
  const TServerConfig& config_;
  TServerLogger& logger_;
};
