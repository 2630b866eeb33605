/*
 * Tracks what an observer last saw (a scrollback sequence, a raw output end and a screen version),
 * and Capture builds the text that is new since then and moves all three forward. On the normal
 * screen it joins the new scrollback lines with the current screen; on the alternate screen it
 * uses only the screen, and only when its version moved. LimitTail then cuts the text from the
 * front to the byte budget.
 */
#include "helvane/terminal/TerminalObservation.h"

#include "helvane/terminal/TerminalScreen.h"

namespace helvane {

bool TTerminalObservationState::HasVisibleChanges(const TTerminalScreen* screen) const {
  return screen != nullptr && screen->Version() != LastScreenVersion_;
}

TTerminalObservationCapture TTerminalObservationState::Capture(const TTerminalScreen* screen, uint64_t outputEnd,
                                                               uint32_t maximumBytes) {
  TTerminalObservationCapture c;
  if (screen == nullptr) return c;
  c.AlternateScreen = screen->AlternateActive();
  c.RawBytesProcessed = outputEnd;
  // A last end above outputEnd counts the whole of outputEnd: last 100 and now 150 gives 50, but
  // last 100 and now 40 gives 40.
  c.RawBytesSinceObservation = LastOutputEndSeq_ > outputEnd ? outputEnd : outputEnd - LastOutputEndSeq_;
  c.ScreenVersion = screen->Version();
  c.Changed = screen->Version() != LastScreenVersion_;
  std::string screenText = screen->RenderCurrentScreen();
  std::string text;
  if (c.AlternateScreen) {
    if (c.Changed) text = screenText;
    // No scrollback lines are fetched here, yet the state still moves to the screen's next
    // sequence, so lines added while the alternate screen is active never appear in a later
    // capture.
    c.ScrollbackFromSeq = LastScrollbackSeq_;
    c.ScrollbackNextSeq = screen->ScrollbackNextSeq();
    c.ScrollbackMissed = false;
  } else {
    TTerminalScreen::TScrollbackSlice slice = screen->GetScrollbackFrom(LastScrollbackSeq_);
    c.ScrollbackFromSeq = slice.First;
    c.ScrollbackNextSeq = slice.Next;
    c.ScrollbackMissed = slice.Missed;
    for (const auto& line : slice.Lines) {
      if (!text.empty()) text += '\n';
      text += line;
    }
    // Without a screen change or new lines the text stays empty, so a quiet terminal yields an
    // empty capture.
    if (c.Changed || !slice.Lines.empty()) {
      if (!text.empty() && !screenText.empty()) text += '\n';
      text += screenText;
    }
  }
  c.Text = LimitTail(text, maximumBytes, c.OmittedBytes);
  c.RenderedBytes = static_cast<uint32_t>(c.Text.size());
  LastScrollbackSeq_ = screen->ScrollbackNextSeq();
  LastOutputEndSeq_ = outputEnd;
  LastScreenVersion_ = screen->Version();
  return c;
}

std::string TTerminalObservationState::LimitTail(const std::string& text, uint32_t maximumBytes, uint32_t& omitted) {
  omitted = 0;
  if (maximumBytes == 0 || text.size() <= maximumBytes) return text;
  auto notice = [](size_t count) {
    return "[earlier rendered terminal content omitted: " + std::to_string(count) + " bytes]\n";
  };
  const size_t whole = notice(text.size()).size();
  // Not even the notice fits, so every byte counts as omitted and the notice itself is cut.
  if (whole >= maximumBytes) {
    omitted = static_cast<uint32_t>(text.size());
    return notice(text.size()).substr(0, maximumBytes);
  }
  // The notice's length depends on its own count. Try every digit count: the room left for the
  // tail follows from it, and the choice is valid when the resulting count has no more digits.
  // The largest valid tail wins; the digit count of the whole length is always valid.
  const size_t base = notice(0).size() - 1;
  size_t bestStart = text.size();
  // Example: maximumBytes 100, text 1000 bytes, base 52. One and two digits leave starts 953 and
  // 954, which need three digits; three digits give room 45 and start 955, which is valid. The
  // result is a 55-byte notice plus a 45-byte tail, exactly 100.
  for (size_t digits = 1; digits <= 20; ++digits) {
    if (base + digits >= maximumBytes) break;
    size_t room = maximumBytes - (base + digits);
    size_t start = text.size() > room ? text.size() - room : 0;
    while (start < text.size() && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) ++start;
    if (std::to_string(start).size() <= digits && start < bestStart) bestStart = start;
  }
  // Skipped continuation bytes are counted as omitted too.
  omitted = static_cast<uint32_t>(bestStart);
  return notice(bestStart) + text.substr(bestStart);
}

}  // namespace helvane
