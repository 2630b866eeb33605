// Every change of a file waits for the server's lock on that file, and a call that waited for a
// file that was replaced meanwhile works on the file that took its place.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "helvane/fs/FileLocks.h"
#include "helvane/tests/fs_tools_fixture.h"

namespace fstest {
namespace {

using namespace std::chrono_literals;

class FsLockTest : public WorkspaceTest {
 protected:
  // Holds the lock of the file at rel (as the server's calls would) until released.
  TFileLocks::TGuard LockFile(const std::string& rel) const {
    struct stat info;
    EXPECT_EQ(lstat(Ws(rel).c_str(), &info), 0) << rel;
    return TFileLocks::Shared().Lock(info.st_dev, info.st_ino);
  }
};

TEST_F(FsLockTest, EveryChangeOfAFileWaitsForItsLock) {
  const struct {
    const char* tool;
    std::function<void(const TFsTools&)> run;
    std::function<bool()> done;
  } cases[] = {
      {"fs_write", [](const TFsTools& t) { t.WriteFile({{"path", "f.txt"}, {"content", "written"}}); },
       [this] { return Read("f.txt") == "written"; }},
      {"fs_replace",
       [](const TFsTools& t) { t.ReplaceText({{"path", "f.txt"}, {"old_text", "old"}, {"new_text", "new"}}); },
       [this] { return Read("f.txt") == "new"; }},
      {"fs_copy", [](const TFsTools& t) { t.CopyFilePath({{"source", "other.txt"}, {"target", "f.txt"}}); },
       [this] { return Read("f.txt") == "other"; }},
      {"fs_move", [](const TFsTools& t) { t.MovePath({{"source", "f.txt"}, {"target", "moved.txt"}}); },
       [this] { return std::filesystem::exists(Ws("moved.txt")); }},
      {"fs_delete", [](const TFsTools& t) { t.DeletePath({{"path", "f.txt"}}); },
       [this] { return !std::filesystem::exists(Ws("f.txt")); }},
  };
  temp.write("ws/other.txt", "other");
  for (const auto& c : cases) {
    std::filesystem::remove(Ws("moved.txt"));
    temp.write("ws/f.txt", "old");
    TFileLocks::TGuard held = LockFile("f.txt");
    std::atomic<bool> finished{false};
    std::string error;
    std::thread call([&] {
      error = ErrorOf([&] { c.run(tools); });
      finished = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(finished) << c.tool;
    EXPECT_FALSE(c.done()) << c.tool;
    held.Release();
    call.join();
    EXPECT_EQ(error, "") << c.tool;
    EXPECT_TRUE(c.done()) << c.tool;
  }
  EXPECT_EQ(TFileLocks::Shared().Size(), 0u);
}

TEST_F(FsLockTest, ACallThatWaitedForAReplacedFileEditsTheFileInItsPlace) {
  // The lock of the first file is held while another writer puts a new file in its place: the edit
  // that waited must be made to the new file, keeping the other writer's change.
  temp.write("ws/f.txt", "first: old\n");
  TFileLocks::TGuard held = LockFile("f.txt");
  std::string error = "not run";
  std::thread call([&] {
    error = ErrorOf([&] { tools.ReplaceText({{"path", "f.txt"}, {"old_text", "old"}, {"new_text", "new"}}); });
  });
  std::this_thread::sleep_for(50ms);
  temp.write("ws/replacement.txt", "second: old\n");
  ASSERT_EQ(rename(Ws("replacement.txt").c_str(), Ws("f.txt").c_str()), 0);
  held.Release();
  call.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(Read("f.txt"), "second: new\n");
  EXPECT_EQ(TFileLocks::Shared().Size(), 0u);
}

}  // namespace
}  // namespace fstest
