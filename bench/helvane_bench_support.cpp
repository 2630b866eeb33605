/*
 * Implements the shared helpers for the helvane benchmarks. Binary selection reads
 * HELVANE_BENCH_BIN or HELVANE_BASELINE_BIN and otherwise falls back to the helvane built under
 * AMB_BINARY_DIR. TServer writes helvane.json into its own temporary directory, then starts the
 * binary with that file as its only argument and that directory as its working directory, and
 * waits for the port. Call posts one tools/call with the bearer token that configuration sets, so
 * it is meant for a server whose ok() is true.
 */
#include "bench/helvane_bench_support.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "testsupport/net.h"

namespace helvane_bench {

std::string HelvaneBinary() {
  const char* other = std::getenv("HELVANE_BENCH_BIN");
  // An empty HELVANE_BENCH_BIN counts as unset here and falls back to the built binary.
  if (other != nullptr && *other != '\0') return other;
  return std::string(AMB_BINARY_DIR) + "/helvane/helvane";
}

std::string BuiltOrBaseline(const char* baselineVariable, const std::string& built, bool baseline) {
  if (!baseline) return built;
  const char* other = std::getenv(baselineVariable);
  return other != nullptr ? other : "";
}

std::string HelvaneBinary(bool baseline) {
  return BuiltOrBaseline("HELVANE_BASELINE_BIN", std::string(AMB_BINARY_DIR) + "/helvane/helvane", baseline);
}

// The port is picked before the configuration is written because it goes into helvane.json.
// `server` and `processes` are added after a comma only when not empty, so the defaults still give
// valid JSON.
TServer::TServer(const std::string& binary, const std::string& processes, const std::string& server) {
  port_ = ambtest::free_port();
  // Writing a placeholder file makes the workspace folder that workspace_root names exist before
  // the server starts.
  dir_.write("workspace/.keep", "");
  dir_.write("helvane.json", R"({
  "server": { "address": "127.0.0.1", "port": )" + std::to_string(port_) + (server.empty() ? "" : ", " + server) + R"( },
  "authentication": { "bearer_token": "bench" },
  "filesystem": { "workspace_root": "workspace" },
  "processes": { "mirror_output_to_console": false)" + (processes.empty() ? "" : ", " + processes) + R"( },
  "logging": { "file": "", "log_process_commands": false, "log_process_output": false }
})");
  ambtest::SpawnOptions options;
  options.args = {dir_.file("helvane.json")};
  options.cwd = dir_.path();
  process_ = std::make_unique<ambtest::Process>(binary, options);
  // If the server does not listen within 10 s, ok_ stays false; the process is still stopped by
  // the destructor.
  ok_ = ambtest::wait_for_port(port_, std::chrono::seconds(10));
}

TServer::~TServer() {
  process_->signal(SIGTERM);
  process_->wait(std::chrono::seconds(20));
}

bool TServer::Call(const std::string& name, const std::string& arguments, const std::string& expect,
                   std::string* replyBody) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
                           R"(","arguments":)" + arguments + "}}";
  const ambtest::HttpReply reply = ambtest::http_request(
      port_, "POST", "/mcp", body, {{"Authorization", "Bearer bench"}, {"Content-Type", "application/json"}});
  // The body is handed out before the check, so a caller can also see the reply of a failed call.
  if (replyBody != nullptr) *replyBody = reply.body;
  return reply.status == 200 && reply.body.find(expect) != std::string::npos;
}

}  // namespace helvane_bench
