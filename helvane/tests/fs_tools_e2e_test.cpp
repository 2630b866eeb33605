// The filesystem tools through the real helvane program over HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helvane/tests/HelvaneServer.h"
#include "runtime/JsonText.h"
#include "testsupport/net.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"

namespace {

// Starts a real helvane server for each test and talks JSON-RPC to it. Start must run before the
// other helpers, because they all go through server.
class FsToolsServer : public ::testing::Test {
 protected:
  void Start(bool allowDelete) {
    // The only setting given is whether the fs_delete tool is offered.
    server = std::make_unique<THelvaneServer>(TJson{{"filesystem", {{"allow_delete", allowDelete}}}});
    ASSERT_TRUE(server->started()) << server->process().stderr_text();
    // Written after startup into the server's folder, beside workspace, as the tree that no call
    // may reach.
    server->dir().write("outside/secret.txt", "secret\n");
  }

  std::string Ws(const std::string& rel) const { return server->dir().file("workspace/" + rel); }
  std::string Outside(const std::string& rel) const { return server->dir().file("outside/" + rel); }

  // Sends one JSON-RPC request and returns the reply's parsed body.
  TJson Rpc(const std::string& method, const TJson& params) {
    // Ids count up from 1 in each fixture, so every request in a test has its own id.
    TJson request = {{"jsonrpc", "2.0"}, {"id", ++lastId}, {"method", method}, {"params", params}};
    ambtest::HttpReply reply = server->Post(JsonToText(request));
    EXPECT_EQ(reply.status, 200) << reply.raw;
    std::optional<TJson> body = ParseJsonText(reply.body);
    // An unparsable body gives a default TJson instead of an exception, so the test goes on to its
    // own checks.
    return body ? *body : TJson();
  }

  TJson Call(const std::string& tool, const TJson& args) {
    // Tool results sit under result; tool failures are expected there too, marked by isError.
    return Rpc("tools/call", {{"name", tool}, {"arguments", args}})["result"];
  }

  int lastId = 0;
  std::unique_ptr<THelvaneServer> server;
};

TEST_F(FsToolsServer, MainRoadOfEveryTool) {
  Start(true);
  std::vector<std::string> names;
  TJson listed = Rpc("tools/list", TJson::object());
  for (const TJson& tool : listed["result"]["tools"]) names.push_back(tool["name"]);
  // The tool names must arrive in this order.
  EXPECT_EQ(names, (std::vector<std::string>{"fs_list", "fs_read", "fs_write", "fs_replace", "fs_search", "fs_stat",
                                             "fs_create_directory", "fs_move", "fs_copy", "fs_delete"}));

  // structured is compared as exact text, so the order of members in structuredContent matters as
  // well as their values.
  const struct {
    const char* tool;
    TJson args;
    std::string text;
    std::string structured;  // compared when not empty
  } steps[] = {
      {"fs_write", {{"path", "notes/todo.txt"}, {"content", "buy milk\nCall Bob\n"}}, "Wrote 18 bytes to notes/todo.txt.",
       R"({ "path" : "notes/todo.txt", "bytes_written" : 18 })"},
      {"fs_read", {{"path", "notes/todo.txt"}, {"offset", 4}, {"limit", 4}},
       "Read 4 bytes from notes/todo.txt. File content is in structuredContent.content.",
       R"({ "path" : "notes/todo.txt", "content" : "milk", "offset" : 4, "bytes_read" : 4, "file_size" : 18, "truncated" : true })"},
      {"fs_replace", {{"path", "notes/todo.txt"}, {"old_text", "milk"}, {"new_text", "bread"}}, "Text replacement completed.",
       R"({ "path" : "notes/todo.txt", "replacements" : 1 })"},
      {"fs_search", {{"query", "call bob"}}, "1 filesystem search results returned.",
       R"({ "query" : "call bob", "results" : [{ "path" : "notes/todo.txt", "line" : 2, "text" : "Call Bob" }] })"},
      {"fs_create_directory", {{"path", "archive/2026"}}, "Directory creation completed.",
       R"({ "path" : "archive/2026", "created" : true })"},
      {"fs_copy", {{"source", "notes/todo.txt"}, {"target", "archive/2026/todo.txt"}}, "Copy operation completed.",
       R"({ "source" : "notes/todo.txt", "target" : "archive/2026/todo.txt", "bytes_copied" : 19 })"},
      {"fs_move", {{"source", "archive/2026/todo.txt"}, {"target", "archive/done.txt"}}, "Move operation completed.",
       R"({ "source" : "archive/2026/todo.txt", "target" : "archive/done.txt", "moved" : true })"},
      {"fs_list", {{"path", "archive"}}, "2 directory entries returned for archive.", ""},
      {"fs_stat", {{"path", "archive/done.txt"}}, "Filesystem metadata returned.", ""},
      {"fs_delete", {{"path", "archive/2026"}}, "Delete operation completed.", R"({ "path" : "archive/2026", "deleted" : true })"},
  };
  // The steps build on each other. The write makes 18 bytes: buy milk plus newline is 9, and Call
  // Bob plus newline is 9. The read at offset 4 with limit 4 gives milk. Replacing milk with bread
  // makes the copy 19 bytes. The move empties archive/2026, so the listing sees 2 entries and the
  // delete of that folder succeeds.
  for (const auto& step : steps) {
    TJson result = Call(step.tool, step.args);
    EXPECT_EQ(result["content"][0]["text"], step.text) << step.tool;
    EXPECT_EQ(result["isError"], false) << step.tool;
    if (!step.structured.empty()) {
      EXPECT_EQ(JsonToText(result["structuredContent"]), step.structured) << step.tool;
    }
  }
  // The file reached this place only through the copy and then the move, and it carries the
  // replace.
  EXPECT_EQ(ambtest::read_file(Ws("archive/done.txt")), "buy bread\nCall Bob\n");
  TJson stat = Call("fs_stat", {{"path", "archive/done.txt"}})["structuredContent"];
  EXPECT_EQ(stat["size"], 19);
  // 0x20 is the same attributes value the ops tests expect for a plain file.
  EXPECT_EQ(stat["attributes"], 0x20);
}

TEST_F(FsToolsServer, RefusalsAreToolErrors) {
  // Delete is off here, so fs_delete is refused as unknown or disabled.
  Start(false);
  // A link from the workspace to the outside folder, made without going through the server.
  ASSERT_EQ(symlink(server->dir().file("outside").c_str(), Ws("escape").c_str()), 0);
  const struct {
    const char* tool;
    TJson args;
    std::string text;
  } calls[] = {
      {"fs_read", {{"path", "../outside/secret.txt"}}, "Path escapes workspace: ../outside/secret.txt"},
      {"fs_read", {{"path", "escape/secret.txt"}}, "Path escapes workspace: escape/secret.txt"},
      {"fs_write", {{"path", "escape/new.txt"}, {"content", "x"}}, "Path escapes workspace: escape/new.txt"},
      {"fs_read", {{"path", std::string("a\0b", 3)}}, "Path must not contain a NUL byte"},
      {"fs_read", {{"path", "nothing.txt"}}, "File not found: " + Ws("nothing.txt")},
      {"fs_copy", {{"source", "escape"}, {"target", "x"}}, "Path escapes workspace: escape"},
      {"fs_delete", {{"path", "escape"}}, "Unknown or disabled tool: fs_delete"},
  };
  // Each refusal is a successful HTTP reply with isError set and no structuredContent.
  for (const auto& c : calls) {
    TJson result = Call(c.tool, c.args);
    EXPECT_EQ(result["content"][0]["text"], c.text) << c.tool;
    EXPECT_EQ(result["isError"], true) << c.tool;
    EXPECT_FALSE(result.contains("structuredContent")) << c.tool;
  }
  // The outside file is unchanged, and the write through the link created nothing there.
  EXPECT_EQ(ambtest::read_file(Outside("secret.txt")), "secret\n");
  EXPECT_NE(access(Outside("new.txt").c_str(), F_OK), 0);
}

// The official MCP client drives every tool, so the replies are checked by software that shares
// nothing with our JSON reader and writer.
TEST_F(FsToolsServer, EveryToolWorksForTheOfficialClient) {
  // Folder of installed node modules named by AMB_MCP_PEERS_DIR; the test is skipped when the SDK
  // package is absent.
  const std::string modules = AMB_MCP_PEERS_DIR;
  if (access((modules + "/@modelcontextprotocol/sdk/package.json").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "MCP client not installed (scripts/setup)";
  }
  Start(true);
  ambtest::SpawnOptions node;
  // node is found through /usr/bin/env and runs the client script against the server's URL, with a
  // token and the module folder.
  node.args = {"node", std::string(AMB_TESTS_DIR) + "/testdata/fs_tools_sdk_client.mjs",
               server->url(), "test-token", modules};
  ambtest::RunResult run = ambtest::run("/usr/bin/env", node);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The script prints the tools list, then one line per call with the tool, its isError value and
  // its text, plus the read content as JSON and a final escape refusal.
  EXPECT_EQ(run.out,
            "tools fs_list,fs_read,fs_write,fs_replace,fs_search,fs_stat,fs_create_directory,fs_move,fs_copy,fs_delete\n"
            "fs_write false Wrote 21 bytes to sdk/a.txt.\n"
            "fs_read false Read 21 bytes from sdk/a.txt. File content is in structuredContent.content.\n"
            "content \"gr\xC3\xBC\xC3\x9F" "e\\nzweite Zeile\\n\"\n"
            "fs_replace false Text replacement completed.\n"
            "fs_search false 1 filesystem search results returned.\n"
            "fs_stat false Filesystem metadata returned.\n"
            "fs_create_directory false Directory creation completed.\n"
            "fs_copy false Copy operation completed.\n"
            "fs_move false Move operation completed.\n"
            "fs_list false 3 directory entries returned for sdk.\n"
            "fs_delete false Delete operation completed.\n"
            "fs_read true Path escapes workspace: ../escape.txt\n");
}

}  // namespace

namespace {

// Another program renames a folder on the paths of the calls, and back, again and again: a path
// inside the workspace is then missing for a moment, never an escape.
TEST_F(FsToolsServer, APathWhoseFolderIsBeingRenamedIsNeverAnEscape) {
  // Delete stays off; the calls below only read or rewrite the same file.
  Start(false);
  // m/d/sub/f.txt is the target of every call, and m/d is the folder being renamed.
  server->dir().write("workspace/m/d/sub/f.txt", "some text\n");
  const std::string from = Ws("m/d");
  const std::string to = Ws("m/e");
  std::atomic<bool> done{false};
  std::thread renamer([&] {
    while (!done.load()) {
      // Renames m/d to m/e and straight back, so the paths below exist most of the time and are
      // missing for short moments.
      if (rename(from.c_str(), to.c_str()) == 0) rename(to.c_str(), from.c_str());
    }
  });
  // The write puts back the same text, and the replace swaps text for text, so the file's content
  // never changes across the calls.
  const TJson calls[] = {
      {{"name", "fs_write"}, {"arguments", {{"path", "m/d/sub/f.txt"}, {"content", "some text\n"}}}},
      {{"name", "fs_read"}, {"arguments", {{"path", "m/d/sub/f.txt"}}}},
      {{"name", "fs_list"}, {"arguments", {{"path", "m/d/sub"}}}},
      {{"name", "fs_replace"}, {"arguments", {{"path", "m/d/sub/f.txt"}, {"old_text", "text"}, {"new_text", "text"}}}},
      {{"name", "fs_stat"}, {"arguments", {{"path", "m/d/sub/f.txt"}}}},
  };
  std::atomic<int> escapes{0};
  std::atomic<int> next{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      // next hands each index from 0 to 1999 to exactly one of the 8 threads, and i % 5 cycles
      // through the calls.
      for (int i; (i = next.fetch_add(1)) < 2000;) {
        const TJson call = calls[i % std::size(calls)];
        const TJson result = server->CallTool(call["name"], call["arguments"]);
        // A reply that is not an object leaves text empty and counts as no escape.
        const std::string text = result.is_object() ? JsonToText(result["content"]) : "";
        // Only the first escape adds a failure message, so a flood of them does not bury the
        // output; every escape is still counted.
        if (text.find("escapes workspace") != std::string::npos && escapes.fetch_add(1) == 0) {
          ADD_FAILURE() << call["name"] << ": " << text;
        }
      }
    });
  }
  for (std::thread& c : callers) c.join();
  // The callers finish before the renamer stops, so it runs during every call.
  done = true;
  renamer.join();
  EXPECT_EQ(escapes.load(), 0);
  // A path that really leads out is still an escape.
  EXPECT_EQ(Call("fs_read", {{"path", "../outside/secret.txt"}})["content"][0]["text"],
            "Path escapes workspace: ../outside/secret.txt");
}

}  // namespace
