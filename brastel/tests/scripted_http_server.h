// A one-shot HTTP peer for client tests: accepts connections on 127.0.0.1, records each request
// and answers it with scripted raw bytes, then closes. It never waits for a client forever.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brastel_test {

class ScriptedHttpServer {
 public:
  // Every connection gets `reply` written verbatim after its request was read.
  explicit ScriptedHttpServer(std::string reply);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  // The raw requests seen so far (headers and body).
  std::vector<std::string> requests();

 private:
  void serve();

  std::string reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace brastel_test
