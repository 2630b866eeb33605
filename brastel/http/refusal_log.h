// What the server writes about connections refused for their account. Each refusal costs a line
// that its client gets for the price of a connect, so another account connecting in a loop could
// fill the disk: of each account only the first few refusals of a minute are written in full, the
// rest of that minute are counted and written as one line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace brastel::http {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  // Refusals of one account written in full within one window.
  static constexpr std::size_t kFullLines = 3;
  static constexpr std::chrono::seconds kWindow{60};

  // What to write for one more refusal of `account` ("uid 1000", "an unknown account") at `now`:
  // `full_line` () while the account's window allows, else nothing; preceded by the count of the
  // account's window that has just ended, when it left some unwritten. Every line ends with LF.
  std::string refused(const std::string& account, const std::function<std::string()>& full_line,
                      Clock::time_point now);

  // The counts of windows that ended at `now` without a later refusal of their account to write
  // them; forgets the accounts whose window has ended.
  std::string ended(Clock::time_point now);

 private:
  struct Window {
    Clock::time_point start;
    std::size_t full_lines = 0;  // written in full so far
    std::uint64_t counted = 0;   // refused beyond those, not yet written
  };
  static std::string count_line(const std::string& account, const Window& window);

  // A leaf lock, held only to update the windows (never while writing).
  std::mutex mutex_;
  std::map<std::string, Window> windows_;  // guarded by mutex_
};

}  // namespace brastel::http
