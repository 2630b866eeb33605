// Runs the real helvane binary on a free port with a configuration written into a temporary folder.
#pragma once

#include <memory>
#include <string>

#include "runtime/JsonText.h"
#include "testsupport/net.h"
#include "testsupport/process.h"
#include "testsupport/tempdir.h"

class THelvaneServer {
 public:
  // `config` is merged over a base with a free port, the token "test-token", a workspace and a log file
  // in the temporary folder, and every provider but the filesystem off.
  explicit THelvaneServer(const TJson& config = TJson::object());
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

 private:
  ambtest::TempDir dir_;
  int port_ = 0;
  bool started_ = false;
  std::unique_ptr<ambtest::Process> process_;
};
