/*
 * Starts the daemon binary under test with a generated configuration and sends HTTP requests to
 * it. The constructor picks a loopback port and writes brastel.conf naming that port and a
 * database inside `folder`. It then spawns the process and polls until /health answers 200. When
 * startup fails only because the port was taken, it tries again with a fresh port. get, post and
 * del all target port_, so they make sense only after construction has returned.
 */
#include "brastel/tests/daemon_process.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace brastel_test {

using namespace std::chrono_literals;

Daemon::Daemon(const ambtest::TempDir& folder, const std::string& config_lines,
               const std::vector<std::string>& extra_args, const std::string& binary) {
  // The port may be taken between picking and binding; try again with another one.
  for (int attempt = 0; attempt < 10; ++attempt) {
    port_ = ambtest::free_port();
    // The file is rewritten on each attempt so that port= matches the port just picked; caller
    // lines come last.
    const std::string conf = folder.write("brastel.conf", "listen=127.0.0.1\nport=" + std::to_string(port_) +
                                                              "\ndb_path=" + folder.file("brastel.sqlite3") + "\n" +
                                                              config_lines + "\n");
    ambtest::SpawnOptions options;
    options.args = {"--config", conf};
    options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
    // Removing this variable from the child's environment keeps a key set in the test runner's
    // shell from reaching the daemon.
    options.env_unset = {"BRASTEL_LLAMA_API_KEY"};
    process_ = std::make_unique<ambtest::Process>(binary, options);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A process that has already exited ends the polling at once instead of waiting out the 20
      // seconds.
      if (!process_->running()) break;
      if (ambtest::wait_for_port(port_, 50ms)) {
        const ambtest::HttpReply reply = get("/health");
        if (reply.status == 200) return;
      }
    }
    process_->wait(5s);
    process_->join_output();
    // Only a bind failure leads to another attempt; any other startup failure throws with the
    // captured stderr.
    if (process_->stderr_text().find("Could not bind HTTP server") == std::string::npos) {
      throw std::runtime_error("brastel did not start: " + process_->stderr_text());
    }
  }
  throw std::runtime_error("brastel found no free port");
}

Daemon::~Daemon() = default;

ambtest::HttpReply Daemon::get(const std::string& target) { return ambtest::http_request(port_, "GET", target); }

ambtest::HttpReply Daemon::post(const std::string& target, const std::string& body) {
  return ambtest::http_request(port_, "POST", target, body, {{"Content-Type", "application/json"}});
}

ambtest::HttpReply Daemon::del(const std::string& target) { return ambtest::http_request(port_, "DELETE", target); }

}  // namespace brastel_test
