// A reader-writer lock that lets a waiting writer in before new readers, so a steady stream of
// searches cannot starve the index replacement. Usable with std::shared_lock and std::unique_lock.
#pragma once

#include <pthread.h>

namespace brastel {

class RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace brastel
