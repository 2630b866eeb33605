// What the helvane benchmarks share: the real server binary on a free port, with a quiet
// configuration (no log file, no console mirror), and one tool call at a time over HTTP.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "testsupport/process.h"
#include "testsupport/tempdir.h"

namespace helvane_bench {

// The helvane binary to measure: the one HELVANE_BENCH_BIN names (an older build, for a
// comparison), else the one built beside the benchmarks.
std::string HelvaneBinary();
// For a benchmark that measures two builds side by side in one run: `built`, or (baseline) the
// binary the environment variable `baselineVariable` names; "" when that is not given.
std::string BuiltOrBaseline(const char* baselineVariable, const std::string& built, bool baseline);
// The same for helvane: the binary built beside the benchmarks, or the one HELVANE_BASELINE_BIN
// names.
std::string HelvaneBinary(bool baseline);

class TServer {
 public:
  // `processes` is added to the "processes" section and `server` to the "server" section: JSON
  // members without braces, e.g. R"("termination_grace_ms": 100)".
  explicit TServer(const std::string& binary, const std::string& processes = "", const std::string& server = "");
  // SIGTERM, and a wait long enough for a server that ends a hundred jobs.
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // True when the server listened within the start time.
  bool ok() const { return ok_; }
  pid_t pid() const { return process_->pid(); }
  int port() const { return port_; }
  // The workspace folder the server's file tools work in.
  std::string workspace() const { return dir_.file("workspace"); }

  // One tools/call with `arguments` (a JSON object's text); true when the reply is a 200 that
  // holds `expect`. The reply's body goes to `replyBody` when given.
  bool Call(const std::string& name, const std::string& arguments, const std::string& expect,
            std::string* replyBody = nullptr);

 private:
  ambtest::TempDir dir_;
  int port_ = 0;
  bool ok_ = false;
  std::unique_ptr<ambtest::Process> process_;
};

}  // namespace helvane_bench
