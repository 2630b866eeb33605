#include "helvane/FilesystemToolProvider.h"

#include <stdexcept>

#include "common/McpProtocol.h"

namespace {

const char* const kFileProperty = "File relative to the configured workspace";

TJson Properties(std::initializer_list<std::pair<const char*, TJson>> members) {
  TJson properties = TJson::object();
  for (const auto& [name, schema] : members) properties[name] = schema;
  return properties;
}

}  // namespace

TFilesystemToolProvider::TFilesystemToolProvider(const std::string& workspaceRoot, bool allowDelete)
    : tools_(workspaceRoot, allowDelete), allowDelete_(allowDelete) {}

void TFilesystemToolProvider::AddTools(TJson& tools) const {
  tools.push_back(BuildTool("fs_list", "Lists files and directories in the workspace.",
                            ObjectSchema(Properties({{"path", StringProperty("Directory relative to the configured workspace")}}))));
  tools.push_back(BuildTool("fs_read", "Reads a UTF-8 text file.",
                            ObjectSchema(Properties({{"path", StringProperty(kFileProperty)},
                                                     {"offset", IntegerProperty(0, 0, 2147483647, "")},
                                                     {"limit", IntegerProperty(1048576, 1, 16777216, "")}}),
                                         {"path"})));
  tools.push_back(BuildTool("fs_write", "Creates or overwrites a UTF-8 text file.",
                            ObjectSchema(Properties({{"path", StringProperty(kFileProperty)},
                                                     {"content", StringProperty("Complete UTF-8 file content")},
                                                     {"create_directories", BooleanProperty(true, "")}}),
                                         {"path", "content"})));
  tools.push_back(BuildTool("fs_replace", "Replaces exact text only when the expected occurrence count matches.",
                            ObjectSchema(Properties({{"path", StringProperty(kFileProperty)},
                                                     {"old_text", StringProperty("Exact text to replace")},
                                                     {"new_text", StringProperty("Replacement text")},
                                                     {"expected_occurrences", IntegerProperty(1, 1, 1000000, "")}}),
                                         {"path", "old_text", "new_text"})));
  tools.push_back(BuildTool("fs_search", "Searches text files line by line.",
                            ObjectSchema(Properties({{"path", StringProperty("Directory relative to the workspace")},
                                                     {"query", StringProperty("Case-insensitive text query")},
                                                     {"recursive", BooleanProperty(true, "")},
                                                     {"max_results", IntegerProperty(100, 1, 1000, "")}}),
                                         {"query"})));
  tools.push_back(BuildTool("fs_stat", "Returns metadata for a file or directory.",
                            ObjectSchema(Properties({{"path", StringProperty("File or directory relative to the workspace")}}),
                                         {"path"})));
  tools.push_back(BuildTool("fs_create_directory", "Creates a directory tree.",
                            ObjectSchema(Properties({{"path", StringProperty("Directory relative to the workspace")}}),
                                         {"path"})));
  tools.push_back(BuildTool("fs_move", "Moves or renames a file or directory.",
                            ObjectSchema(Properties({{"source", StringProperty("Source path relative to the workspace")},
                                                     {"target", StringProperty("Target path relative to the workspace")}}),
                                         {"source", "target"})));
  tools.push_back(BuildTool("fs_copy", "Copies a file.",
                            ObjectSchema(Properties({{"source", StringProperty("Source file relative to the workspace")},
                                                     {"target", StringProperty("Target file relative to the workspace")}}),
                                         {"source", "target"})));
  if (allowDelete_) {
    tools.push_back(BuildTool("fs_delete", "Deletes a file or empty directory.",
                              ObjectSchema(Properties({{"path", StringProperty("File or empty directory relative to the workspace")}}),
                                           {"path"})));
  }
}

bool TFilesystemToolProvider::HandlesTool(const std::string& name) const {
  return name == "fs_list" || name == "fs_read" || name == "fs_write" || name == "fs_replace" ||
         name == "fs_search" || name == "fs_stat" || name == "fs_create_directory" || name == "fs_move" ||
         name == "fs_copy" || (allowDelete_ && name == "fs_delete");
}

TJson TFilesystemToolProvider::CallTool(const std::string& name, const TJson& arguments, const std::string&) {
  TJson result;
  std::string summary;
  if (name == "fs_list") {
    result = tools_.ListDirectory(arguments);
    summary = std::to_string(result["entries"].size()) + " directory entries returned for " +
              result["path"].get<std::string>() + ".";
  } else if (name == "fs_read") {
    result = tools_.ReadFile(arguments);
    summary = "Read " + std::to_string(result["bytes_read"].get<int64_t>()) + " bytes from " +
              result["path"].get<std::string>() + ". File content is in structuredContent.content.";
  } else if (name == "fs_write") {
    result = tools_.WriteFile(arguments);
    summary = "Wrote " + std::to_string(result["bytes_written"].get<int64_t>()) + " bytes to " +
              result["path"].get<std::string>() + ".";
  } else if (name == "fs_replace") {
    result = tools_.ReplaceText(arguments);
    summary = "Text replacement completed.";
  } else if (name == "fs_search") {
    result = tools_.SearchFiles(arguments);
    summary = std::to_string(result["results"].size()) + " filesystem search results returned.";
  } else if (name == "fs_stat") {
    result = tools_.StatPath(arguments);
    summary = "Filesystem metadata returned.";
  } else if (name == "fs_create_directory") {
    result = tools_.MakeDirectory(arguments);
    summary = "Directory creation completed.";
  } else if (name == "fs_move") {
    result = tools_.MovePath(arguments);
    summary = "Move operation completed.";
  } else if (name == "fs_copy") {
    result = tools_.CopyFilePath(arguments);
    summary = "Copy operation completed.";
  } else if (name == "fs_delete" && allowDelete_) {
    result = tools_.DeletePath(arguments);
    summary = "Delete operation completed.";
  } else {
    throw std::runtime_error("Unknown or disabled tool: " + name);
  }
  return NewToolTextResult(summary, std::move(result), false);
}
