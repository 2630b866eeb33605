// Linux pseudo-terminal backend: the program runs in its own session with the PTY as its
// controlling terminal; signals reach its process groups and session; writes and teardown are
// bounded in time so a program that neither reads nor exits cannot hang the server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "helvane/terminal/TerminalPtyBackend.h"
#include "runtime/WakeFd.h"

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
  // Sleeps in poll() on the terminal, the program's pidfd and a wake-up eventfd, so an idle
  // session costs nothing; falls back to kReaderPollMs steps where one of them is missing.
  void WaitForActivity() override;
  void WakeReader() override;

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
  int PidFd_ = -1;   // readable once the program has ended; -1 where the kernel has none
  TWakeFd Wake_;  // signalled by WakeReader, cleared by WaitForActivity
  // The reader saw the terminal hang up (no process holds its other end) while the program may
  // still run; the master then always polls readable, so WaitForActivity leaves it out.
  // Reader thread only.
  bool HungUp_ = false;
  // When the program was last seen running: by a WaitForActivity that saw the pidfd quiet, or by
  // PollRunning's own check. PollRunning answers from it for kReaderPollMs, which spares a system
  // call per chunk of a flood yet notices the end within that time even when output never stops
  // (a process the program left behind keeps writing). Reader thread only.
  bool RunningSeen_ = false;
  uint64_t RunningSeenTick_ = 0;
  // Written by the reader thread (PollRunning) and by Close, read by SendSignal on a connection
  // thread while the reader runs. StatusCode_ is stored before StatusKnown_ (release).
  std::atomic<bool> Reaped_{false};
  std::atomic<bool> StatusKnown_{false};
  std::atomic<int> StatusCode_{0};
};

}  // namespace helvane
