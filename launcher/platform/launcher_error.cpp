/*
 * Builds the message as operation, path and the strerror text of err, and keeps err.
 */
#include "launcher/platform/launcher_error.h"

#include <cstring>

namespace amb {

PlatformError::PlatformError(const std::string& operation, const std::string& path, int err)
    : std::runtime_error(operation + " " + path + ": " + std::strerror(err)), err_(err) {}

}  // namespace amb
