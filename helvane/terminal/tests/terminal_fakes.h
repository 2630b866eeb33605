// Scripted stand-ins for the PTY backend and the logger, shared by the session and runner tests.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "helvane/terminal/TerminalLogSink.h"
#include "helvane/terminal/TerminalPtyBackend.h"

namespace helvane {

// A backend whose output, end and failures are scripted by the test.
class TFakeBackend : public TTerminalPtyBackend {
 public:
  struct Script {
    std::mutex Lock;
    std::deque<std::string> Output;
    std::string Flood;  // when set, what every read returns once Output is empty: output that never stops
    bool Running = true;
    int32_t ExitCodeOnEnd = 0;
    std::string ReadFailure;      // thrown by ReadAvailable when set
    std::string StartFailure;     // thrown by Start when set
    std::string CloseFailure;     // thrown by Close when set
    int32_t WriteLimit = -1;      // accept at most this many bytes per write (-1: all)
    std::string Written;
    std::vector<TTerminalSignal> Signals;
    std::vector<std::pair<int, int>> Resizes;
    std::atomic<int> CloseCalls{0};
    std::atomic<int> Destroyed{0};
    std::function<void()> OnClose;  // run first by Close, outside the lock, when set
    std::function<void(const std::string&)> OnWrite;  // likewise by WriteData, with the data
    void Emit(const std::string& data) {
      std::lock_guard<std::mutex> l(Lock);
      Output.push_back(data);
    }
    void End(int32_t code) {
      std::lock_guard<std::mutex> l(Lock);
      ExitCodeOnEnd = code;
      Running = false;
    }
  };

  explicit TFakeBackend(Script& script) : S(script) {}
  ~TFakeBackend() override { S.Destroyed++; }

  void Start(const std::string&, const std::vector<std::string>&, const std::string&, uint16_t, uint16_t) override {
    std::lock_guard<std::mutex> l(S.Lock);
    if (!S.StartFailure.empty()) throw std::runtime_error(S.StartFailure);
    ProcessId = 4242;
  }
  int32_t ReadAvailable(std::string& data, uint32_t maximum) override {
    std::lock_guard<std::mutex> l(S.Lock);
    data.clear();
    if (!S.ReadFailure.empty()) throw std::runtime_error(S.ReadFailure);
    if (S.Output.empty()) {
      data = S.Flood.substr(0, maximum);
      return static_cast<int32_t>(data.size());
    }
    std::string& front = S.Output.front();
    data = front.substr(0, maximum);
    front.erase(0, data.size());
    if (front.empty()) S.Output.pop_front();
    return static_cast<int32_t>(data.size());
  }
  int32_t WriteData(const std::string& data) override {
    if (S.OnWrite) S.OnWrite(data);
    std::lock_guard<std::mutex> l(S.Lock);
    size_t n = S.WriteLimit < 0 ? data.size() : std::min<size_t>(data.size(), static_cast<size_t>(S.WriteLimit));
    S.Written += data.substr(0, n);
    return static_cast<int32_t>(n);
  }
  void Resize(uint16_t columns, uint16_t rows) override {
    std::lock_guard<std::mutex> l(S.Lock);
    S.Resizes.emplace_back(columns, rows);
  }
  void SendSignal(TTerminalSignal signal) override {
    std::lock_guard<std::mutex> l(S.Lock);
    S.Signals.push_back(signal);
  }
  bool PollRunning() override {
    std::lock_guard<std::mutex> l(S.Lock);
    if (S.Running) return true;
    ExitCode.store(S.ExitCodeOnEnd);
    Exited.store(true, std::memory_order_release);
    return false;
  }
  void Close() override {
    S.CloseCalls++;
    if (S.OnClose) S.OnClose();
    std::lock_guard<std::mutex> l(S.Lock);
    if (!Exited.load()) {
      ExitCode.store(137);
      Exited.store(true, std::memory_order_release);
    }
    if (!S.CloseFailure.empty()) throw std::runtime_error(S.CloseFailure);
  }

 private:
  Script& S;
};

// Records every call; can be told to fail.
class TFakeSink : public TTerminalLogSink {
 public:
  void Write(const std::string& line) override {
    std::lock_guard<std::mutex> l(Lock);
    if (Fail) throw std::runtime_error("log file is not writable");
    Lines.push_back(line);
  }
  void WriteFileBlock(const std::string& prefix, const std::string& text) override {
    std::lock_guard<std::mutex> l(Lock);
    if (Fail) throw std::runtime_error("log file is not writable");
    File.push_back(prefix + text);
  }
  void WriteConsoleRaw(const std::string& bytes) override {
    std::lock_guard<std::mutex> l(Lock);
    Console += bytes;
    ConsoleWrites.push_back(bytes);
  }
  std::mutex Lock;
  std::atomic<bool> Fail{false};
  std::vector<std::string> Lines;
  std::vector<std::string> File;
  std::string Console;
  std::vector<std::string> ConsoleWrites;
};

}  // namespace helvane
