// Linux pseudo-terminal backend: the program runs in its own session with the PTY as its
// controlling terminal; signals reach its process groups and session; writes and teardown are
// bounded in time so a program that neither reads nor exits cannot hang the server.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "helvane/terminal/TerminalPtyBackend.h"

namespace helvane {

class TTerminalLinuxPtyBackend : public TTerminalPtyBackend {
 public:
  // How long a blocked write keeps trying, by default, before it returns what it wrote.
  static constexpr uint32_t kDefaultWriteTimeoutMs = 2000;

  // terminationGraceMs: how long Close waits after asking the processes to end before killing
  // them. environment: variables set for the program on top of the server's own (TERM defaults
  // to xterm-256color).
  explicit TTerminalLinuxPtyBackend(uint32_t terminationGraceMs,
                                    std::map<std::string, std::string> environment = {},
                                    uint32_t writeTimeoutMs = kDefaultWriteTimeoutMs);
  ~TTerminalLinuxPtyBackend() override;

  void Start(const std::string& executable, const std::vector<std::string>& arguments,
             const std::string& workingDirectory, uint16_t columns, uint16_t rows) override;
  int32_t ReadAvailable(std::string& data, uint32_t maximum) override;
  int32_t WriteData(const std::string& data) override;
  void Resize(uint16_t columns, uint16_t rows) override;
  void SendSignal(TTerminalSignal signal) override;
  bool PollRunning() override;
  void Close() override;

 private:
  // Sends sig to the program's group, the terminal's foreground group and every process of the
  // program's session (job-control shells put their jobs into groups of their own).
  void SignalEverything(int sig);
  std::vector<pid_t> SessionMembers(bool includeLeader) const;
  bool LeaderExited();  // non-reaping check; records the status
  void Reap();
  void RecordStatus(int code);

  uint32_t TerminationGraceMs_;
  uint32_t WriteTimeoutMs_;
  std::map<std::string, std::string> Environment_;
  int Master_ = -1;
  pid_t Pid_ = 0;
  bool Reaped_ = false;
  bool StatusKnown_ = false;
  int StatusCode_ = 0;
};

}  // namespace helvane
