/*
 * Runs a job's body on a pthread of its own with a 4 MiB stack: Start creates the thread,
 * ThreadMain calls the body through the pointer to this worker, and Join or the destructor waits
 * for it to end.
 */
#include "helvane/process/ProcessWorker.h"

#include <cstring>
#include <string>

#include "helvane/process/ProcessJobRecords.h"

TProcessWorker::TProcessWorker(std::function<void()> body) : body_(std::move(body)) {}

TProcessWorker::~TProcessWorker() { Join(); }

void TProcessWorker::Start() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw EProcessRunner("cannot create the job's worker thread");
  pthread_attr_setstacksize(&attr, 4u * 1024u * 1024u);
  const int rc = pthread_create(&thread_, &attr, &TProcessWorker::ThreadMain, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw EProcessRunner(std::string("cannot create the job's worker thread: ") + std::strerror(rc));
  // Set only once creation succeeded, so Join after a failed Start returns without joining a
  // thread that never existed.
  started_ = true;
}

void TProcessWorker::Join() {
  if (!started_) return;
  // Cleared before the join, so a second Join, including the destructor's, returns at once.
  started_ = false;
  pthread_join(thread_, nullptr);
}

void* TProcessWorker::ThreadMain(void* self) {
  auto* w = static_cast<TProcessWorker*>(self);
  try {
    w->body_();
  } catch (...) {
    // Nothing may leave the thread.
  }
  return nullptr;
}
