// A wake-up that a thread can sleep on in poll() beside its other descriptors: Signal makes the
// descriptor readable until Clear empties it. Signal and Clear are safe from any thread (the
// kernel object counts). Fd() is -1 when no descriptor could be made; the sleeper then needs a
// time limit of its own.
#pragma once

class TWakeFd {
 public:
  TWakeFd();
  ~TWakeFd();
  TWakeFd(const TWakeFd&) = delete;
  TWakeFd& operator=(const TWakeFd&) = delete;

  int Fd() const { return fd_; }
  void Signal() const;
  void Clear() const;

 private:
  const int fd_;  // an eventfd, fixed at creation
};
