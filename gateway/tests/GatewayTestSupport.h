// Helpers shared by the gateway's tests: a configuration that runs the scripted fake child.
#pragma once

#include <unistd.h>
#include <sys/types.h>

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
  // Wide: a loaded machine or a sanitizer build may take many seconds for a big line.
  config.RequestTimeout = 120000;
  return config;
}

using ambtest::WaitUntil;

// Whether the process has ended: gone, or a zombie that its parent has not released yet (the
// child object keeps an ended child unreleased, so its id cannot be reused while it may signal it).
using ambtest::process_gone;

// The processes whose parent is the given one, zombies included (from /proc).
using ambtest::children_of;

// How many times the needle stands in the text (a log line counted by a phrase of it).
inline size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

inline std::string Request(const std::string& id, const std::string& method, const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

}  // namespace ostrakel::test
