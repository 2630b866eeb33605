// The only road from a terminal session to a pseudo-terminal and the program attached to it.
// The session starts, reads, types into, resizes, signals and tears down the program through
// these operations, and reads its process id and exit status from three public fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace helvane {

enum TTerminalSignal { tsInterrupt = 0, tsEof = 1, tsTerminate = 2, tsKill = 3 };

class TTerminalPtyBackend {
 public:
  TTerminalPtyBackend() = default;
  virtual ~TTerminalPtyBackend() = default;
  TTerminalPtyBackend(const TTerminalPtyBackend&) = delete;
  TTerminalPtyBackend& operator=(const TTerminalPtyBackend&) = delete;

  // Set by Start before any other thread sees the backend.
  int32_t ProcessId = 0;
  // Written by the backend (ExitCode first, then Exited) on the reader thread or in Close, read
  // by the session without the backend's involvement.
  std::atomic<int32_t> ExitCode{0};
  std::atomic<bool> Exited{false};

  // Starts the program on a new pseudo-terminal of the given size; throws with the text shown to
  // the caller when it cannot.
  virtual void Start(const std::string& executable, const std::vector<std::string>& arguments,
                     const std::string& workingDirectory, uint16_t columns, uint16_t rows) = 0;
  // Never waits: puts at most maximum bytes of output into data and returns their number (0 when
  // nothing is waiting or no more will come).
  virtual int32_t ReadAvailable(std::string& data, uint32_t maximum) = 0;
  // Returns how many leading bytes of data were written.
  virtual int32_t WriteData(const std::string& data) = 0;
  virtual void Resize(uint16_t columns, uint16_t rows) = 0;
  virtual void SendSignal(TTerminalSignal signal) = 0;
  // True while the program runs; on its end sets ExitCode, then Exited, and returns false.
  virtual bool PollRunning() = 0;
  // Releases the pseudo-terminal and ends the attached processes; called at most once.
  virtual void Close() = 0;

  // Called by the reader thread, with no lock held, when ReadAvailable found nothing: returns once
  // output may be waiting, the program may have ended or WakeReader was called. A backend that
  // cannot be told of these returns after kReaderPollMs, which is what this base class does. A
  // backend may answer PollRunning from what the last wait saw, so a reader that uses this waits
  // with it after every empty read.
  virtual void WaitForActivity();
  // Makes the WaitForActivity in progress, or else the next one, return at once. Any thread; used
  // by a close that waits for the reader thread to leave.
  virtual void WakeReader() {}

  // The longest time the reader may take to notice something it is not woken for.
  static constexpr uint32_t kReaderPollMs = 10;
};

// The backend for the platform the server runs on; throws where there is none.
std::unique_ptr<TTerminalPtyBackend> CreatePlatformTerminalBackend(uint32_t terminationGraceMs);

}  // namespace helvane
