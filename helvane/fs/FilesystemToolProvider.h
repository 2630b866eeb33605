// The workspace-confined filesystem tools.
#pragma once

#include <string>

#include "helvane/fs/FsTools.h"
#include "helvane/ToolProvider.h"
#include "helvane/ToolTable.h"

class TFilesystemToolProvider : public TToolProvider {
 public:
  TFilesystemToolProvider(const std::string& workspaceRoot, bool allowDelete);

  // fs_list ... fs_copy, and fs_delete only when deletion is allowed.
  void AddTools(TJson& tools) const override;
  bool HandlesTool(const std::string& name) const override;
  // Runs the operation and wraps its object into a tool result with a one-line summary; the
  // operation's exception passes out (the registry turns it into an error result).
  TJson CallTool(const std::string& name, const TJson& arguments, const std::string& requestId) override;

 private:
  void DeclareTools();

  TFsTools tools_;
  bool allowDelete_;
  TToolTable table_;
};
