#include "helvane/DesktopToolProvider.h"

#include <stdexcept>

TDesktopToolProvider::TDesktopToolProvider(const TServerConfig& config, TServerLogger& logger)
    : config_(config), logger_(logger), runtime_(std::make_unique<TDesktopRuntime>()) {}

void TDesktopToolProvider::AddTools(TJson& tools) const { table_.AddTools(tools); }

bool TDesktopToolProvider::HandlesTool(const std::string& name) const { return table_.Handles(name); }

TJson TDesktopToolProvider::CallTool(const std::string& name, const TJson& arguments, const std::string& requestId) {
  // Never reached through the registry (HandlesTool is false for every name).
  const TToolTable::THandler* handler = table_.Find(name);
  if (handler == nullptr) throw std::runtime_error("Unknown or disabled tool: " + name);
  return (*handler)(arguments, requestId);
}
