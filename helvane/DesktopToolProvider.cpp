#include "helvane/DesktopToolProvider.h"

#include <stdexcept>

TDesktopToolProvider::TDesktopToolProvider(const TServerConfig& config, TServerLogger& logger)
    : config_(config), logger_(logger), runtime_(std::make_unique<TDesktopRuntime>()) {}

void TDesktopToolProvider::AddTools(TJson&) const {}

bool TDesktopToolProvider::HandlesTool(const std::string&) const { return false; }

TJson TDesktopToolProvider::CallTool(const std::string& name, const TJson&, const std::string&) {
  // Never reached through the registry (HandlesTool is false for every name).
  throw std::runtime_error("Unknown or disabled tool: " + name);
}
