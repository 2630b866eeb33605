// Watches one output stream of a process job for a short prompt that repeats quickly, which is how a
// program looks when it loops on an interactive prompt although its standard input was closed.
#pragma once

#include <cstdint>
#include <string>

class TInteractiveGuardState {
 public:
  // Limits below their floors are raised: repeat limit >= 3, window >= 100 ms, 4 <= max chars <= 1024.
  TInteractiveGuardState(bool enabled, uint32_t repeatLimit, uint32_t windowMs, uint32_t maxChars);

  // Feeds one chunk of the stream that arrived at the monotonic tick nowMs. inputUnread: the job's
  // standard input still holds bytes the job has not read, so a prompt in this chunk has its answer
  // waiting and is no sign of a loop on closed input: it counts toward no streak (it ends the
  // current one, as an answered prompt breaks a loop).
  void GuardChunk(const std::string& chunk, uint64_t nowMs, bool inputUnread = false);
  // Records one line that was already cut out of the stream.
  void RecordPrompt(const std::string& text, uint64_t nowMs);

  bool Enabled() const { return enabled_; }
  bool Detected() const { return detected_; }
  const std::string& DetectedPrompt() const { return detectedPrompt_; }
  const std::string& Pending() const { return pending_; }
  uint32_t RepeatCount() const { return repeatCount_; }

  // Drops escape sequences and control bytes (tab kept), then trims blanks and controls at both ends.
  static std::string StripControl(const std::string& text);
  static bool IsPromptLike(const std::string& text, uint32_t maxChars);
  // A line made only of one prompt token repeated (blank or tab separated): the count and the token;
  // a count of 0 otherwise.
  static uint32_t SplitRepeated(const std::string& text, uint32_t maxChars, std::string& prompt);

 private:
  void EndStreak();
  // A prompt-like text seen in the stream: recorded, or ending the streak while input is unread.
  void Prompted(const std::string& text, uint64_t nowMs, bool inputUnread);

  bool enabled_;
  std::string pending_;
  std::string lastPrompt_;
  uint32_t repeatCount_ = 0;
  uint64_t firstTick_ = 0;
  bool detected_ = false;
  std::string detectedPrompt_;

  uint32_t repeatLimit_;
  uint32_t windowMs_;
  uint32_t maxChars_;
};
