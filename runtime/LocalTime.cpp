/*
 * Formats a time point as a local date and time with milliseconds. It splits the time into whole
 * seconds, which the C library converts to local time, and a millisecond remainder, which is
 * printed on its own; LocalTimestamp applies this to now.
 */
#include "runtime/LocalTime.h"

#include <cstdio>
#include <ctime>

std::string FormatLocalTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto sinceEpoch = when.time_since_epoch();
  // duration_cast truncates toward zero, so -1.5 s gives -1 s and -500 ms; the step below makes
  // that -2 s and 500 ms.
  auto secs = duration_cast<seconds>(sinceEpoch);
  auto millis = duration_cast<milliseconds>(sinceEpoch - secs).count();
  if (millis < 0) {  // before 1970: keep the fraction positive
    secs -= seconds(1);
    millis += 1000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // localtime_r fills the caller's tm rather than shared static storage, so threads stamping log
  // lines at once do not overwrite each other's fields.
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return buf;
}

std::string LocalTimestamp() { return FormatLocalTimestamp(std::chrono::system_clock::now()); }
