/*
 * Builds a provider that owns its own desktop runtime and hands tool listing, lookup and calls
 * each to table_.
 */
#include "helvane/DesktopToolProvider.h"

TDesktopToolProvider::TDesktopToolProvider(const TServerConfig& config, TServerLogger& logger)
    : config_(config), logger_(logger), runtime_(std::make_unique<TDesktopRuntime>()) {}

void TDesktopToolProvider::AddTools(TJson& tools) const { table_.AddTools(tools); }

bool TDesktopToolProvider::HandlesTool(const std::string& name) const { return table_.Handles(name); }

TJson TDesktopToolProvider::CallTool(const std::string& name, const TJson& arguments, const std::string& requestId) {
  // Never reached through the registry (HandlesTool is false for every name).
  return table_.Call(name, arguments, requestId);
}
