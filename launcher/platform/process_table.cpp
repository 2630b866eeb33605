/*
 * Reads process facts from the text files under /proc/<pid> and scans the numeric entries of /proc
 * to find groups, environment matches and children. read combines stat (state, group, start time),
 * status (real uid), the exe link and cmdline. The scans first call the cheaper readStat, or
 * filter on environ, before a full read. A process that ends mid-read leaves empty files, which
 * makes the functions report nothing rather than fail.
 */
#include "launcher/platform/process_table.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace amb {

namespace {

// A missing or unreadable file yields an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The fields of the process's stat file: state, group and start time.
bool readStat(pid_t pid, ProcessInfo& info) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice threads itrealvalue starttime ..."; comm may hold anything.
  const auto close = stat.rfind(')');
  // The last ')' is used because comm may itself hold ')' or spaces. The fields are counted only
  // after it.
  if (stat.empty() || close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // Here f[0] is the state, f[2] the process group and f[19] the start time, so at least 20 fields
  // are needed.
  if (f.size() < 20) return false;
  info.pid = pid;
  // Z is a zombie and X is dead; both count as ended.
  info.zombie = f[0] == "Z" || f[0] == "X";
  info.stopped = f[0] == "T" || f[0] == "t";
  info.processGroup = static_cast<pid_t>(std::strtol(f[2].c_str(), nullptr, 10));
  info.startTime = std::strtoull(f[19].c_str(), nullptr, 10);
  return true;
}

}  // namespace

std::optional<ProcessInfo> ProcessTable::read(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcessInfo info;
  if (!readStat(pid, info)) return std::nullopt;

  std::istringstream status(slurp(dir + "/status"));
  bool haveUser = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      // The first number after "Uid:" is the real user id; the effective, saved and filesystem ids
      // follow it.
      info.realUser = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
      haveUser = true;
      break;
    }
  }
  // With no Uid line the status file was not read, which happens when the process ended between
  // files, so the process is treated as gone.
  if (!haveUser) return std::nullopt;

  char target[4096];
  // readlink does not add a terminator, so n is the length. For another user's process the link is
  // unreadable and executable stays empty.
  ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    info.executable.assign(target, static_cast<size_t>(n));
    // For example, "/usr/bin/tool (deleted)" becomes "/usr/bin/tool".
    const std::string deleted = " (deleted)";
    if (info.executable.size() > deleted.size() &&
        info.executable.compare(info.executable.size() - deleted.size(), deleted.size(), deleted) == 0)
      info.executable.resize(info.executable.size() - deleted.size());
  }
  const std::string cmdline = slurp(dir + "/cmdline");
  // Arguments are NUL-separated. The loop stops at the size, so the trailing NUL adds no empty
  // argument: "a\0b\0" gives {"a", "b"}.
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    info.arguments.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return info;
}

std::vector<ProcessInfo> ProcessTable::groupMembers(pid_t group) {
  std::vector<ProcessInfo> members;
  if (group <= 0) return members;
  DIR* proc = ::opendir("/proc");
  if (!proc) return members;
  while (struct dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only all-digit entry names are processes.
    if (pid <= 0 || *end != '\0') continue;
    // Only the members are read in full: a stop polls the group while a loaded machine may run
    // thousands of other processes.
    ProcessInfo brief;
    if (!readStat(static_cast<pid_t>(pid), brief) || brief.zombie || brief.processGroup != group) continue;
    auto info = read(static_cast<pid_t>(pid));
    // The group and zombie state are checked again because read reads stat a second time, and the
    // process may have changed in between.
    if (info && !info->zombie && info->processGroup == group) members.push_back(*info);
  }
  ::closedir(proc);
  return members;
}

std::vector<ProcessInfo> ProcessTable::withEnvironmentEntry(uid_t user, const std::string& prefix) {
  std::vector<ProcessInfo> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (struct dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // The launcher's own process is skipped.
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    const std::string environment = slurp("/proc/" + std::to_string(pid) + "/environ");
    bool holds = false;
    for (size_t start = 0; start < environment.size() && !holds;) {
      // The prefix is compared only at the start of each entry. For example, "X=" matches "X=1"
      // but not "AX=1".
      holds = environment.compare(start, prefix.size(), prefix) == 0;
      const size_t next = environment.find('\0', start);
      if (next == std::string::npos) break;
      start = next + 1;
    }
    // An unreadable environ is empty, so such processes are dropped here before any full read.
    if (!holds) continue;
    auto info = read(static_cast<pid_t>(pid));
    if (info && !info->zombie && info->realUser == user) found.push_back(*info);
  }
  ::closedir(proc);
  return found;
}

std::vector<pid_t> ProcessTable::childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  if (parent <= 0) return children;
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return children;
  while (struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // Each children file lists ids separated by blanks. A missing file adds none.
    std::istringstream ids(slurp(tasks + "/" + entry->d_name + "/children"));
    for (long id; ids >> id;) children.push_back(static_cast<pid_t>(id));
  }
  ::closedir(dir);
  return children;
}

std::vector<ProcessInfo> ProcessTable::descendants(pid_t root) {
  std::vector<ProcessInfo> found;
  // seen starts with root, so each id is visited once even if it shows up again.
  std::set<pid_t> seen{root};
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (pid_t child : childrenOf(parent)) {
      if (!seen.insert(child).second) continue;
      auto info = read(child);
      // Zombies, and processes gone before their read, are neither reported nor searched for
      // children.
      if (!info || info->zombie) continue;
      found.push_back(*info);
      parents.push_back(child);
    }
  }
  return found;
}

bool ProcessTable::signalIfSame(pid_t pid, unsigned long long startTime, int signal) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ENOSYS means the kernel has no pidfd calls, so the plain id is used instead.
  if (fd < 0 && errno == ENOSYS) {
    // A system without process descriptors: the id is checked just before the signal.
    auto info = read(pid);
    // The start time must match the recorded one, so an id now held by a later process is not
    // signalled.
    return info && !info->zombie && info->startTime == startTime && ::kill(pid, signal) == 0;
  }
  // Any other open error, such as no such process, means there is nothing to signal.
  if (fd < 0) return false;
  // The descriptor names this process for good; only the one that started then is signalled.
  auto info = read(pid);
  // The start time is read after the descriptor is open. A match therefore shows the descriptor
  // names the recorded process, and a signal sent through it cannot reach a successor.
  const bool same = info && !info->zombie && info->startTime == startTime &&
                    ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
  ::close(fd);
  return same;
}

}  // namespace amb
