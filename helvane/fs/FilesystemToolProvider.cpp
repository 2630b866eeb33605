/*
 * Registers the workspace file tools in a tool table and forwards listing, lookup and calls to it.
 * Each entry pairs a JSON input schema with a handler that runs the matching TFsTools operation
 * and puts a one-line summary above the operation's object. The schemas take their integer limits
 * from the same argument descriptors that TFsTools reads and checks, so what is advertised and
 * what is enforced come from one place. fs_delete carries a predicate that returns the deletion
 * switch given at construction.
 */
#include "helvane/fs/FilesystemToolProvider.h"

#include "common/McpProtocol.h"

namespace {

// One description shared by the path property of fs_read, fs_write and fs_replace.
const char* const kFileProperty = "File relative to the configured workspace";

// Builds a schema's properties object from name and schema pairs; a repeated name keeps the schema
// given last, since each pair is assigned by key.
TJson Properties(std::initializer_list<std::pair<const char*, TJson>> members) {
  TJson properties = TJson::object();
  for (const auto& [name, schema] : members) properties[name] = schema;
  return properties;
}

// The operation's object as structured content under a one-line summary made from it.
TJson Summarised(TJson result, const std::string& summary) {
  // The summary is built by the caller from the same object before it is moved in here, so it must
  // read its fields first.
  return NewToolTextResult(summary, std::move(result), false);
}

}  // namespace

// tools_ is built first from the initializer list, and the handlers declared in the body capture
// this, so they always reach this object's tools_.
TFilesystemToolProvider::TFilesystemToolProvider(const std::string& workspaceRoot, bool allowDelete)
    : tools_(workspaceRoot, allowDelete), allowDelete_(allowDelete) {
  // Runs after allowDelete_ is set, which the fs_delete predicate reads.
  DeclareTools();
}

void TFilesystemToolProvider::DeclareTools() {
  // Each entry gives a name, a description, a schema builder, a handler and a fourth element that
  // is empty here and a predicate only for fs_delete.
  table_.Add({"fs_list", "Lists files and directories in the workspace.",
              [] {
                // No property is required: ListDirectory reads a missing path as ".", the
                // workspace root.
                return ObjectSchema(
                    Properties({{"path", StringProperty("Directory relative to the configured workspace")}}));
              },
              [this](const TJson& args, const std::string&) {
                TJson r = tools_.ListDirectory(args);
                // r["path"] is the path relative to the workspace, so a listing of the root with
                // three entries reads "3 directory entries returned for .".
                const std::string summary = std::to_string(r["entries"].size()) + " directory entries returned for " +
                                            r["path"].get<std::string>() + ".";
                return Summarised(std::move(r), summary);
              },
              {}});
  table_.Add({"fs_read", "Reads a UTF-8 text file.",
              [] {
                // Offset and limit use TFsTools::kOffsetArgument and kLimitArgument, the
                // descriptors ReadFile checks with RequireMinimum before it caps the limit.
                return ObjectSchema(Properties({{"path", StringProperty(kFileProperty)},
                                                {"offset", IntegerProperty(TFsTools::kOffsetArgument, "")},
                                                {"limit", IntegerProperty(TFsTools::kLimitArgument, "")}}),
                                    {"path"});
              },
              [this](const TJson& args, const std::string&) {
                TJson r = tools_.ReadFile(args);
                // For 120 bytes read from notes/a.txt the summary is "Read 120 bytes from
                // notes/a.txt. File content is in structuredContent.content.".
                const std::string summary = "Read " + std::to_string(r["bytes_read"].get<int64_t>()) + " bytes from " +
                                            r["path"].get<std::string>() +
                                            ". File content is in structuredContent.content.";
                return Summarised(std::move(r), summary);
              },
              {}});
  table_.Add({"fs_write", "Creates or overwrites a UTF-8 text file.",
              [] {
                // The default of true for create_directories matches the default JsonBoolean uses
                // in WriteFile when the argument is missing.
                return ObjectSchema(Properties({{"path", StringProperty(kFileProperty)},
                                                {"content", StringProperty("Complete UTF-8 file content")},
                                                {"create_directories", BooleanProperty(true, "")}}),
                                    {"path", "content"});
              },
              [this](const TJson& args, const std::string&) {
                TJson r = tools_.WriteFile(args);
                // bytes_written is the size of the content given, which PutFile has already
                // committed in full when this line runs.
                const std::string summary = "Wrote " + std::to_string(r["bytes_written"].get<int64_t>()) +
                                            " bytes to " + r["path"].get<std::string>() + ".";
                return Summarised(std::move(r), summary);
              },
              {}});
  table_.Add({"fs_replace", "Replaces exact text only when the expected occurrence count matches.",
              [] {
                return ObjectSchema(Properties({{"path", StringProperty(kFileProperty)},
                                                {"old_text", StringProperty("Exact text to replace")},
                                                {"new_text", StringProperty("Replacement text")},
                                                {"expected_occurrences",
                                                 IntegerProperty(TFsTools::kExpectedOccurrencesArgument, "")}}),
                                    {"path", "old_text", "new_text"});
              },
              [this](const TJson& args, const std::string&) {
                // ReplaceText throws when the count of occurrences differs from the expected one,
                // so this summary only follows a replacement that was written.
                return Summarised(tools_.ReplaceText(args), "Text replacement completed.");
              },
              {}});
  table_.Add({"fs_search", "Searches text files line by line.",
              [] {
                // Only query is required; SearchFiles searches from "." when path is missing and
                // clamps max_results to the range of kMaxResultsArgument.
                return ObjectSchema(Properties({{"path", StringProperty("Directory relative to the workspace")},
                                                {"query", StringProperty("Case-insensitive text query")},
                                                {"recursive", BooleanProperty(true, "")},
                                                {"max_results", IntegerProperty(TFsTools::kMaxResultsArgument, "")}}),
                                    {"query"});
              },
              [this](const TJson& args, const std::string&) {
                TJson r = tools_.SearchFiles(args);
                // The count can be below max_results when the walk ends first, and never exceeds
                // it.
                const std::string summary = std::to_string(r["results"].size()) + " filesystem search results returned.";
                return Summarised(std::move(r), summary);
              },
              {}});
  table_.Add({"fs_stat", "Returns metadata for a file or directory.",
              [] {
                return ObjectSchema(
                    Properties({{"path", StringProperty("File or directory relative to the workspace")}}), {"path"});
              },
              [this](const TJson& args, const std::string&) {
                // StatPath does not follow a final link, so this reports on the link itself.
                return Summarised(tools_.StatPath(args), "Filesystem metadata returned.");
              },
              {}});
  table_.Add({"fs_create_directory", "Creates a directory tree.",
              [] {
                return ObjectSchema(Properties({{"path", StringProperty("Directory relative to the workspace")}}),
                                    {"path"});
              },
              [this](const TJson& args, const std::string&) {
                return Summarised(tools_.MakeDirectory(args), "Directory creation completed.");
              },
              {}});
  table_.Add({"fs_move", "Moves or renames a file or directory.",
              [] {
                return ObjectSchema(Properties({{"source", StringProperty("Source path relative to the workspace")},
                                                {"target", StringProperty("Target path relative to the workspace")}}),
                                    {"source", "target"});
              },
              [this](const TJson& args, const std::string&) {
                // MovePath never replaces an existing target.
                return Summarised(tools_.MovePath(args), "Move operation completed.");
              },
              {}});
  table_.Add({"fs_copy", "Copies a file.",
              [] {
                return ObjectSchema(Properties({{"source", StringProperty("Source file relative to the workspace")},
                                                {"target", StringProperty("Target file relative to the workspace")}}),
                                    {"source", "target"});
              },
              [this](const TJson& args, const std::string&) {
                // A source and target that are one file are refused inside the copy's fill step.
                return Summarised(tools_.CopyFilePath(args), "Copy operation completed.");
              },
              {}});
  table_.Add({"fs_delete", "Deletes a file or empty directory.",
              [] {
                return ObjectSchema(
                    Properties({{"path", StringProperty("File or empty directory relative to the workspace")}}),
                    {"path"});
              },
              [this](const TJson& args, const std::string&) {
                return Summarised(tools_.DeletePath(args), "Delete operation completed.");
              },
              [this] { return allowDelete_; }});
}

void TFilesystemToolProvider::AddTools(TJson& tools) const { table_.AddTools(tools); }

bool TFilesystemToolProvider::HandlesTool(const std::string& name) const { return table_.Handles(name); }

TJson TFilesystemToolProvider::CallTool(const std::string& name, const TJson& arguments, const std::string& requestId) {
  // A name the table does not hold and any exception thrown by an operation are handled by
  // TToolTable::Call and the caller.
  return table_.Call(name, arguments, requestId);
}
