/*
 * Detects output that keeps repeating a short prompt. GuardChunk buffers each chunk in pending_,
 * cuts complete lines at CR, LF or CR LF, and hands prompt-like lines to Prompted while any other
 * line ends the current streak. Prompted either records the prompt or, while input is unread, ends
 * the streak. RecordPrompt counts identical stripped prompts within windowMs_ of the streak's
 * first one and latches detected_ with that prompt at repeatLimit_, after which GuardChunk ignores
 * every chunk. StripControl normalises text before every test and comparison.
 */
#include "helvane/process/InteractiveGuard.h"

#include <algorithm>
#include <vector>

#include "runtime/AsciiText.h"

TInteractiveGuardState::TInteractiveGuardState(bool enabled, uint32_t repeatLimit, uint32_t windowMs,
                                               uint32_t maxChars)
    : enabled_(enabled),
      repeatLimit_(std::max<uint32_t>(repeatLimit, 3)),
      windowMs_(std::max<uint32_t>(windowMs, 100)),
      maxChars_(std::clamp<uint32_t>(maxChars, 4, 1024)) {}

std::string TInteractiveGuardState::StripControl(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Any other escape drops ESC and exactly one following byte; an ESC as the last byte just ends
    // the loop.
    if (c == 0x1B) {
      // ESC and the byte after it; "[" opens a CSI sequence that runs to its final byte.
      if (i + 1 < n && text[i + 1] == '[') {
        i += 2;
        while (i < n) {
          const unsigned char f = static_cast<unsigned char>(text[i]);
          ++i;
          // The CSI final byte is dropped too: "\x1B[31mok" leaves "ok".
          if (f >= 0x40 && f <= 0x7E) break;
        }
      } else {
        i += 2;
      }
      continue;
    }
    if (c < 0x20 && c != '\t') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  // DEL counts among the control characters trimmed here.
  return TrimBlanks(out, true);
}

bool TInteractiveGuardState::IsPromptLike(const std::string& text, uint32_t maxChars) {
  const std::string s = StripControl(text);
  // Length is measured after stripping. "Enter name:" passes through the keyword check on "enter";
  // "Note:" ends in ':' without a keyword and fails.
  if (s.empty() || s.size() > maxChars) return false;
  const char last = s.back();
  if (last == '#' || last == '$' || last == '>' || last == '?') return true;
  if (last != ':') return false;
  const std::string lower = AsciiLower(s);
  for (const char* word : {"password", "input", "enter", "choice", "select", "prompt"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// "> > >" yields 3 and ">"; "a> b>" yields 0 because the tokens differ, as does any text with one
// token that is not prompt-like.
uint32_t TInteractiveGuardState::SplitRepeated(const std::string& text, uint32_t maxChars,
                                               std::string& prompt) {
  prompt.clear();
  const std::string s = StripControl(text);
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) tokens.push_back(s.substr(i, j - i));
    i = j;
  }
  if (tokens.empty()) return 0;
  for (const std::string& t : tokens) {
    if (t != tokens.front() || !IsPromptLike(t, maxChars)) return 0;
  }
  prompt = tokens.front();
  return static_cast<uint32_t>(tokens.size());
}

void TInteractiveGuardState::EndStreak() {
  lastPrompt_.clear();
  repeatCount_ = 0;
  firstTick_ = 0;
}

void TInteractiveGuardState::RecordPrompt(const std::string& text, uint64_t nowMs) {
  if (detected_) return;
  const std::string s = StripControl(text);
  if (!IsPromptLike(s, maxChars_)) return;
  // The window runs from the first prompt of the streak, not from the previous one.
  if (s == lastPrompt_ && firstTick_ > 0 && nowMs - firstTick_ <= windowMs_) {
    ++repeatCount_;
  } else {
    lastPrompt_ = s;
    repeatCount_ = 1;
    firstTick_ = nowMs;
  }
  if (repeatCount_ >= repeatLimit_) {
    detected_ = true;
    detectedPrompt_ = s;
  }
}

void TInteractiveGuardState::Prompted(const std::string& text, uint64_t nowMs, bool inputUnread) {
  if (inputUnread) {
    EndStreak();
  } else {
    RecordPrompt(text, nowMs);
  }
}

void TInteractiveGuardState::GuardChunk(const std::string& chunk, uint64_t nowMs, bool inputUnread) {
  // A latched detection is final here: no shown path clears detected_, so later chunks are dropped
  // unbuffered.
  if (!enabled_ || detected_ || chunk.empty()) return;
  pending_ += chunk;

  for (;;) {
    const size_t t = pending_.find_first_of("\r\n");
    if (t == std::string::npos) break;
    size_t len = 1;
    if (pending_[t] == '\r') {
      // A CR that ends what we have so far may be the first half of CR LF: wait for the next byte.
      if (t + 1 == pending_.size()) break;
      if (pending_[t + 1] == '\n') len = 2;
    }
    const std::string line = pending_.substr(0, t);
    pending_.erase(0, t + len);
    if (IsPromptLike(line, maxChars_)) {
      Prompted(line, nowMs, inputUnread);
      if (detected_) return;
    } else {
      EndStreak();
    }
  }

  // Prompts are often printed without a line end: look at the chunk's unterminated tail.
  const size_t lastEnd = chunk.find_last_of("\r\n");
  const std::string tail = lastEnd == std::string::npos ? chunk : chunk.substr(lastEnd + 1);
  std::string prompt;
  const uint32_t count = SplitRepeated(tail, maxChars_, prompt);
  if (count > 0) {
    // Each repetition is fed on its own, so a tail such as "? ? ?" can reach a limit of 3 from one
    // chunk at one tick.
    for (uint32_t k = 0; k < count && !detected_; ++k) Prompted(prompt, nowMs, inputUnread);
  } else if (IsPromptLike(tail, maxChars_)) {
    Prompted(tail, nowMs, inputUnread);
  }

  // This bounds memory for output without line ends: with maxChars_ 80, pending_ over 320 bytes is
  // cut to its last 160.
  if (pending_.size() > 4 * static_cast<size_t>(maxChars_)) {
    pending_.erase(0, pending_.size() - 2 * static_cast<size_t>(maxChars_));
  }
}
