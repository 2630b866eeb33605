/*
 * Gives each file, keyed by device and inode, its own exclusive lock. Lock waits on the entry's
 * condition variable until it is free, then returns a guard. The guard's Release or destructor
 * calls Unlock, which clears held and either wakes one waiter or erases the entry once no users
 * remain.
 */
#include "helvane/fs/FileLocks.h"

TFileLocks::TGuard::TGuard(TGuard&& other) noexcept : owner_(other.owner_), key_(other.key_) {
  other.owner_ = nullptr;
}

TFileLocks::TGuard& TFileLocks::TGuard::operator=(TGuard&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = other.owner_;
    key_ = other.key_;
    other.owner_ = nullptr;
  }
  return *this;
}

void TFileLocks::TGuard::Release() {
  if (owner_ == nullptr) return;
  owner_->Unlock(key_);
  owner_ = nullptr;
}

TFileLocks& TFileLocks::Shared() {
  static TFileLocks* locks = new TFileLocks();  // never destroyed: calls may still run at exit
  return *locks;
}

TFileLocks::TGuard TFileLocks::Lock(dev_t device, ino_t inode) {
  const std::pair<dev_t, ino_t> key(device, inode);
  std::unique_lock<std::mutex> lock(mutex_);
  TEntry& entry = entries_[key];  // std::map keeps the entry in place while others come and go
  ++entry.users;
  // users is raised before waiting, so an Unlock meanwhile sees a waiter and keeps the entry this
  // caller sleeps on.
  entry.released.wait(lock, [&entry] { return !entry.held; });
  entry.held = true;
  return TGuard(this, device, inode);
}

void TFileLocks::Unlock(const std::pair<dev_t, ino_t>& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  it->second.held = false;
  if (--it->second.users == 0) {
    entries_.erase(it);
  } else {
    it->second.released.notify_one();
  }
}

size_t TFileLocks::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}
