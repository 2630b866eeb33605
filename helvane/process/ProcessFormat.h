// Small text helpers shared by the process runner and the pump of its jobs: printf-style log lines,
// the True/False of log flags and the kind name of a failure in a job's error text.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "helvane/process/ProcessJobRecords.h"
#include "runtime/ChildProcess.h"

inline std::string ProcessFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string ProcessFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

inline const char* ProcessFlagText(bool b) { return b ? "True" : "False"; }

// The kind of a failure, as named in a job's error text.
inline std::string ProcessErrorKind(const std::exception& e) {
  if (dynamic_cast<const EChildProcess*>(&e) != nullptr) return "EChildProcess";
  if (dynamic_cast<const EProcessRunner*>(&e) != nullptr) return "EProcessRunner";
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "EOutOfMemory";
  return "Exception";
}
