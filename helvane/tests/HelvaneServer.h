// Runs the real helvane binary on a free port with a configuration written into a temporary folder.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runtime/JsonText.h"
#include "testsupport/account.h"
#include "testsupport/net.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"

class THelvaneServer {
 public:
  // `config` is merged over a base with a free port, the token "test-token", a workspace and a log file
  // in the temporary folder, and every provider but the filesystem off.
  explicit THelvaneServer(const TJson& config = TJson::object());
  // The same server running as another account (through setpriv when that is not the test's own),
  // which is given the temporary folder so that it may read its configuration and make its log.
  THelvaneServer(const TJson& config, const ambtest::Account& account);
  ~THelvaneServer();

  int port() const { return port_; }
  const ambtest::TempDir& dir() const { return dir_; }
  ambtest::Process& process() { return *process_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  std::string logFile() const { return dir_.file("helvane.log"); }
  // True when /health answered within the time-out.
  bool started() const { return started_; }

  // POST to the endpoint with the token and a JSON content type.
  ambtest::HttpReply Post(const std::string& body, const std::string& target = "/mcp");
  // One tools/call, which must be answered with 200; the call's result, null when there is none.
  TJson CallTool(const std::string& tool, const TJson& args);

 private:
  THelvaneServer(const TJson& config, const std::optional<ambtest::Account>& account);

  ambtest::TempDir dir_;
  int port_ = 0;
  bool started_ = false;
  std::unique_ptr<ambtest::Process> process_;
};
