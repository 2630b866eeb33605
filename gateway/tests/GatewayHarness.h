// Runs the real ostrakel binary on a free port for end-to-end tests.
#pragma once

#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/account.h"
#include "testsupport/net.h"
#include "testsupport/process.h"
#include "testsupport/reachable_copies.h"
#include "testsupport/wait.h"

namespace ostrakel::test {

using THeaders = std::vector<std::pair<std::string, std::string>>;

class TGatewayHarness {
 public:
  // Starts ostrakel with the arguments (a port is added) and waits until it accepts connections.
  // A free port can be taken by someone else before the gateway binds it; the gateway then ends
  // at once, and it is started again on another port.
  // With an account, the gateway runs as that account, from copies of the gateway and the fake
  // child in a folder it can reach (the build may lie where it cannot). With a descriptor limit
  // ("soft:hard"), the gateway starts with that limit.
  explicit TGatewayHarness(std::vector<std::string> args, const ambtest::Account* account = nullptr,
                           const std::string& descriptorLimit = "") {
    std::string gateway = OSTRAKEL_BIN;
    std::string cwd;
    if (account != nullptr) {
      Copies_ = std::make_unique<ambtest::ReachableCopies>();
      gateway = Copies_->copy(gateway);
      for (std::string& arg : args) {
        if (arg == FAKE_CHILD_BIN) arg = Copies_->copy(arg);
      }
      cwd = Copies_->path();
    }
    for (int attempt = 0; attempt < 3 && !Ready_; ++attempt) {
      Port_ = ambtest::free_port();
      ambtest::SpawnOptions options;
      options.args = args;
      options.args.push_back("--port");
      options.args.push_back(std::to_string(Port_));
      options.cwd = cwd;
      std::string program = gateway;
      if (!descriptorLimit.empty()) {
        options.args.insert(options.args.begin(), {"--nofile=" + descriptorLimit, "--", program});
        program = "/usr/bin/prlimit";
      }
      if (account != nullptr) ambtest::spawn_as(*account, program, options);
      Process_ = std::make_unique<ambtest::Process>(program, options);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!Ready_ && Process_->running() && std::chrono::steady_clock::now() < deadline) {
        Ready_ = ambtest::wait_for_port(Port_, std::chrono::milliseconds(50));
      }
    }
  }
  ~TGatewayHarness() {
    if (Process_->running()) {
      Process_->signal(SIGTERM);
      Process_->wait(std::chrono::seconds(5));
    }
  }

  bool Ready() const { return Ready_; }
  int Port() const { return Port_; }
  ambtest::Process& Process() { return *Process_; }
  std::string Out() { return Process_->stdout_text(); }
  // Whether the log shows the text; the wait is wide for a loaded machine and ends when it shows.
  bool WaitOut(const std::string& needle) {
    return Process_->wait_for_stdout(needle, std::chrono::seconds(30));
  }

  ambtest::HttpReply Send(const std::string& method, const std::string& body, THeaders headers = {},
                          const std::string& target = "/mcp") {
    return ambtest::http_request(Port_, method, target, body, headers);
  }
  ambtest::HttpReply Post(const std::string& body, const std::string& session = "", THeaders headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    if (!session.empty()) headers.emplace_back("MCP-Session-Id", session);
    return Send("POST", body, headers);
  }
  // Initializes a session and sends notifications/initialized; returns the session id.
  std::string OpenSession() {
    auto reply = Post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
    EXPECT_EQ(reply.status, 200) << reply.raw;
    std::string id = reply.headers["mcp-session-id"];
    auto ack = Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", id);
    EXPECT_EQ(ack.status, 202) << ack.raw;
    return id;
  }
  // The pid from the "child started" log line of the n-th child (0-based).
  // Waits a little for the line: the log travels through a pipe to the test's reader thread.
  pid_t ChildPid(size_t n = 0) {
    pid_t pid = -1;
    ambtest::WaitUntil(
        [&] {
          const std::string out = Out();
          const std::regex re("child started, pid=(\\d+)");
          size_t i = 0;
          for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it, ++i) {
            if (i == n) {
              pid = std::stoi((*it)[1]);
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30));
    return pid;
  }

 private:
  std::unique_ptr<ambtest::ReachableCopies> Copies_;
  int Port_ = 0;
  std::unique_ptr<ambtest::Process> Process_;
  bool Ready_ = false;
};

}  // namespace ostrakel::test
