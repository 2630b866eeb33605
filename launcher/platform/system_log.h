// The system log: one line to the syslog service and, unless the caller has shown it on standard
// error's terminal already, to standard error.
#pragma once

#include <string>

namespace amb {

void systemLog(const std::string& line, bool toStandardError = true);

}  // namespace amb
