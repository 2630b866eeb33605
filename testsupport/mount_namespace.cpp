#include "testsupport/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

namespace ambtest {

std::string in_private_mount_namespace(const std::function<void()>& fn) {
  std::string unavailable;
  std::exception_ptr thrown;
  // unshare applies to the calling thread only: the namespace dies with this thread, and the
  // caller's thread keeps the mounts everyone sees.
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      unavailable = std::string("no private mount namespace: ") + std::strerror(errno);
      return;
    }
    try {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot make / private in a new mount namespace");
      }
      fn();
    } catch (...) {
      thrown = std::current_exception();
    }
  }).join();
  if (thrown) std::rethrow_exception(thrown);
  return unavailable;
}

}  // namespace ambtest
