// Checks on real processes and the files they write, for tests that watch child processes come and go.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

#include "testsupport/wait.h"

namespace proctest {

// A process id is gone once it no longer exists or is only a zombie waiting for its reaper.
inline bool ProcessGone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The file's content, or nothing while it does not exist yet.
inline std::string ReadIfPresent(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using ambtest::WaitUntil;

}  // namespace proctest
