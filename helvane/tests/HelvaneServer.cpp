/*
 * Starts the built helvane program as a child process on a free local port and waits for it to
 * accept connections. Its configuration is written as JSON into the object's own temporary folder.
 * When an account other than the effective one is given, the folder is handed to that account and
 * the program path is chosen so that the account can execute it. Post sends requests with the
 * fixed bearer token, and CallTool wraps one tools/call in JSON-RPC. The destructor stops a
 * process that is still running.
 */
#include "helvane/tests/HelvaneServer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

using namespace std::chrono_literals;

namespace {

// The program as the account can run it: the built one, or a copy in the temporary folder when the
// build lies where the account cannot reach (a checkout in a private home folder, say).
std::string ProgramFor(const ambtest::Account& account, const ambtest::TempDir& dir) {
  const std::string built = HELVANE_BIN;
  // The executable check runs under the account itself, so the account's own permissions on every
  // folder along the path decide; 0 from the lambda means it may execute the built file.
  if (ambtest::run_as(account, [&] { return ::access(built.c_str(), X_OK) == 0 ? 0 : 1; }) == 0) return built;
  const std::string copy = dir.file("helvane");
  std::error_code error;
  // The error_code form does not throw; the copy's path is returned in either case.
  std::filesystem::copy_file(built, copy, std::filesystem::copy_options::overwrite_existing, error);
  return copy;
}

}  // namespace

// Delegates with no account, so the program runs under the test's own identity.
THelvaneServer::THelvaneServer(const TJson& config) : THelvaneServer(config, std::nullopt) {}

THelvaneServer::THelvaneServer(const TJson& config, const ambtest::Account& account)
    : THelvaneServer(config, std::optional<ambtest::Account>(account)) {}

THelvaneServer::THelvaneServer(const TJson& config, const std::optional<ambtest::Account>& account) {
  port_ = ambtest::free_port();
  TJson base = TJson::parse(R"({
    "server": {"address": "127.0.0.1"},
    "authentication": {"bearer_token": "test-token"},
    "filesystem": {"workspace_root": "workspace"},
    "processes": {"enabled": false},
    "logging": {"file": "helvane.log"}
  })");
  // The free port is set before the patch, so a caller's server.port in config still overrides it.
  base["server"]["port"] = port_;
  base.merge_patch(config);
  const std::string path = dir_.write("helvane.json", JsonToText(base));
  ambtest::SpawnOptions options;
  options.args = {path};
  // The configuration's relative paths, such as workspace and helvane.log, resolve against this
  // folder.
  options.cwd = dir_.path();
  std::string program = HELVANE_BIN;
  // Ownership and program choice change only when the account differs from the effective uid; the
  // same uid uses the built binary as is.
  if (account && account->uid != ::geteuid()) {
    // Should this fail, the server cannot read its configuration and does not start.
    [[maybe_unused]] const int owned = ::chown(dir_.path().c_str(), account->uid, account->gid);
    program = ProgramFor(*account, dir_);
    ambtest::spawn_as(*account, program, options);
  }
  process_ = std::make_unique<ambtest::Process>(program, options);
  // Each probe waits up to 100 ms, and the loop stops early if the process exits; started_ stays
  // false on exit or after ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && process_->running()) {
    if (ambtest::wait_for_port(port_, 100ms)) {
      started_ = true;
      break;
    }
  }
}

THelvaneServer::~THelvaneServer() {
  if (process_ && process_->running()) {
    process_->signal(SIGTERM);
    // A process that ignores SIGTERM for five seconds is killed.
    if (!process_->wait(5s)) process_->signal(SIGKILL);
  }
}

ambtest::HttpReply THelvaneServer::Post(const std::string& body, const std::string& target) {
  return ambtest::http_request(port_, "POST", target, body,
                               {{"Authorization", "Bearer test-token"}, {"Content-Type", "application/json"}});
}

TJson THelvaneServer::CallTool(const std::string& tool, const TJson& args) {
  const TJson request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                         {"params", {{"name", tool}, {"arguments", args}}}};
  const ambtest::HttpReply reply = Post(JsonToText(request));
  // A non-200 reply is a non-fatal expectation: the test goes on, and the first 300 bytes of the
  // raw reply show in the failure.
  EXPECT_EQ(reply.status, 200) << reply.raw.substr(0, 300);
  std::optional<TJson> body = ParseJsonText(reply.body);
  // A body that does not parse as JSON yields a null TJson rather than an exception.
  return body ? (*body)["result"] : TJson();
}
