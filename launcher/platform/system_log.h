// The system log: one line to the syslog service and to standard error.
#pragma once

#include <string>

namespace amb {

void systemLog(const std::string& line);

}  // namespace amb
