// Helpers shared by the gateway's tests: a configuration that runs the scripted fake child.
#pragma once

#include <signal.h>
#include <unistd.h>
#include <sys/types.h>

#include <fstream>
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
using ambtest::children_of;

inline std::string Request(const std::string& id, const std::string& method, const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

}  // namespace ostrakel::test
