// The filesystem tool provider: its catalogue, the names it accepts and the results it wraps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helvane/fs/FilesystemToolProvider.h"
#include "helvane/ServerConfig.h"
#include "helvane/ServerLog.h"
#include "helvane/ToolRegistry.h"
#include "testsupport/tempdir.h"

namespace {

// Names are collected in the order AddTools appends them, so comparisons also check the order.
std::vector<std::string> ToolNames(const TFilesystemToolProvider& provider) {
  TJson tools = TJson::array();
  provider.AddTools(tools);
  std::vector<std::string> names;
  for (const TJson& tool : tools) names.push_back(tool["name"]);
  return names;
}

TEST(FsProvider, ListsTheToolsInOrderWithDeleteOnlyWhenAllowed) {
  ambtest::TempDir temp;
  const std::vector<std::string> nine = {"fs_list", "fs_read", "fs_write", "fs_replace", "fs_search",
                                         "fs_stat", "fs_create_directory", "fs_move", "fs_copy"};
  // Both providers share the same root; the second argument alone decides whether fs_delete is
  // offered.
  TFilesystemToolProvider without(temp.file("ws"), false);
  TFilesystemToolProvider with(temp.file("ws"), true);
  EXPECT_EQ(ToolNames(without), nine);
  std::vector<std::string> ten = nine;
  // fs_delete comes last, after the nine tools both providers share.
  ten.push_back("fs_delete");
  EXPECT_EQ(ToolNames(with), ten);

  for (const std::string& name : ten) {
    EXPECT_TRUE(with.HandlesTool(name)) << name;
    // Without delete, every name except fs_delete is still handled.
    EXPECT_EQ(without.HandlesTool(name), name != "fs_delete") << name;
  }
  // Names must match exactly: a different case, a trailing space, a prefix, a tool from another
  // provider and an empty name are all refused.
  for (const char* other : {"FS_LIST", "fs_list ", "fs", "process_exec", ""}) {
    EXPECT_FALSE(with.HandlesTool(other)) << other;
  }

  TJson tools = TJson::array();
  with.AddTools(tools);
  // Index 1 is fs_read. Its limit defaults to 1048576 bytes (1 MiB) and may go up to 16777216 (16
  // MiB), and its offset is bounded by the largest 32-bit signed integer. The text also fixes
  // JsonToText's spacing around colons and braces.
  EXPECT_EQ(JsonToText(tools[1]),
            R"({ "name" : "fs_read", "description" : "Reads a UTF-8 text file.", "inputSchema" : { "type" : "object", )"
            R"("properties" : { "path" : { "type" : "string", "description" : "File relative to the configured workspace" }, )"
            R"("offset" : { "type" : "integer", "default" : 0, "minimum" : 0, "maximum" : 2147483647 }, )"
            R"("limit" : { "type" : "integer", "default" : 1048576, "minimum" : 1, "maximum" : 16777216 } }, )"
            R"("required" : ["path"], "additionalProperties" : false } })");
  // fs_list needs no arguments, and an empty required list prints as "[]".
  EXPECT_EQ(JsonToText(tools[0]["inputSchema"]["required"]), "[]");
  // Index 4 is fs_search, which needs only the query; index 7 is fs_move, which needs both paths.
  EXPECT_EQ(JsonToText(tools[4]["inputSchema"]["required"]), R"(["query"])");
  EXPECT_EQ(JsonToText(tools[7]["inputSchema"]["required"]), R"(["source", "target"])");
}

// The whole catalogue as clients see it: names, descriptions, property names, types, bounds, order
// and required lists.
TEST(FsProvider, CatalogueTextIsExact) {
  ambtest::TempDir temp;
  TFilesystemToolProvider provider(temp.file("ws"), true);
  TJson tools = TJson::array();
  provider.AddTools(tools);
  // These builders reproduce the serializer's exact spacing, so a change in format shows up as a
  // mismatch as surely as a change in content.
  auto str = [](const std::string& description) {
    return R"({ "type" : "string", "description" : ")" + description + R"(" })";
  };
  auto integer = [](const std::string& def, const std::string& min, const std::string& max) {
    return R"({ "type" : "integer", "default" : )" + def + R"(, "minimum" : )" + min + R"(, "maximum" : )" + max + " }";
  };
  // The boolean properties (create_directories, recursive) carry only a default of true and no
  // description.
  const std::string flag = R"({ "type" : "boolean", "default" : true })";
  auto tool = [](const std::string& name, const std::string& description, const std::string& properties,
                 const std::string& required) {
    return R"({ "name" : ")" + name + R"(", "description" : ")" + description +
           R"(", "inputSchema" : { "type" : "object", "properties" : { )" + properties + R"( }, "required" : )" +
           required + R"(, "additionalProperties" : false } })";
  };
  const std::string expected[] = {
      tool("fs_list", "Lists files and directories in the workspace.",
           R"("path" : )" + str("Directory relative to the configured workspace"), "[]"),
      tool("fs_read", "Reads a UTF-8 text file.",
           R"("path" : )" + str("File relative to the configured workspace") + R"(, "offset" : )" +
               integer("0", "0", "2147483647") + R"(, "limit" : )" + integer("1048576", "1", "16777216"),
           R"(["path"])"),
      tool("fs_write", "Creates or overwrites a UTF-8 text file.",
           R"("path" : )" + str("File relative to the configured workspace") + R"(, "content" : )" +
               str("Complete UTF-8 file content") + R"(, "create_directories" : )" + flag,
           R"(["path", "content"])"),
      tool("fs_replace", "Replaces exact text only when the expected occurrence count matches.",
           R"("path" : )" + str("File relative to the configured workspace") + R"(, "old_text" : )" +
               str("Exact text to replace") + R"(, "new_text" : )" + str("Replacement text") +
               R"(, "expected_occurrences" : )" + integer("1", "1", "1000000"),
           R"(["path", "old_text", "new_text"])"),
      tool("fs_search", "Searches text files line by line.",
           R"("path" : )" + str("Directory relative to the workspace") + R"(, "query" : )" +
               str("Case-insensitive text query") + R"(, "recursive" : )" + flag + R"(, "max_results" : )" +
               integer("100", "1", "1000"),
           R"(["query"])"),
      tool("fs_stat", "Returns metadata for a file or directory.",
           R"("path" : )" + str("File or directory relative to the workspace"), R"(["path"])"),
      tool("fs_create_directory", "Creates a directory tree.", R"("path" : )" + str("Directory relative to the workspace"),
           R"(["path"])"),
      tool("fs_move", "Moves or renames a file or directory.",
           R"("source" : )" + str("Source path relative to the workspace") + R"(, "target" : )" +
               str("Target path relative to the workspace"),
           R"(["source", "target"])"),
      tool("fs_copy", "Copies a file.",
           R"("source" : )" + str("Source file relative to the workspace") + R"(, "target" : )" +
               str("Target file relative to the workspace"),
           R"(["source", "target"])"),
      tool("fs_delete", "Deletes a file or empty directory.",
           R"("path" : )" + str("File or empty directory relative to the workspace"), R"(["path"])"),
  };
  // ASSERT stops before the loop could index past the shorter of the two lists.
  ASSERT_EQ(tools.size(), std::size(expected));
  // The index streamed on failure names which tool differs.
  for (size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(JsonToText(tools[i]), expected[i]) << i;
}

TEST(FsProvider, WrapsEachResultWithItsSummary) {
  ambtest::TempDir temp;
  TFilesystemToolProvider provider(temp.file("ws"), true);
  // The rows run in order, and each relies on files the earlier ones made, so reordering them
  // changes the summaries.
  const struct {
    const char* tool;
    TJson args;
    std::string summary;
  } calls[] = {
      {"fs_write", {{"path", "d/a.txt"}, {"content", "hello\nworld\n"}}, "Wrote 12 bytes to d/a.txt."},
      {"fs_read", {{"path", "d/a.txt"}, {"limit", 5}}, "Read 5 bytes from d/a.txt. File content is in structuredContent.content."},
      {"fs_replace", {{"path", "d/a.txt"}, {"old_text", "world"}, {"new_text", "there"}}, "Text replacement completed."},
      {"fs_search", {{"query", "THERE"}}, "1 filesystem search results returned."},
      {"fs_stat", {{"path", "d"}}, "Filesystem metadata returned."},
      {"fs_create_directory", {{"path", "e/f"}}, "Directory creation completed."},
      {"fs_copy", {{"source", "d/a.txt"}, {"target", "e/b.txt"}}, "Copy operation completed."},
      {"fs_move", {{"source", "e/b.txt"}, {"target", "e/f/c.txt"}}, "Move operation completed."},
      {"fs_list", {{"path", "e"}}, "1 directory entries returned for e."},
      {"fs_list", TJson::object(), "2 directory entries returned for .."},
      {"fs_delete", {{"path", "e/f/c.txt"}}, "Delete operation completed."},
  };
  // Worked values: "hello\nworld\n" is 12 bytes, and limit 5 reads 5 of them. The case-insensitive
  // query THERE matches the one replaced line. After the copy and the move, e holds only f, so
  // listing it gives 1 entry. The root holds d and e, so listing it gives 2 entries; its path
  // prints as ".", which makes the summary end in "..".
  for (const auto& c : calls) {
    TJson result = provider.CallTool(c.tool, c.args, "REQ-00000001");
    EXPECT_EQ(result["content"][0]["type"], "text") << c.tool;
    EXPECT_EQ(result["content"][0]["text"], c.summary) << c.tool;
    EXPECT_TRUE(result["structuredContent"].is_object()) << c.tool;
    EXPECT_EQ(result["isError"], false) << c.tool;
  }
  // After the write and the replace, the file on disk under ws shows that both reached the
  // workspace.
  EXPECT_EQ(ambtest::read_file(temp.file("ws/d/a.txt")), "hello\nthere\n");
}

TEST(FsProvider, FailuresBecomeErrorResultsThroughTheRegistry) {
  ambtest::TempDir temp;
  TServerConfig config;
  config.filesystem.workspace_root = temp.file("ws");
  // This config leaves fs_delete off, so the registry refuses it as unknown or disabled rather
  // than passing it to the provider.
  config.processes.enabled = false;
  TServerLogger logger("", 0);
  TToolRegistry registry(config, logger);
  const struct {
    const char* tool;
    TJson args;
    std::string text;
  } calls[] = {
      {"fs_read", {{"path", "missing.txt"}}, "File not found: " + temp.file("ws/missing.txt")},
      {"fs_read", {{"path", "../x"}}, "Path escapes workspace: ../x"},
      {"fs_delete", {{"path", "x"}}, "Unknown or disabled tool: fs_delete"},
  };
  for (const auto& c : calls) {
    TJson result = registry.CallTool(c.tool, c.args, "REQ-00000002");
    // An error result holds only content and isError, with no structuredContent; JsonQuoteText
    // escapes the message so that the absolute path compares exactly.
    EXPECT_EQ(JsonToText(result), R"({ "content" : [{ "type" : "text", "text" : )" + JsonQuoteText(c.text) +
                                      R"( }], "isError" : true })");
  }
}

}  // namespace
