#include "runtime/WakeFd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

TWakeFd::TWakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TWakeFd::~TWakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void TWakeFd::Signal() const {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  const ssize_t ignored = ::write(fd_, &one, sizeof one);
  (void)ignored;
}

void TWakeFd::Clear() const {
  if (fd_ < 0) return;
  uint64_t count = 0;
  const ssize_t ignored = ::read(fd_, &count, sizeof count);
  (void)ignored;
}
