// The main thread's event loop: tasks posted from any thread, repeating timers, readable
// descriptors, and a wake-up that is safe to trigger from a signal handler.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace amb {

class MainLoop {
 public:
  using Task = std::function<void()>;
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Thread-safe: runs the task on the loop's thread, after the tasks posted before it.
  void post(Task task);
  // Loop thread only. A timer runs until it is removed (also from its own task); the id names it.
  int addTimer(std::chrono::milliseconds interval, Task task);
  void removeTimer(int id);
  void watchReadable(int fd, Task task);
  void unwatch(int fd);

  // Runs until quit(); returns after the task that called quit() has finished.
  void run();
  // Runs tasks, timers and descriptors for at most the given time (for tests and nested waits).
  void runFor(std::chrono::milliseconds duration);
  // Runs until the predicate holds or the time-out passes; returns the predicate's last value.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  void quit();
  bool quitting() const { return quit_; }

  // Async-signal-safe: records the signal and wakes the loop, which then calls the handler.
  void setSignalHandler(std::function<void(int)> handler) { signalHandler_ = std::move(handler); }
  static void deliverSignal(int sig);
  static bool signalPending();

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    int id;
    bool removed;
    std::chrono::milliseconds interval;
    Clock::time_point due;
    Task task;
  };
  struct Watch {
    int fd;
    Task task;
  };
  void runOnce(Clock::time_point until);
  void drainWakePipe();

  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::mutex mutex_;
  std::deque<Task> tasks_;
  std::vector<Timer> timers_;
  int nextTimerId_ = 1;
  std::vector<Watch> watches_;
  std::function<void(int)> signalHandler_;
  bool quit_ = false;
};

}  // namespace amb
