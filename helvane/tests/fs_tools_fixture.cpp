/*
 * Creates an outside folder whose two files both contain hello, returns the workspace path ws
 * beside it, and provides helpers that make links in the workspace and snapshot outside.
 */
#include "helvane/tests/fs_tools_fixture.h"

#include <unistd.h>

namespace fstest {

namespace {

std::string MakeTree(const ambtest::TempDir& temp) {
  temp.write("outside/secret.txt", "secret hello\n");
  temp.write("outside/deeper/more.txt", "more hello\n");
  return temp.path() + "/ws";
}

}  // namespace

// root needs temp, and tools needs root; the initializers run in declaration order, which is temp,
// root, outside, tools.
WorkspaceTest::WorkspaceTest()
    : root(MakeTree(temp)), outside(temp.path() + "/outside"), tools(root, true) {}

std::string WorkspaceTest::Read(const std::string& rel) const { return ambtest::read_file(Ws(rel)); }

void WorkspaceTest::Link(const std::string& target, const std::string& rel) const {
  ASSERT_EQ(symlink(target.c_str(), Ws(rel).c_str()), 0) << rel;
}

std::map<std::string, std::string> WorkspaceTest::OutsideSnapshot() const {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> snapshot;
  for (const auto& entry : fs::recursive_directory_iterator(outside)) {
    std::string key = entry.path().string();
    // Links are checked first and recorded by their target, so a changed or added link counts as a
    // change.
    if (entry.is_symlink()) {
      snapshot[key] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      snapshot[key] = "file:" + ambtest::read_file(key);
    } else {
      snapshot[key] = "other";
    }
  }
  return snapshot;
}

}  // namespace fstest
