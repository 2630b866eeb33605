/*
 * Parses and names log levels, formats local time stamps, and writes tagged lines to standard
 * output and, when one was opened, an append-only log file. Each line is built first and then
 * written under one mutex, so lines from different threads never interleave.
 */
#include "gateway/GatewayLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "gateway/GatewayText.h"

namespace ostrakel {

namespace {

// Writes everything, retrying after interrupts; gives up silently on a real error (a log line
// must never take the gateway down).
void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A write cut short by a signal is retried; a zero-byte write ends the loop like an error,
    // since retrying it could spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

TGatewayLogLevel ParseGatewayLogLevel(std::string_view text) {
  // An empty, misspelled or unknown word falls back to info rather than failing.
  std::string word = AsciiLower(TrimBlanks(text));
  if (word == "none" || word == "quiet") return gllNone;
  if (word == "debug") return gllDebug;
  return gllInfo;
}

std::string GatewayLogLevelName(TGatewayLogLevel level) {
  switch (level) {
    case gllNone: return "none";
    case gllDebug: return "debug";
    default: return "info";
  }
}

std::string GatewayLogTimeStamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The milliseconds are split: whole seconds go to the calendar fields and the remainder becomes
  // ".zzz".
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  // localtime_r fills the caller's struct, so threads logging at once do not share a static
  // buffer.
  localtime_r(&seconds, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

TGatewayLogger::TGatewayLogger(TGatewayLogLevel level, const std::string& fileName)
    : Level_(level), FileName_(TrimBlanks(fileName)) {
  if (FileName_.empty()) return;
  // The absolute path makes the error message name the full location; a failure to create the
  // directories is ignored here and shows up as the open failing.
  std::filesystem::path path = std::filesystem::absolute(FileName_);
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  // O_CLOEXEC keeps the log descriptor from being inherited by started children.
  Stream_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (Stream_ < 0) {
    throw std::runtime_error("Log file " + path.string() + " cannot be opened: " +
                             std::strerror(errno));
  }
}

TGatewayLogger::~TGatewayLogger() {
  if (Stream_ >= 0) ::close(Stream_);
}

void TGatewayLogger::WriteLine(std::string_view tag, std::string_view message) {
  std::string line = GatewayLogTimeStamp();
  line += " [";
  line += tag;
  line += "] ";
  line += message;
  line += '\n';
  std::lock_guard<std::mutex> guard(Lock_);
  // Flushing stdio first keeps text buffered by earlier printf calls ahead of this raw write.
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, line);
  if (Stream_ >= 0) WriteAll(Stream_, line);
}

void TGatewayLogger::Info(std::string_view message) {
  if (Level_ != gllNone) WriteLine("info", message);
}

void TGatewayLogger::Debug(std::string_view message) {
  if (Level_ == gllDebug) WriteLine("debug", message);
}

void TGatewayLogger::Error(std::string_view message) {
  if (Level_ != gllNone) WriteLine("error", message);
}

}  // namespace ostrakel
