#include "runtime/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>

namespace {

// Reads /proc/PID/stat into `buf` as a NUL-terminated line; false when the process is gone or the
// file cannot be read.
bool ReadStatLine(pid_t pid, char* buf, size_t size) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::read(fd, buf, size - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  return true;
}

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
  char buf[1024];
  if (!ReadStatLine(pid, buf, sizeof buf)) return false;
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

namespace {

// The environment a process runs with, as /proc shows it ("" when it is empty or cannot be read);
// false when it cannot be opened.
bool ReadEnvironment(pid_t pid, std::string& text) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Whether the process's environment is laid out: the end of its environment area (field 51 of
// /proc/PID/stat) is set, which an exec clears until the new program's is in place. False also for
// a process that ended meanwhile.
bool EnvironmentLaidOut(pid_t pid) {
  char buf[2048];
  if (!ReadStatLine(pid, buf, sizeof buf)) return false;
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return false;
  ++p;  // fields from 3 on follow, each after a blank
  for (int field = 3; field < 51; ++field) {
    p = std::strchr(p + 1, ' ');
    if (p == nullptr) return false;
  }
  return std::strtoull(p + 1, nullptr, 10) != 0;
}

}  // namespace

TEnvironmentMatch MatchProcessEnvironment(pid_t pid, const std::string& entry) {
  std::string text;
  if (!ReadEnvironment(pid, text)) return TEnvironmentMatch::kLacks;
  if (text.empty()) {
    // Empty: truly so (a program started with none), or an exec under way. A process that ended
    // shows no environment area either.
    TProcessEntry e;
    if (!ReadProcessEntry(pid, e) || e.Zombie()) return TEnvironmentMatch::kLacks;
    if (!EnvironmentLaidOut(pid)) return TEnvironmentMatch::kNotYet;
    // Laid out by now: the exec may have ended between the two reads.
    if (!ReadEnvironment(pid, text)) return TEnvironmentMatch::kLacks;
  }
  // The entries are NUL-terminated: one that matches stands between two NULs (or at the start).
  text.insert(text.begin(), '\0');
  return text.find('\0' + entry + '\0') != std::string::npos ? TEnvironmentMatch::kHolds : TEnvironmentMatch::kLacks;
}

namespace {

// Appends the ids in one children file ("12 345 "); false when the file cannot be opened.
bool ReadChildrenFile(const std::string& path, std::vector<pid_t>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const char* p = text.c_str();
  for (;;) {
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p) break;
    if (pid > 0) out.push_back(static_cast<pid_t>(pid));
    p = end;
  }
  return true;
}

}  // namespace

std::optional<std::vector<pid_t>> ReadChildPids(pid_t pid) {
  std::vector<pid_t> children;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* threads = ::opendir(task.c_str());
  if (threads == nullptr) return children;
  bool anyThread = false;
  bool anyFile = false;
  while (const dirent* d = ::readdir(threads)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    anyThread = true;
    // A thread that ends meanwhile has no file any more; its children moved to another thread.
    if (ReadChildrenFile(task + "/" + d->d_name + "/children", children)) anyFile = true;
  }
  ::closedir(threads);
  if (anyThread && !anyFile) {
    // No thread had the file: either all ended meanwhile, or the kernel has no such files.
    const std::string own = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
    if (::access(own.c_str(), F_OK) != 0) return std::nullopt;
  }
  return children;
}

std::vector<TProcessEntry> ReadDescendants(pid_t root) {
  std::vector<TProcessEntry> found;
  std::set<pid_t> seen = {root};
  std::deque<pid_t> pending = {root};
  // The root's children tell whether the kernel has the children files at all.
  if (std::optional<std::vector<pid_t>> rootKids = ReadChildPids(root)) {
    while (!pending.empty()) {
      const pid_t parent = pending.front();
      pending.pop_front();
      const std::optional<std::vector<pid_t>> kids = parent == root ? std::move(rootKids) : ReadChildPids(parent);
      if (!kids) continue;
      for (const pid_t kid : *kids) {
        TProcessEntry e;
        // A child that ended and was released meanwhile is gone; one whose id was taken again at
        // once has another parent.
        if (!seen.insert(kid).second || !ReadProcessEntry(kid, e) || e.ppid != parent) continue;
        found.push_back(e);
        pending.push_back(kid);
      }
    }
    return found;
  }
  const std::vector<TProcessEntry> table = ReadProcessTable();
  std::unordered_map<pid_t, std::vector<size_t>> childrenOf;
  for (size_t i = 0; i < table.size(); ++i) childrenOf[table[i].ppid].push_back(i);
  while (!pending.empty()) {
    const pid_t parent = pending.front();
    pending.pop_front();
    const auto it = childrenOf.find(parent);
    if (it == childrenOf.end()) continue;
    for (const size_t i : it->second) {
      if (!seen.insert(table[i].pid).second) continue;
      found.push_back(table[i]);
      pending.push_back(table[i].pid);
    }
  }
  return found;
}
