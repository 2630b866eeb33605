/*
 * Guards wait until no other guard holds their document's id, then hold that id until they are
 * destroyed.
 */
#include "brastel/document_locks.h"

#include <utility>

namespace brastel {

DocumentLocks::Guard::Guard(DocumentLocks& locks, std::string document_id)
    : locks_(locks), document_id_(std::move(document_id)) {
  std::unique_lock<std::mutex> lock(locks_.mutex_);
  locks_.released_.wait(lock, [this] { return locks_.held_.count(document_id_) == 0; });
  locks_.held_.insert(document_id_);
}

DocumentLocks::Guard::~Guard() {
  {
    std::lock_guard<std::mutex> lock(locks_.mutex_);
    locks_.held_.erase(document_id_);
  }
  // The notify comes after unlocking, and it must reach every waiter, because one condition
  // variable serves the waiters of all documents.
  locks_.released_.notify_all();
}

}  // namespace brastel
