// The thread of one process job.
#pragma once

#include <pthread.h>

#include <functional>

// Runs one body on a thread of its own with a 4 MiB stack. The body must not raise; whatever it
// raises anyway is dropped at the thread's end.
class TProcessWorker {
 public:
  explicit TProcessWorker(std::function<void()> body);
  ~TProcessWorker();  // joins the thread when it was started
  TProcessWorker(const TProcessWorker&) = delete;
  TProcessWorker& operator=(const TProcessWorker&) = delete;

  // Starts the thread; raises EProcessRunner when it cannot be created.
  void Start();
  // Waits for the thread to end (once; later calls return at once).
  void Join();

 private:
  static void* ThreadMain(void* self);

  std::function<void()> body_;
  pthread_t thread_{};
  bool started_ = false;
};
