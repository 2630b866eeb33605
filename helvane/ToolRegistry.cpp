/*
 * Builds the set of tool providers from the configuration once, in a fixed order. It then answers
 * listing and call requests by walking that vector front to back, and turns any provider exception
 * into an error tool result.
 */
#include "helvane/ToolRegistry.h"

#include "common/McpProtocol.h"
#include "helvane/DesktopToolProvider.h"
#include "helvane/fs/FilesystemToolProvider.h"
#include "helvane/process/ProcessToolProvider.h"
#include "helvane/terminal/TerminalToolProvider.h"

TToolRegistry::TToolRegistry(const TServerConfig& config, TServerLogger& logger) {
  if (config.filesystem.enabled)
    RegisterProvider(
        std::make_unique<TFilesystemToolProvider>(config.filesystem.workspace_root, config.filesystem.allow_delete));
  const auto& p = config.processes;
  // The process provider is created only when at least one of its four allow flags is set, since
  // otherwise it would offer no tool.
  if (p.enabled && (p.allow_process_exec || p.allow_shell_exec || p.allow_process_start || p.allow_shell_start))
    RegisterProvider(std::make_unique<TProcessToolProvider>(config, logger));
  if (config.terminal.enabled) RegisterProvider(std::make_unique<TTerminalToolProvider>(config, logger));
  if (config.desktop.enabled) RegisterProvider(std::make_unique<TDesktopToolProvider>(config, logger));
}

TToolRegistry::~TToolRegistry() {
  // Providers go in reverse order of creation.
  while (!providers_.empty()) providers_.pop_back();
}

void TToolRegistry::RegisterProvider(std::unique_ptr<TToolProvider> provider) {
  if (provider) providers_.push_back(std::move(provider));
}

TJson TToolRegistry::ListTools() const {
  TJson tools = TJson::array();
  for (const auto& p : providers_) p->AddTools(tools);
  TJson result = TJson::object();
  result["tools"] = std::move(tools);
  return result;
}

TJson TToolRegistry::CallTool(const std::string& name, const TJson& arguments, const std::string& requestId) {
  // The try covers both HandlesTool and CallTool, so an exception from either becomes an error
  // result; an exception not derived from std::exception passes through.
  try {
    for (const auto& p : providers_)
      if (p->HandlesTool(name)) return p->CallTool(name, arguments, requestId);
  } catch (const std::exception& e) {
    return NewToolTextResult(e.what(), std::nullopt, true);
  }
  // Reached only when no provider claims the name.
  return NewToolTextResult("Unknown or disabled tool: " + name, std::nullopt, true);
}

void TToolRegistry::Shutdown() {
  // Providers are told in registration order, the reverse of the order in which they are
  // destroyed.
  for (const auto& p : providers_) p->Shutdown();
}
