// What the pump of one process job needs from the runner that owns the job: the runner's settings,
// its log and the console. Every write is best effort: a failing log write never ends a job.
#pragma once

#include <string>

#include "helvane/process/ProcessJobRecords.h"

class TProcessJobHost {
 public:
  virtual ~TProcessJobHost() = default;

  // Fixed for the host's life; read without a lock.
  virtual const TProcessRunnerSettings& Settings() const = 0;
  // A log line: the prefix (a request id), a blank and the message; no blank for an empty prefix.
  virtual void Log(const std::string& prefix, const std::string& message) = 0;
  // A block of output for the log file only, each line after the prefix.
  virtual void LogBlock(const std::string& prefix, const std::string& text) = 0;
  // Bytes for the console as they are.
  virtual void Console(const std::string& bytes) = 0;
};
