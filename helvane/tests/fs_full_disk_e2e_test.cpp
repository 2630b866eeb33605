// The real helvane program writing into a small file system that fills up: a write that fails for
// want of space must leave the file that was there, bytes and mode, and nothing beside it.
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "helvane/tests/HelvaneServer.h"
#include "runtime/JsonText.h"
#include "testsupport/tempdir.h"

namespace {

class FullDisk : public ::testing::Test {
 protected:
  // Mounts a 1 MiB file system at workspace/small, seen only by this test and the server it starts.
  void SetUp() override {
    // The mount namespace is this thread's, and the server started from it shares it.
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    server = std::make_unique<THelvaneServer>(TJson{{"server", {{"maximum_request_bytes", 4194304}}}});
    ASSERT_TRUE(server->started()) << server->process().stderr_text();
    small = server->dir().file("workspace/small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a small file system: " << strerror(errno);
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount2(small.c_str(), MNT_DETACH);
    server.reset();
  }

  TJson Call(const std::string& tool, const TJson& args) { return server->CallTool(tool, args); }
  std::string Text(const TJson& result) const { return result["content"][0]["text"].get<std::string>(); }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(small)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  mode_t ModeOf(const std::string& path) const {
    struct stat info;
    EXPECT_EQ(stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  std::unique_ptr<THelvaneServer> server;
  std::string small;
  bool mounted = false;
};

std::string Lines(size_t bytes, char fill) {
  std::string text;
  while (text.size() < bytes) text += std::string(63, fill) + "\n";
  text.resize(bytes);
  return text;
}

TEST_F(FullDisk, AWriteThatRunsOutOfSpaceKeepsTheOldFile) {
  const std::string file = small + "/data.txt";
  const std::string old = "MARKER\n" + Lines(760000 - 7, 'a');
  TJson written = Call("fs_write", {{"path", "small/data.txt"}, {"content", old}});
  ASSERT_EQ(Text(written), "Wrote 760000 bytes to small/data.txt.");
  ASSERT_EQ(chmod(file.c_str(), 0755), 0);
  EXPECT_EQ(Call("fs_read", {{"path", "small/data.txt"}})["structuredContent"]["content"], old);
  server->dir().write("workspace/big.txt", Lines(900000, 'b'));

  const std::string noSpace = "Could not write file " + file + ": No space left on device";
  const struct {
    const char* tool;
    TJson args;
  } failing[] = {
      {"fs_replace", {{"path", "small/data.txt"}, {"old_text", "MARKER"}, {"new_text", Lines(400000, 'r')}}},
      {"fs_write", {{"path", "small/data.txt"}, {"content", Lines(1000000, 'w')}}},
      {"fs_copy", {{"source", "big.txt"}, {"target", "small/data.txt"}}},
  };
  for (const auto& c : failing) {
    TJson result = Call(c.tool, c.args);
    EXPECT_EQ(Text(result), noSpace) << c.tool;
    EXPECT_EQ(result["isError"], true) << c.tool;
    EXPECT_EQ(ambtest::read_file(file), old) << c.tool;
    EXPECT_EQ(ModeOf(file), 0755u) << c.tool;
    EXPECT_EQ(Names(), std::vector<std::string>{"data.txt"}) << c.tool;
  }

  // What fits beside the old content replaces it, and the file keeps its mode.
  TJson fits = Call("fs_write", {{"path", "small/data.txt"}, {"content", "short\n"}});
  EXPECT_EQ(Text(fits), "Wrote 6 bytes to small/data.txt.");
  EXPECT_EQ(ambtest::read_file(file), "short\n");
  EXPECT_EQ(ModeOf(file), 0755u);

  // A file system the server may not write refuses the write before anything changes.
  ASSERT_EQ(mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  TJson refused = Call("fs_write", {{"path", "small/data.txt"}, {"content", "x"}});
  EXPECT_EQ(Text(refused), "Could not create file " + file + ": Read-only file system");
  EXPECT_EQ(ambtest::read_file(file), "short\n");
}

}  // namespace

TEST_F(FullDisk, AFolderWithoutRoomForTheTemporaryFileIsNamedAsTheCause) {
  // A file system with room for one file alone: the file is there, its replacement cannot be made.
  const std::string few = server->dir().file("workspace/few");
  ASSERT_EQ(mkdir(few.c_str(), 0755), 0);
  if (mount("tmpfs", few.c_str(), "tmpfs", 0, "size=1m,nr_inodes=2") != 0) {
    GTEST_SKIP() << "cannot mount a file system with few files: " << strerror(errno);
  }
  const std::string file = few + "/data.txt";
  server->dir().write("workspace/few/data.txt", "old\n");
  TJson result = Call("fs_write", {{"path", "few/data.txt"}, {"content", "new\n"}});
  const std::string after = ambtest::read_file(file);
  umount2(few.c_str(), MNT_DETACH);
  EXPECT_EQ(Text(result), "Could not create a temporary file beside " + file + ": No space left on device");
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(after, "old\n");
}
