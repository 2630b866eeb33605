// Creates the tool providers the configuration enables (filesystem, process, terminal, desktop, in
// that order), lists their tools and routes each call to the first provider that accepts the name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "helvane/ServerConfig.h"
#include "helvane/ServerLog.h"
#include "helvane/ToolProvider.h"

class TToolRegistry {
 public:
  TToolRegistry(const TServerConfig& config, TServerLogger& logger);
  ~TToolRegistry();
  TToolRegistry(const TToolRegistry&) = delete;
  TToolRegistry& operator=(const TToolRegistry&) = delete;

  // Appends a provider; an absent one is ignored.
  void RegisterProvider(std::unique_ptr<TToolProvider> provider);
  // { "tools" : [...] }, every provider's tools in registration order.
  TJson ListTools() const;
  // The tool result of the first provider that handles the name; "Unknown or disabled tool: <name>"
  // with isError true when none does; a provider's exception becomes a result with isError true.
  TJson CallTool(const std::string& name, const TJson& arguments, const std::string& requestId);
  // Tells every provider that the server is shutting down.
  void Shutdown();

  size_t ProviderCount() const { return providers_.size(); }

 private:
  // Filled in the constructor and only read while the server runs, so it needs no lock; each
  // provider guards its own state (process jobs, terminal sessions, the desktop backend).
  std::vector<std::unique_ptr<TToolProvider>> providers_;
};
