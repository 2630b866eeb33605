#include "launcher/platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/platform/launcher_error.h"

namespace amb {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool InstanceLock::acquire(const std::string& path) {
  if (fd_ >= 0) return true;
  // Close-on-exec: a service that inherited the descriptor would keep the lock after a crash of
  // the launcher.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw PlatformError("Cannot open", path, errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    throw PlatformError("Cannot lock", path, err);
  }
  fd_ = fd;
  return true;
}

}  // namespace amb
