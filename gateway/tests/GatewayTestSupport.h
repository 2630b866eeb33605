// Helpers shared by the gateway's tests: a configuration that runs the scripted fake child.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/GatewayConfig.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace ostrakel::test {

inline TGatewayConfig FakeChildConfig(std::vector<std::string> args = {}) {
  TGatewayConfig config;
  config.Executable = FAKE_CHILD_BIN;
  config.Args = std::move(args);
  config.RequestTimeout = 10000;
  return config;
}

using ambtest::WaitUntil;

// Whether the process has ended: gone, or a zombie that its parent has not released yet (the
// child object keeps an ended child unreleased, so its id cannot be reused while it may signal it).
using ambtest::process_gone;

// The processes whose parent is the given one, zombies included (from /proc).
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with plain calls: a process that ends meanwhile makes the read fail (ESRCH), which a
    // stream would raise as an exception.
    const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) continue;
    const std::string stat(buffer, static_cast<size_t>(n));
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) continue;  // ended meanwhile
    std::istringstream fields(stat.substr(paren + 2));
    char state = 0;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

inline std::string Request(const std::string& id, const std::string& method, const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

}  // namespace ostrakel::test
