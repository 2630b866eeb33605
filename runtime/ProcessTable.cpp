#include "runtime/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Parses the fields after the command name, which may itself hold blanks and parentheses: the
// name ends at the last ")".
bool ParseStat(const char* text, TProcessEntry& e) {
  const char* close = std::strrchr(text, ')');
  if (close == nullptr || close[1] != ' ') return false;
  const char* p = close + 2;
  e.state = *p;
  // Fields 4 to 22 (ppid ... starttime); 22 is the 20th number after the state.
  unsigned long long values[19] = {};
  ++p;
  for (unsigned long long& v : values) {
    while (*p == ' ') ++p;
    char* end = nullptr;
    errno = 0;
    if (*p == '-') {
      v = static_cast<unsigned long long>(std::strtoll(p, &end, 10));
    } else {
      v = std::strtoull(p, &end, 10);
    }
    if (end == p) return false;
    p = end;
  }
  e.ppid = static_cast<pid_t>(values[0]);
  e.pgid = static_cast<pid_t>(values[1]);
  e.sid = static_cast<pid_t>(values[2]);
  e.startTime = values[18];
  return true;
}

}  // namespace

bool ReadProcessEntry(pid_t pid, TProcessEntry& entry) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  entry = TProcessEntry{};
  entry.pid = pid;
  return ParseStat(buf, entry);
}

std::vector<TProcessEntry> ReadProcessTable() {
  std::vector<TProcessEntry> table;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return table;
  while (const dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    TProcessEntry e;
    if (ReadProcessEntry(static_cast<pid_t>(pid), e)) table.push_back(e);
  }
  ::closedir(proc);
  return table;
}
