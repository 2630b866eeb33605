/*
 * Stores the workspace root and delete flag but offers no tool: AddTools adds nothing, HandlesTool
 * refuses every name, and CallTool always throws with the tool's name.
 */
#include "helvane/FilesystemToolProvider.h"

#include <stdexcept>

TFilesystemToolProvider::TFilesystemToolProvider(const std::string& workspaceRoot, bool allowDelete)
    : workspaceRoot_(workspaceRoot), allowDelete_(allowDelete) {}

void TFilesystemToolProvider::AddTools(TJson&) const {}

bool TFilesystemToolProvider::HandlesTool(const std::string&) const { return false; }

TJson TFilesystemToolProvider::CallTool(const std::string& name, const TJson&, const std::string&) {
  throw std::runtime_error("Unknown or disabled tool: " + name);
}
