// Starts the real brastel binary on a free loopback port with a configuration written into a
// temporary folder, and waits until it answers /health.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testsupport/net.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"

namespace brastel_test {

class Daemon {
 public:
  // `config_lines` are added after listen, port and db_path; `folder` holds the database and the file.
  // `binary` is the daemon to run (the benchmarks also run an earlier build beside this one).
  Daemon(const ambtest::TempDir& folder, const std::string& config_lines,
         const std::vector<std::string>& extra_args = {}, const std::string& binary = BRASTEL_BIN);
  ~Daemon();

  int port() const { return port_; }
  ambtest::Process& process() { return *process_; }
  ambtest::HttpReply get(const std::string& target);
  ambtest::HttpReply post(const std::string& target, const std::string& body);
  ambtest::HttpReply del(const std::string& target);

 private:
  int port_ = 0;
  std::unique_ptr<ambtest::Process> process_;
};

}  // namespace brastel_test
