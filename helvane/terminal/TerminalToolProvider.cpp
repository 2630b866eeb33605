#include "helvane/terminal/TerminalToolProvider.h"

#include <stdexcept>

TTerminalToolProvider::TTerminalToolProvider(const TServerConfig& config, TServerLogger& logger)
    : config_(config), logger_(logger) {}

void TTerminalToolProvider::AddTools(TJson&) const {}

bool TTerminalToolProvider::HandlesTool(const std::string&) const { return false; }

TJson TTerminalToolProvider::CallTool(const std::string& name, const TJson&, const std::string&) {
  throw std::runtime_error("Unknown or disabled tool: " + name);
}
