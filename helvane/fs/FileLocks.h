// One lock per file, so that the server applies writes to the same file one after another: an
// edit reads the file, changes it and replaces it, and two edits that overlapped would each start
// from the old content and the later one would drop the earlier one's change.
//
// A file is known by its device and inode, so that every path to it (a symbolic link, another
// hard link) meets the same lock. A file that a writer replaces by rename gets a new inode: a
// caller therefore looks the path up again once it holds the lock and, when the name has been
// given another file meanwhile, lets go and takes that file's lock instead (TFsTools does this).
//
// An entry lives only while some caller holds or waits for its lock, so the table never grows
// beyond the number of calls in progress.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

class TFileLocks {
 public:
  // Holds the lock of one file until it is released or destroyed.
  class TGuard {
   public:
    TGuard() = default;
    TGuard(TGuard&& other) noexcept;
    TGuard& operator=(TGuard&& other) noexcept;
    TGuard(const TGuard&) = delete;
    TGuard& operator=(const TGuard&) = delete;
    ~TGuard() { Release(); }

    void Release();

   private:
    friend class TFileLocks;
    TGuard(TFileLocks* owner, dev_t device, ino_t inode) : owner_(owner), key_(device, inode) {}

    TFileLocks* owner_ = nullptr;
    std::pair<dev_t, ino_t> key_{};
  };

  TFileLocks() = default;
  TFileLocks(const TFileLocks&) = delete;
  TFileLocks& operator=(const TFileLocks&) = delete;

  // The one table of the server process, shared by every file operation.
  static TFileLocks& Shared();

  // Waits until no other caller holds the file's lock and takes it.
  TGuard Lock(dev_t device, ino_t inode);

  // The number of files whose lock is held or waited for.
  size_t Size() const;

 private:
  struct TEntry {
    bool held = false;
    int users = 0;  // the holder and the waiters; the entry goes when it drops to 0
    std::condition_variable released;
  };

  void Unlock(const std::pair<dev_t, ino_t>& key);

  // Guards entries_ and every entry's fields; never held while a file is read or written.
  mutable std::mutex mutex_;
  std::map<std::pair<dev_t, ino_t>, TEntry> entries_;
};
