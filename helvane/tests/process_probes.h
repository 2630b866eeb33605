// Checks on real processes and the files they write, for tests that watch child processes come and go.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace proctest {

// A small /proc file's bytes; empty when it cannot be read (the process ended meanwhile).
inline std::string ReadProcFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// A process id is gone once it no longer exists or is only a zombie waiting for its reaper.
using ambtest::process_gone;

// The file's content, or nothing while it does not exist yet.
inline std::string ReadIfPresent(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The living (not zombie) processes, by their id, for which `matches` holds.
template <typename Match>
std::vector<pid_t> LivingProcessesWhere(Match matches) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* d = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (matches(std::string("/proc/") + d->d_name) && !process_gone(static_cast<pid_t>(pid))) {
      pids.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return pids;
}

// The living (not zombie) processes whose arguments, joined by blanks, are exactly this text. Tests
// give the processes they look for unique arguments (a sleep of an unusual length).
inline std::vector<pid_t> ProcessesRunning(const std::string& commandLine) {
  return LivingProcessesWhere([&](const std::string& dir) {
    std::string args = ReadProcFile(dir + "/cmdline");
    if (!args.empty() && args.back() == '\0') args.pop_back();
    for (char& c : args) {
      if (c == '\0') c = ' ';
    }
    return args == commandLine;
  });
}

// A sleep length no other test (or earlier run) uses: a unique argument to find the process by.
inline std::string UniqueSleepSeconds(int slot) {
  return std::to_string(100000 + (getpid() % 50000) * 20 + slot);
}

// The living (not zombie) processes whose environment holds an entry that begins with this text
// ("NAME=value" or a prefix of it).
inline std::vector<pid_t> ProcessesWithEnvironment(const std::string& entryPrefix) {
  return LivingProcessesWhere([&](const std::string& dir) {
    const std::string environment = std::string(1, '\0') + ReadProcFile(dir + "/environ");
    return environment.find('\0' + entryPrefix) != std::string::npos;
  });
}

// Whether /proc still lists the process at all (a zombie included): gone means somebody reaped it.
inline bool ProcessListed(pid_t pid) { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

using ambtest::WaitUntil;

}  // namespace proctest
