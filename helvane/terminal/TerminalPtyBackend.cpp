/*
 * The default reader wait is a fixed kReaderPollMs sleep; the factory picks the Linux backend at
 * build time and throws on other platforms.
 */
#include "helvane/terminal/TerminalPtyBackend.h"

#include "helvane/terminal/TerminalError.h"
#include "runtime/Tick.h"
#if defined(__linux__)
#include "helvane/terminal/TerminalLinuxPtyBackend.h"
#endif

namespace helvane {

void TTerminalPtyBackend::WaitForActivity() { SleepMs(kReaderPollMs); }

std::unique_ptr<TTerminalPtyBackend> CreatePlatformTerminalBackend(uint32_t terminationGraceMs) {
#if defined(__linux__)
  // Uses the default environment and write timeout.
  return std::make_unique<TTerminalLinuxPtyBackend>(terminationGraceMs);
#else
  (void)terminationGraceMs;
  throw ETerminalError("Interactive PTY terminals are currently supported only on Windows and Linux");
#endif
}

}  // namespace helvane
