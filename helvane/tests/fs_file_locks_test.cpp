// The server's per-file locks: one holder per file at a time, other files free, and no entry left
// once nobody holds or waits for a lock.
#include "helvane/fs/FileLocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(FileLocks, OneFileHasOneHolderAndOtherFilesStayFree) {
  TFileLocks locks;
  TFileLocks::TGuard held = locks.Lock(1, 100);

  std::atomic<bool> sameFileTaken{false};
  std::thread sameFile([&] {
    TFileLocks::TGuard guard = locks.Lock(1, 100);
    sameFileTaken = true;
  });
  // Another inode, and the same inode number on another device, are other files.
  std::thread otherFiles([&] {
    TFileLocks::TGuard other = locks.Lock(1, 101);
    TFileLocks::TGuard otherDevice = locks.Lock(2, 100);
  });
  otherFiles.join();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sameFileTaken);
  EXPECT_EQ(locks.Size(), 1u);

  held.Release();
  sameFile.join();
  EXPECT_TRUE(sameFileTaken);
  EXPECT_EQ(locks.Size(), 0u);
}

TEST(FileLocks, ManyCallersOnOneFileRunOneAfterAnotherAndLeaveNoEntry) {
  TFileLocks locks;
  int inside = 0;  // guarded by the file's lock alone
  int most = 0;
  int rounds = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) {
        TFileLocks::TGuard guard = locks.Lock(7, 7);
        most = std::max(most, ++inside);
        ++rounds;
        --inside;
        // Locks of files that come and go beside it.
        TFileLocks::TGuard moved = std::move(guard);
        TFileLocks::TGuard passing = locks.Lock(8, static_cast<ino_t>(1000 * i + n));
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(rounds, 16 * 200);
  EXPECT_EQ(locks.Size(), 0u);
}

}  // namespace
