// Observation capture (scrollback plus screen, alternate screen, state advance) and its byte budget,
// and the text helpers used on raw output and input.
#include <gtest/gtest.h>

#include <string>

#include "helvane/terminal/TerminalInput.h"
#include "helvane/terminal/TerminalObservation.h"
#include "helvane/terminal/TerminalScreen.h"
#include "helvane/terminal/TerminalText.h"
#include "helvane/terminal/TerminalVTParser.h"
#include "runtime/Utf8Text.h"

namespace helvane {
namespace {

struct Terminal {
  Terminal(int columns, int rows, uint32_t scrollback) : screen(columns, rows, scrollback), parser(&screen) {}
  TTerminalScreen screen;
  TTerminalVTParser parser;
  TTerminalObservationState observation;
};

TEST(TerminalObservation, FirstCaptureThenNothingNew) {
  Terminal t(20, 5, 100);
  t.parser.Feed("hello\r\n");
  auto first = t.observation.Capture(&t.screen, 7, 0);
  EXPECT_TRUE(first.Changed);
  EXPECT_EQ(first.Text, "hello");
  EXPECT_EQ(first.RawBytesSinceObservation, 7u);
  EXPECT_FALSE(t.observation.HasVisibleChanges(&t.screen));
  auto second = t.observation.Capture(&t.screen, 7, 0);
  EXPECT_FALSE(second.Changed);
  EXPECT_EQ(second.Text, "");
  EXPECT_EQ(second.RawBytesSinceObservation, 0u);
  // An output position that went backwards counts from zero.
  auto third = t.observation.Capture(&t.screen, 3, 0);
  EXPECT_EQ(third.RawBytesSinceObservation, 3u);
  EXPECT_FALSE(t.observation.HasVisibleChanges(nullptr));
}

TEST(TerminalObservation, ScrolledLinesThenScreen) {
  Terminal t(10, 3, 1000);
  std::string out;
  for (int i = 1; i <= 10; ++i) out += "line" + std::to_string(i) + "\r\n";
  t.parser.Feed(out);
  auto c = t.observation.Capture(&t.screen, out.size(), 0);
  EXPECT_EQ(c.Text, "line1\nline2\nline3\nline4\nline5\nline6\nline7\nline8\nline9\nline10");
  EXPECT_EQ(c.ScrollbackFromSeq, 0u);
  EXPECT_EQ(c.ScrollbackNextSeq, 8u);
  EXPECT_FALSE(c.ScrollbackMissed);
  EXPECT_EQ(c.RenderedBytes, c.Text.size());
  auto d = t.observation.Capture(&t.screen, out.size(), 0);
  EXPECT_EQ(d.Text, "");
  EXPECT_EQ(d.ScrollbackFromSeq, 8u);
}

TEST(TerminalObservation, LeadingEmptyScrollbackLinesVanish) {
  Terminal t(10, 2, 100);
  t.parser.Feed("\r\n\r\n\r\nx\r\n\r\ny");
  auto c = t.observation.Capture(&t.screen, 0, 0);
  EXPECT_EQ(c.ScrollbackNextSeq, 4u);
  EXPECT_EQ(c.Text, "x\n\ny");
}

TEST(TerminalObservation, MissedScrollbackReported) {
  Terminal t(10, 2, 10);
  std::string out;
  for (int i = 0; i < 51; ++i) out += std::to_string(i) + "\r\n";
  t.parser.Feed(out);
  auto c = t.observation.Capture(&t.screen, out.size(), 0);
  EXPECT_TRUE(c.ScrollbackMissed);
  EXPECT_EQ(c.ScrollbackFromSeq, t.screen.ScrollbackStartSeq());
  EXPECT_EQ(c.ScrollbackFromSeq, 40u);
  EXPECT_EQ(c.Text.substr(0, 3), "40\n");
}

TEST(TerminalObservation, AlternateScreenNeverShowsScrollback) {
  Terminal t(10, 2, 10);
  t.parser.Feed("a\r\nb\r\nc\r\n\x1b[?1049hfull");
  auto c = t.observation.Capture(&t.screen, 0, 0);
  EXPECT_TRUE(c.AlternateScreen);
  EXPECT_EQ(c.Text, "full");
  EXPECT_EQ(t.observation.LastScrollbackSeq(), t.screen.ScrollbackNextSeq());
  EXPECT_EQ(c.ScrollbackNextSeq, 2u);
  auto again = t.observation.Capture(&t.screen, 0, 0);
  EXPECT_EQ(again.Text, "");
}

TEST(TerminalObservation, ResetDoesNotHideLaterLines) {
  Terminal t(10, 2, 100);
  t.parser.Feed("a\r\nb\r\nc\r\nd");
  t.observation.Capture(&t.screen, 0, 0);
  t.parser.Feed("\x1b" "cnew1\r\nnew2\r\nnew3");
  auto c = t.observation.Capture(&t.screen, 0, 0);
  EXPECT_FALSE(c.ScrollbackMissed);
  EXPECT_EQ(c.Text, "new1\nnew2\nnew3");
}

TEST(TerminalObservation, LimitTailBudget) {
  uint32_t omitted = 0;
  std::string ascii(1000, 'a');
  for (int i = 0; i < 1000; ++i) ascii[i] = static_cast<char>('a' + i % 26);
  std::string cut = TTerminalObservationState::LimitTail(ascii, 256, omitted);
  EXPECT_EQ(cut.size(), 256u);
  EXPECT_EQ(omitted, 799u);
  EXPECT_EQ(cut.substr(0, 55), "[earlier rendered terminal content omitted: 799 bytes]\n");
  EXPECT_EQ(cut.substr(55), ascii.substr(799));

  // Two-byte characters: the tail starts on a character, one byte short of the budget.
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "\xC3\xA9";
  cut = TTerminalObservationState::LimitTail(wide, 256, omitted);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(omitted, 800u);
  EXPECT_EQ(cut.substr(55), wide.substr(800));

  // Notice digits shrink as the count drops below a power of ten.
  std::string small(1050, 'x');
  cut = TTerminalObservationState::LimitTail(small, 1000, omitted);
  EXPECT_LE(cut.size(), 1000u);
  EXPECT_GE(cut.size(), 997u);
  EXPECT_EQ(cut.size() - cut.find('\n') - 1 + omitted, small.size());

  EXPECT_EQ(TTerminalObservationState::LimitTail(ascii, 0, omitted), ascii);
  EXPECT_EQ(omitted, 0u);
  EXPECT_EQ(TTerminalObservationState::LimitTail("short", 5, omitted), "short");
  cut = TTerminalObservationState::LimitTail(ascii, 20, omitted);
  EXPECT_EQ(cut, "[earlier rendered te");
  EXPECT_EQ(omitted, 1000u);
}

TEST(TerminalText, OutputForMcpText) {
  struct Case {
    std::string raw, text;
  } cases[] = {
      {"\x1b[31mred\x1b[0m\r\n", "red\n"},
      {"\x07\x08", ""},
      {"\x1b]0;title\x07", ""},
      {"a\x1b]0;t\x1b\x1b\\b", "ab"},
      {"a\rb\r\nc\n", "a\nb\nc\n"},
      {"\x1b(Bx\x1b=y\x7f\t", "xy\x7f\t"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalOutputForMcpText(c.raw), c.text) << c.raw;
  EXPECT_EQ(TerminalInputForMcpText("a\rb\r\nc\x03"), "a\nb\nc\x03");
  EXPECT_EQ(BuildTerminalInput("", true), "\r");
  EXPECT_EQ(BuildTerminalInput("ls\n", false), "ls\n");
  EXPECT_EQ(BuildTerminalInput("ls", true), "ls\r");
}

TEST(TerminalText, ValidUtf8AndSafeCut) {
  EXPECT_EQ(RepairUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(RepairUtf8("\xC3"), "\xEF\xBF\xBD");
  EXPECT_EQ(RepairUtf8("a\xFF" "b\xED\xA0\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // A character cut short is one replacement, however many of its bytes came.
  EXPECT_EQ(RepairUtf8("\xE2\x82" "c"), "\xEF\xBF\xBD" "c");
  // Cuts of "ab€c" and of a window that starts with a character longer than the window.
  const struct {
    std::string bytes;
    size_t cut;
    size_t expected;
  } cuts[] = {
      {"ab\xE2\x82\xAC" "c", 3, 2},  // inside the euro sign: back to its start
      {"ab\xE2\x82\xAC" "c", 4, 2},
      {"ab\xE2\x82\xAC" "c", 5, 5},
      {"ab\xE2\x82\xAC" "c", 2, 2},
      {"\xE2\x82\xAC" "c", 1, 3},  // the window starts with the character: all of it
      {"\xE2\x82\xAC" "c", 2, 3},
      {"\xF0\x9F\x98\x80" "x", 1, 4},
      {"\xF0\x9F\x98\x80" "x", 3, 4},
      {"\xF0\x9F\x98\x80" "x", 4, 4},
      {"a\xF0\x9F", 2, 1},  // a character not all there yet is left for a later read
      {"\xF0\x9F", 1, 2},   // unless it starts the window: what there is of it
      {"a\x80\x80\x80\x80", 3, 3},  // ill-formed bytes are cut anywhere
      {"\x80\x80", 1, 1},
  };
  for (const auto& c : cuts) {
    EXPECT_EQ(TerminalUtf8SafeCut(c.bytes, c.cut), c.expected) << testing::PrintToString(c.bytes) << " cut " << c.cut;
  }
}

}  // namespace
}  // namespace helvane
