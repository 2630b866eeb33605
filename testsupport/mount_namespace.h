// Runs a piece of a test in a mount namespace of its own, so that what it mounts (a small file
// system, a file over /etc/passwd) is seen only by it and the programs it starts, and goes away
// with it.
#pragma once

#include <functional>
#include <string>

namespace ambtest {

// Runs fn on a thread of its own after giving that thread a private mount namespace ("/" and all
// below it made private, so no mount leaks out). Returns "" when fn ran, or why the namespace
// could not be had (the caller then skips). An exception that escapes fn, or a failure to make "/"
// private once the namespace is had, is thrown again on the caller's thread.
std::string in_private_mount_namespace(const std::function<void()>& fn);

}  // namespace ambtest
