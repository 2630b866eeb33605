/*
 * Wraps a pthread read-write lock that prefers writers, and turns failures of init and locking
 * into std::system_error.
 */
#include "brastel/rw_lock.h"

#include <sched.h>

#include <cerrno>
#include <system_error>

namespace brastel {

RwLock::RwLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // A glibc extension: new readers block while a writer waits. With this kind, a thread must not
  // take a read lock it already holds, or it can deadlock behind a waiting writer.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int rc = pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
  // The attribute object is destroyed before the check, so it is released on both paths.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock_init");
}

RwLock::~RwLock() { pthread_rwlock_destroy(&lock_); }

void RwLock::lock() {
  const int rc = pthread_rwlock_wrlock(&lock_);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock_wrlock");
}

void RwLock::unlock() { pthread_rwlock_unlock(&lock_); }

void RwLock::lock_shared() {
  int rc;
  // A reader can be refused only for too many concurrent readers; wait those out.
  while ((rc = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
    sched_yield();
  }
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_rwlock_rdlock");
}

void RwLock::unlock_shared() { pthread_rwlock_unlock(&lock_); }

}  // namespace brastel
