// The tool server's one logger: time-stamped lines to standard output and an optional log file that
// is moved aside to "<file>.bak" when it would grow beyond its maximum. One lock serialises every
// write, so lines of concurrent requests, jobs and terminals never interleave.
//
// Logging never fails its caller: a log file that cannot be created or written (full disk, no
// permission), or that cannot be moved aside, is reported on standard error, at most once every
// few seconds, and the request or job goes on. The file is created with mode 0600 (it may hold process output).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class TServerLogger {
 public:
  // fileName: absolute, or relative to the current folder; empty: no log file. A negative maximum
  // is stored as 0 (never rotated). Nothing is opened here.
  TServerLogger(std::string fileName, int64_t maximumFileBytes);
  TServerLogger(const TServerLogger&) = delete;
  TServerLogger& operator=(const TServerLogger&) = delete;

  // stamp + " " + message, to standard output and to the file.
  void Write(const std::string& message);
  // The text as log lines (one stamp each, "stamp prefix line"), to the file only; CR LF and CR
  // become LF, NUL becomes "\0"; a final LF adds no empty line.
  void WriteFileBlock(const std::string& prefix, const std::string& text);
  // Bytes to standard output as they are, nothing to the file.
  void WriteConsoleRaw(const std::string& bytes);

  const std::string& FileName() const { return fileName_; }
  int64_t MaximumFileBytes() const { return maximumFileBytes_; }

 private:
  void AppendFileTextUnlocked(const std::string& text);
  void RotationWarning(const std::string& message);
  void ReportFileFailure(const std::string& message);
  // "<time> <what>: <message>" on standard error, at most once every few seconds for one kind of
  // report (its lastReport and suppressed counters); the next line counts the ones held back.
  void ReportLimited(uint64_t& lastReport, uint64_t& suppressed, const char* what, const char* heldBack,
                     const std::string& message);

  // Guards the file, the rotation and the failure-report counters, and keeps console lines whole.
  // A leaf lock: callers (requests, job workers, terminal sessions) may hold their own locks when
  // they log, and nothing else is locked or called out while it is held.
  std::mutex lock_;
  std::string fileName_;
  int64_t maximumFileBytes_;
  uint64_t lastFailureReport_ = 0;
  uint64_t suppressedFailures_ = 0;
  uint64_t lastRotationReport_ = 0;
  uint64_t suppressedRotationWarnings_ = 0;
};
