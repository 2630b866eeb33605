/*
 * Decides per account whether a refusal is written in full or only counted, using one window per
 * account in a map guarded by the mutex. `refused` opens or restarts an account's window. `ended`
 * writes and forgets windows whose minute has passed without a later refusal to flush them.
 */
#include "brastel/http/refusal_log.h"

namespace brastel::http {

std::string RefusalLog::count_line(const std::string& account, const Window& window) {
  // Empty when every refusal of the window was written in full.
  if (window.counted == 0) return "";
  return "brastel: refused " + std::to_string(window.counted) + " more connection" +
         (window.counted == 1 ? "" : "s") + " of " + account + " within " + std::to_string(kWindow.count()) +
         " s (only the first " + std::to_string(kFullLines) + " of each account and minute are written in full)\n";
}

std::string RefusalLog::refused(const std::string& account, const std::function<std::string()>& full_line,
                                Clock::time_point now) {
  std::string out;
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, added] = windows_.try_emplace(account, Window{now});
    Window& window = it->second;
    // A window restarts only on the account's next refusal at least 60 s after its start. For
    // example, with refusals at 0 s and 70 s, the second writes the first window's count and opens
    // a new window at 70 s.
    if (!added && now - window.start >= kWindow) {
      out = count_line(account, window);
      window = Window{now};
    }
    if (window.full_lines < kFullLines) {
      ++window.full_lines;
      full = true;
    } else {
      ++window.counted;
    }
  }
  // full_line is called after the lock is released, so building the line never holds up other
  // threads.
  if (full) out += full_line();
  return out;
}

std::string RefusalLog::ended(Clock::time_point now) {
  std::string out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start < kWindow) {
      ++it;
      continue;
    }
    out += count_line(it->first, it->second);
    it = windows_.erase(it);
  }
  return out;
}

}  // namespace brastel::http
