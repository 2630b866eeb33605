// The workspace-confined filesystem tools.
#pragma once

#include <string>

#include "helvane/ToolProvider.h"

class TFilesystemToolProvider : public TToolProvider {
 public:
  // Copies the root as given; unlike TFsTools, it neither makes it absolute nor creates the
  // folder.
  TFilesystemToolProvider(const std::string& workspaceRoot, bool allowDelete);

  void AddTools(TJson& tools) const override;
  bool HandlesTool(const std::string& name) const override;
  // Throws for every name, since HandlesTool accepts none.
  TJson CallTool(const std::string& name, const TJson& arguments, const std::string& requestId) override;

 private:
  std::string workspaceRoot_;
  bool allowDelete_;
};
