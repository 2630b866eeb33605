// One running launcher per user: an exclusive lock on a file in the run folder, held for the life
// of the process and released by the system when the process ends, however it ends.
#pragma once

#include <string>

namespace amb {

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock on the file (created 0600 when missing). Returns false when another process
  // holds it; throws a PlatformError when the file cannot be opened or locked at all.
  bool acquire(const std::string& path);
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace amb
