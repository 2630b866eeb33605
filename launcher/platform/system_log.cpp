#include "launcher/platform/system_log.h"

#include <syslog.h>

#include <cstdio>

namespace amb {

void systemLog(const std::string& line) {
  ::syslog(LOG_WARNING, "%s", line.c_str());
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace amb
