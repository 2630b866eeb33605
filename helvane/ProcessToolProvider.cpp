#include "helvane/ProcessToolProvider.h"

#include <stdexcept>

TProcessToolProvider::TProcessToolProvider(const TServerConfig& config, TServerLogger& logger)
    : config_(config), logger_(logger) {}

void TProcessToolProvider::AddTools(TJson&) const {}

bool TProcessToolProvider::HandlesTool(const std::string&) const { return false; }

TJson TProcessToolProvider::CallTool(const std::string& name, const TJson&, const std::string&) {
  throw std::runtime_error("Unknown or disabled tool: " + name);
}
