/*
 * Implements the logger: each public write builds its text outside the lock, then takes lock_ to
 * write to standard output, the file, or both. The file is opened, appended to and closed again on
 * every write, and the rotation check runs just before each open by adding the new text's size to
 * the file's current size. Failures to inspect, rotate, open or write the file pass through
 * ReportLimited, which keeps one timestamp and one held-back count for each kind of report.
 */
#include "helvane/ServerLog.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "runtime/LocalTime.h"
#include "runtime/Tick.h"

namespace {

// Minimum gap between two printed reports of one kind, compared against differences of TickMs
// values. For example, a report at tick 20000 prints, one at 25000 is held back, and one at 31000
// prints with "(1 similar errors not shown)".
constexpr uint64_t kFailureReportIntervalMs = 10000;

// The flush after every write makes a line appear at once even when standard output is a pipe or a
// file, where stdio would otherwise buffer it.
void WriteStream(FILE* stream, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Loops because write may take fewer bytes than asked; EINTR is retried. It returns false on an
// error or a zero-byte write, leaving errno for the caller's message.
bool WriteAllFd(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TServerLogger::TServerLogger(std::string fileName, int64_t maximumFileBytes)
    : fileName_(std::move(fileName)), maximumFileBytes_(maximumFileBytes < 0 ? 0 : maximumFileBytes) {}

void TServerLogger::Write(const std::string& message) {
  // The stamp is taken before the lock, so under contention the file's line order can differ
  // slightly from the order of the stamps.
  const std::string line = LocalTimestamp() + " " + message;
  std::lock_guard<std::mutex> guard(lock_);
  WriteStream(stdout, line + "\n");
  AppendFileTextUnlocked(line + "\n");
}

void TServerLogger::WriteFileBlock(const std::string& prefix, const std::string& text) {
  if (fileName_.empty() || text.empty()) return;
  std::string normal;
  normal.reserve(text.size());
  // Example: "x\r\ny\rz" becomes "x\ny\nz", three lines, and a NUL byte becomes the two characters
  // backslash and zero.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      normal += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\0') {
      normal += "\\0";
    } else {
      normal += c;
    }
  }
  std::string block;
  size_t start = 0;
  // The loop stops once start passes the end, so a trailing LF adds no empty line, while "a\n\nb"
  // yields the lines "a", "" and "b".
  while (start < normal.size()) {
    size_t nl = normal.find('\n', start);
    const bool last = nl == std::string::npos;
    if (last) nl = normal.size();
    block += LocalTimestamp() + " " + prefix + normal.substr(start, nl - start) + "\n";
    start = nl + 1;
  }
  // The whole block is appended in one call under the lock, so another thread's lines cannot land
  // between its lines.
  std::lock_guard<std::mutex> guard(lock_);
  AppendFileTextUnlocked(block);
}

void TServerLogger::WriteConsoleRaw(const std::string& bytes) {
  if (bytes.empty()) return;
  std::lock_guard<std::mutex> guard(lock_);
  WriteStream(stdout, bytes);
}

void TServerLogger::ReportLimited(uint64_t& lastReport, uint64_t& suppressed, const char* what,
                                  const char* heldBack, const std::string& message) {
  const uint64_t now = TickMs();
  // A lastReport of 0 means no report has been printed yet, so the first report of a kind always
  // prints.
  if (lastReport != 0 && now - lastReport < kFailureReportIntervalMs) {
    ++suppressed;
    return;
  }
  std::string line = LocalTimestamp() + " " + what + ": " + message;
  if (suppressed > 0) line += " (" + std::to_string(suppressed) + " " + heldBack + " not shown)";
  WriteStream(stderr, line + "\n");
  lastReport = now;
  suppressed = 0;
}

void TServerLogger::RotationWarning(const std::string& message) {
  // A rotation that fails keeps failing on every write; one warning per write would flood
  // standard error (often itself a log file) as fast as the server logs.
  ReportLimited(lastRotationReport_, suppressedRotationWarnings_, "log rotation warning", "similar warnings", message);
}

void TServerLogger::ReportFileFailure(const std::string& message) {
  ReportLimited(lastFailureReport_, suppressedFailures_, "log file error", "similar errors", message);
}

// Runs under lock_ held by the caller. Parent folders are created on every call, and errors there
// are ignored because the open below reports them; a name like "/x.log" skips this step.
void TServerLogger::AppendFileTextUnlocked(const std::string& text) {
  if (fileName_.empty() || text.empty()) return;
  const size_t slash = fileName_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::error_code ec;
    std::filesystem::create_directories(fileName_.substr(0, slash), ec);
  }

  int64_t size = 0;
  struct stat st {};
  if (::stat(fileName_.c_str(), &st) == 0) {
    size = static_cast<int64_t>(st.st_size);
  } else if (errno != ENOENT) {
    RotationWarning("cannot inspect " + fileName_ + ": " + strerror(errno));
  }
  // An empty or missing file is never rotated, even when one text alone exceeds the maximum.
  // Example: with a maximum of 100, a file of 90 bytes and a 20-byte text, 110 > 100, so the file
  // is moved to ".bak" and the new file starts with those 20 bytes.
  if (maximumFileBytes_ > 0 && size > 0 && size + static_cast<int64_t>(text.size()) > maximumFileBytes_) {
    const std::string backup = fileName_ + ".bak";
    // The old backup is removed first; if that fails, the rename is skipped and writing continues
    // into the oversized file.
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
      RotationWarning("cannot replace backup " + backup);
    } else if (::rename(fileName_.c_str(), backup.c_str()) != 0) {
      RotationWarning("cannot rename current log to " + backup);
    }
  }

  // A link in the log's place is never followed: the lines would go to whatever file it names.
  const int fd = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  // On open failure the text is dropped from the file; the console copy made by Write is
  // unaffected.
  if (fd < 0) {
    ReportFileFailure("cannot open " + fileName_ + ": " + strerror(errno));
    return;
  }
  // A failed write can leave part of the text in the file.
  if (!WriteAllFd(fd, text)) ReportFileFailure("cannot write " + fileName_ + ": " + strerror(errno));
  ::close(fd);
}
