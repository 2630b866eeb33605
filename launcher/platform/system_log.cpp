/*
 * Writes each line to syslog at warning level and, when asked, to standard error.
 */
#include "launcher/platform/system_log.h"

#include <syslog.h>

#include <cstdio>

namespace amb {

void systemLog(const std::string& line, bool toStandardError) {
  ::syslog(LOG_WARNING, "%s", line.c_str());
  if (!toStandardError) return;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace amb
