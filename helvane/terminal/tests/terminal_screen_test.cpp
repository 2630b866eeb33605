// Screen model: printing and wrapping, scrolling into the numbered scrollback, erase/insert/delete,
// alternate screen, reset, resize and the size cap, driven through the parser as a program would.
#include <gtest/gtest.h>

#include <string>

#include "helvane/terminal/TerminalError.h"
#include "helvane/terminal/TerminalScreen.h"
#include "helvane/terminal/TerminalVTParser.h"

namespace helvane {
namespace {

// One row of the golden table: a fresh screen of columns by rows with the given scrollback
// capacity is fed the input through the parser, then compared with the expected render, the
// 1-based cursor, the pending-wrap flag and the version.
struct ScreenCase {
  const char* name;
  int columns, rows;
  // Capacity in lines of the scrollback; most cases use 0, so lines that leave the top are simply
  // lost.
  uint32_t scrollback;
  std::string input;
  // Rows are joined with "\n", and trailing blank cells and trailing blank rows are left out, so a
  // blank screen renders "" while blank rows between text stay as empty lines ("a\n\nb").
  std::string screen;  // rendered text
  // After a character fills the last column the cursor stays on that column: "abcde" on 5 columns
  // gives column 5, not 6.
  int row, column;
  // True when the last print filled the final column, so the next printable character first moves
  // to column 1 of the next line ("abcdef" on 5 columns puts "f" on row 2).
  bool wrapPending;
  // Compared with the absolute Version() of the new screen, so a screen that nothing touched
  // expects 0. Each printed character that changes a cell counts one ("abcdef" gives 6), while
  // cursor moves and rewriting an identical character count nothing.
  int versionDelta;  // -1: not checked
};

// Builds n copies of c, used for the long runs in the resize test.
std::string Repeat(char c, int n) { return std::string(n, c); }

// Value-parameterized fixture: each entry of kScreenCases becomes its own test.
class ScreenTable : public testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenTable, RendersAndPlacesCursor) {
  const ScreenCase& c = GetParam();
  TTerminalScreen screen(c.columns, c.rows, c.scrollback);
  // The parser keeps a pointer to the screen; as locals they are destroyed in reverse order, so
  // the parser goes first.
  TTerminalVTParser parser(&screen);
  // The whole input goes in one Feed call, so escape sequences and multi-byte characters never
  // straddle calls here.
  parser.Feed(c.input);
  EXPECT_EQ(screen.RenderCurrentScreen(), c.screen);
  EXPECT_EQ(screen.CursorRow(), c.row);
  EXPECT_EQ(screen.CursorColumn(), c.column);
  EXPECT_EQ(screen.WrapPending(), c.wrapPending);
  // A negative value skips the version check.
  if (c.versionDelta >= 0) {
    EXPECT_EQ(screen.Version(), static_cast<uint64_t>(c.versionDelta));
  }
}

// Worked examples. In HugeForwardThenEraseStaysInside, 2147483647 clamps to column 10 and the
// erase there changes no text but still counts, so 3 printed characters plus 1 gives 4. In
// TabStopsAtLastColumn, three tabs on 10 columns stop at 9, then 10, then stay at 10; the "x"
// lands there and sets pending wrap. In CursorPositionHomesOnZero, CSI 0;0 H acts as 1;1.
const ScreenCase kScreenCases[] = {
    {"EmptyScreen", 10, 3, 0, "", "", 1, 1, false, 0},
    {"ColoursTitlesAndQueriesDoNotTouch", 10, 3, 0, "\x1b[38;5;196m\x1b[0m\x1b]0;t\x07\x1b[6n\x1b[?25l", "", 1, 1, false, 0},
    {"FullRowSetsPendingWrap", 5, 3, 0, "abcde", "abcde", 1, 5, true, 5},
    {"SixthCharacterWraps", 5, 3, 0, "abcdef", "abcde\nf", 2, 2, false, 6},
    {"CarriageReturnCancelsWrap", 5, 3, 0, "abcde\rX", "Xbcde", 1, 2, false, 6},
    {"SameCharacterDoesNotTouch", 5, 3, 0, "ab\rab", "ab", 1, 3, false, 2},
    {"SpaceOnBlankDoesNotTouch", 5, 3, 0, "   ", "", 1, 4, false, 0},
    {"InnerBlanksKeptTrailingDropped", 10, 3, 0, "a  b   ", "a  b", 1, 8, false, 2},
    {"BlankRowsBetweenKept", 10, 4, 0, "a\r\n\r\nb", "a\n\nb", 3, 2, false, 2},
    {"TabStopsEveryEight", 20, 2, 0, "\tx\ty", "        x       y", 1, 18, false, 2},
    {"TabStopsAtLastColumn", 10, 2, 0, "\t\t\tx", "         x", 1, 10, true, 1},
    {"BackspaceStopsAtColumnOne", 10, 2, 0, "\b\bab\bX", "aX", 1, 3, false, 3},
    {"LineFeedKeepsColumn", 10, 3, 0, "ab\ncd", "ab\n  cd", 2, 5, false, 4},
    {"LineFeedAtBottomScrolls", 5, 2, 10, "1\r\n2\r\n3", "2\n3", 2, 2, false, 4},
    {"CursorPositionHomesOnZero", 10, 5, 0, "\x1b[3;4Hx\x1b[0;0Hy", "y\n\n   x", 1, 2, false, 2},
    {"CursorPositionClamped", 10, 5, 0, "\x1b[99;99Hz", "\n\n\n\n         z", 5, 10, true, 1},
    {"HugeForwardThenEraseStaysInside", 10, 3, 0, "abc\x1b[2147483647C\x1b[K", "abc", 1, 10, false, 4},
    {"HugeDownUpBackClamped", 10, 3, 0, "\x1b[2147483647B\x1b[2147483647D\x1b[2147483647Ax", "x", 1, 2, false, 1},
    {"HugeEraseCharactersClamped", 10, 3, 0, "abcdef\x1b[3G\x1b[2147483647X", "ab", 1, 3, false, 7},
    {"HugeInsertDeleteClamped", 10, 3, 0, "abcdef\x1b[3G\x1b[2147483647@\x1b[2147483647P", "ab", 1, 3, false, 8},
    {"HugeInsertLinesClamped", 10, 3, 0, "a\r\nb\x1b[1;1H\x1b[2147483647L", "", 1, 1, false, 3},
    {"NegativeAndJunkParamsDefault", 10, 3, 0, "\x1b[-5;!Hq", "q", 1, 2, false, 1},
    {"EraseToEndOfLine", 10, 2, 0, "abcdef\x1b[3G\x1b[K", "ab", 1, 3, false, 7},
    {"EraseToStartOfLine", 10, 2, 0, "abcdef\x1b[3G\x1b[1K", "   def", 1, 3, false, 7},
    {"EraseWholeLine", 10, 2, 0, "abcdef\x1b[2K", "", 1, 7, false, 7},
    {"EraseLineClearsPendingWrap", 3, 2, 0, "abc\x1b[K", "ab", 1, 3, false, 4},
    {"EraseCharactersKeepsPendingWrap", 3, 2, 0, "abc\x1b[Xd", "ab\nd", 2, 2, false, 5},
    {"EraseDisplayBelow", 5, 3, 0, "aaaaa\r\nbbbbb\r\nccccc\x1b[2;3H\x1b[J", "aaaaa\nbb", 2, 3, false, 16},
    {"EraseDisplayAbove", 5, 3, 0, "aaaaa\r\nbbbbb\r\nccccc\x1b[2;3H\x1b[1J", "\n   bb\nccccc", 2, 3, false, 16},
    {"EraseDisplayAll", 5, 3, 0, "aaaaa\r\nbbbbb\x1b[2J", "", 2, 5, false, 11},
    {"PrivatePrefixIgnoredForErase", 5, 3, 0, "abc\x1b[?2J", "", 1, 4, false, 4},
    {"EraseWithNoChangeStillTouches", 5, 3, 0, "\x1b[K\x1b[J", "", 1, 1, false, 2},
    {"InsertCharacters", 8, 2, 0, "abcdef\x1b[2G\x1b[2@", "a  bcdef", 1, 2, false, 7},
    {"InsertCharactersPushesOffEnd", 5, 2, 0, "abcde\x1b[2G\x1b[2@", "a  bc", 1, 2, false, 6},
    {"DeleteCharacters", 8, 2, 0, "abcdef\x1b[2G\x1b[2P", "adef", 1, 2, false, 7},
    {"InsertLinesKeepColumn", 5, 4, 0, "a\r\nb\r\nc\x1b[2;3H\x1b[L", "a\n\nb\nc", 2, 3, false, 4},
    {"DeleteLines", 5, 4, 0, "a\r\nb\r\nc\x1b[1;2H\x1b[M", "b\nc", 1, 2, false, 4},
    {"InsertLinesOutsideRegionDoNothing", 5, 5, 0, "a\x1b[2;4r\x1b[5;1H\x1b[L\x1b[M", "a", 5, 1, false, 1},
    {"RegionScrollDiscardsLines", 5, 5, 10, "\x1b[2;3r\x1b[3;1Hx\n\ny", "\n\n y", 3, 3, false, -1},
    {"ScrollRegionZeroBottomIsRows", 5, 6, 0, "\x1b[5;0r\x1b[6;1Hz", "\n\n\n\n\nz", 6, 2, false, 1},
    {"ScrollRegionEqualIsFullScreenAndHomes", 5, 4, 0, "\x1b[3;3Hq\x1b[3;3r", "\n\n  q", 1, 1, false, 1},
    {"ScrollUpAndDown", 5, 3, 0, "a\r\nb\r\nc\x1b[S", "b\nc", 3, 2, false, 4},
    {"ScrollDown", 5, 3, 0, "a\r\nb\r\nc\x1b[2T", "\n\na", 3, 2, false, 4},
    {"ReverseIndexAtTopScrollsDown", 5, 3, 0, "a\x1bM", "\na", 1, 2, false, 2},
    {"ReverseIndexMovesUp", 5, 3, 0, "a\r\nb\x1bMc", "ac\nb", 1, 3, false, 3},
    {"IndexAndNextLine", 5, 3, 0, "ab\x1b" "Dc\x1b" "Ed", "ab\n  c\nd", 3, 2, false, 4},
    {"CursorRelativeMoves", 10, 5, 0, "\x1b[3;5H\x1b[2A\x1b[3C\x1b[B\x1b[2Dx", "\n     x", 2, 7, false, 1},
    {"CursorNextPreviousLine", 10, 5, 0, "\x1b[3;5H\x1b[E1\x1b[2F2", "\n2\n\n1", 2, 2, false, 2},
    {"ColumnAndRowAbsolute", 10, 5, 0, "\x1b[4Ga\x1b[3db\x1b[5`c", "   a\n\n    c", 3, 6, false, 3},
    {"CursorUpIgnoresRegion", 5, 5, 0, "\x1b[2;4r\x1b[3;1H\x1b[9Ax", "x", 1, 2, false, 1},
    {"SaveRestoreCursor", 10, 3, 0, "\x1b[2;3H\x1b" "7\x1b[1;1Ha\x1b" "8b", "a\n  b", 2, 4, false, 2},
    {"CsiSaveRestore", 10, 3, 0, "\x1b[2;3H\x1b[s\x1b[Ha\x1b[ub", "a\n  b", 2, 4, false, 2},
    {"CursorMovesDoNotTouch", 10, 3, 0, "\x1b[2;2H\x1b[A\x1b[s\x1b[u\x1b[1;2r\x1b[?1h", "", 1, 1, false, 0},
    {"ResetClearsButKeepsVersion", 5, 3, 0, "ab\x1b" "cx", "x", 1, 2, false, 4},
    // Wide, combining and non-BMP characters take the cells a terminal gives them.
    // 中 = E4 B8 AD, 文 = E6 96 87, 字 = E5 AD 97, U+0301 = CC 81, U+1F600 = F0 9F 98 80.
    {"WideCharactersTakeTwoCells", 10, 2, 0, "\xE4\xB8\xAD\xE6\x96\x87x", "\xE4\xB8\xAD\xE6\x96\x87x", 1, 6, false, 3},
    {"WideInLastTwoColumnsSetsPendingWrap", 5, 2, 0, "abc\xE4\xB8\xAD", "abc\xE4\xB8\xAD", 1, 5, true, 4},
    {"WideAfterPendingWrapGoesToNextLine", 4, 2, 0, "abcd\xE4\xB8\xAD", "abcd\n\xE4\xB8\xAD", 2, 3, false, 5},
    {"WideAtLastColumnWrapsFirst", 5, 2, 0, "abcd\xE4\xB8\xAD", "abcd\n\xE4\xB8\xAD", 2, 3, false, 5},
    {"WideAtLastColumnKeepsThatCell", 5, 2, 0, "abcde\r\x1b[4C\xE4\xB8\xAD", "abcde\n\xE4\xB8\xAD", 2, 3, false, 6},
    {"OneColumnScreenHoldsAWideCharacterAlone", 1, 2, 0, "\xE4\xB8\xADx", "\xE4\xB8\xAD\nx", 2, 1, true, 2},
    {"CursorAddressingAfterWide", 10, 2, 0, "\xE4\xB8\xAD\x1b[5Gx", "\xE4\xB8\xAD  x", 1, 6, false, 2},
    {"EmojiIsOneWideCharacter", 10, 2, 0, "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!", 1, 4, false, 2},
    {"NonBmpNarrowCharacter", 10, 2, 0, "a\xF0\x9D\x90\x80" "b", "a\xF0\x9D\x90\x80" "b", 1, 4, false, 3},
    {"CombiningMarkJoinsTheCellBefore", 10, 2, 0, "cafe\xCC\x81 x", "cafe\xCC\x81 x", 1, 7, false, 6},
    {"EraseAfterCombiningKeepsTheLetters", 20, 2, 0, "cafe\xCC\x81 here\x1b[9G\x1b[K", "cafe\xCC\x81 her", 1, 9, false, 10},
    {"CombiningAfterFullRowJoinsLastCell", 3, 2, 0, "abc\xCC\x81", "abc\xCC\x81", 1, 3, true, 4},
    {"CombiningOnWideJoinsItsLeftHalf", 10, 2, 0, "\xE4\xB8\xAD\xCC\x81", "\xE4\xB8\xAD\xCC\x81", 1, 3, false, 2},
    {"VariationSelectorJoins", 10, 2, 0, "\xE2\x9D\xA4\xEF\xB8\x8Fx", "\xE2\x9D\xA4\xEF\xB8\x8Fx", 1, 3, false, 3},
    {"MarksBeyondTwoAreDropped", 10, 2, 0, "e\xCC\x81\xCC\x82\xCC\x83", "e\xCC\x81\xCC\x82", 1, 2, false, 3},
    {"OverwriteRightHalfClearsBoth", 10, 2, 0, "\xE4\xB8\xAD\xE6\x96\x87\x1b[2Gx", " x\xE6\x96\x87", 1, 3, false, 3},
    {"OverwriteLeftHalfClearsBoth", 10, 2, 0, "\xE4\xB8\xAD\xE6\x96\x87\x1b[3Gx", "\xE4\xB8\xADx", 1, 4, false, 3},
    {"WideOverTwoHalvesClearsBothNeighbours", 10, 2, 0, "\xE4\xB8\xAD\xE6\x96\x87\x1b[2G\xE5\xAD\x97", " \xE5\xAD\x97", 1, 4, false, 3},
    {"RelativeMoveBackOverWide", 10, 2, 0, "\xE4\xB8\xAD\xE6\x96\x87\x1b[2D!", "\xE4\xB8\xAD!", 1, 4, false, 3},
    {"TwoBackspacesCrossAWideCharacter", 10, 2, 0, "\xE4\xB8\xAD\b\bx", "x", 1, 2, false, 2},
    {"EraseLineFromRightHalfClearsBoth", 10, 2, 0, "\xE4\xB8\xAD\xE6\x96\x87\x1b[2G\x1b[K", "", 1, 2, false, 3},
    {"EraseLineToLeftHalfClearsBoth", 10, 2, 0, "\xE4\xB8\xAD\xE6\x96\x87z\x1b[3G\x1b[1K", "    z", 1, 3, false, 4},
    {"EraseDisplayFromRightHalfClearsBoth", 10, 2, 0, "a\xE4\xB8\xAD\x1b[3G\x1b[J", "a", 1, 3, false, 3},
    {"EraseCharactersOnRightHalfClearsBoth", 10, 2, 0, "a\xE4\xB8\xAD" "b\x1b[3G\x1b[X", "a  b", 1, 3, false, 4},
    {"InsertInsideWideClearsIt", 10, 2, 0, "a\xE4\xB8\xAD" "b\x1b[3G\x1b[@", "a   b", 1, 3, false, 4},
    {"InsertPushingWideOffTheEdgeClearsIt", 4, 2, 0, "ab\xE4\xB8\xAD\x1b[1G\x1b[@", " ab", 1, 1, false, 4},
    {"DeleteLeftHalfClearsTheRightHalf", 10, 2, 0, "a\xE4\xB8\xAD" "b\x1b[2G\x1b[P", "a b", 1, 2, false, 4},
};

// Test names come from each case's name, so the names must be unique and valid identifiers, or
// gtest rejects the instantiation.
INSTANTIATE_TEST_SUITE_P(Golden, ScreenTable, testing::ValuesIn(kScreenCases),
                         [](const testing::TestParamInfo<ScreenCase>& info) { return std::string(info.param.name); });

// Each line that scrolls off the top of a full-screen normal region gets the next sequence number,
// and once capacity is reached the oldest line is dropped while the numbers keep counting.
TEST(TerminalScreen, ScrollbackNumbersAndCapacity) {
  // Capacity 3, five lines scrolled off: start 2, next 5, stored lines 2..4.
  TTerminalScreen screen(10, 2, 3);
  TTerminalVTParser parser(&screen);
  parser.Feed("L0\r\nL1\r\nL2\r\nL3\r\nL4\r\nL5\r\nL6");
  // Start is next minus count, here 5 - 3.
  EXPECT_EQ(screen.ScrollbackStartSeq(), 2u);
  EXPECT_EQ(screen.ScrollbackNextSeq(), 5u);
  EXPECT_EQ(screen.ScrollbackCount(), 3u);
  // Asking from a number older than the start sets Missed and begins at the oldest line still
  // stored.
  auto all = screen.GetScrollbackFrom(0);
  EXPECT_TRUE(all.Missed);
  EXPECT_EQ(all.First, 2u);
  EXPECT_EQ(all.Lines, (std::vector<std::string>{"L2", "L3", "L4"}));
  // A start inside the stored range returns from that line on without Missed.
  auto tail = screen.GetScrollbackFrom(4);
  EXPECT_FALSE(tail.Missed);
  EXPECT_EQ(tail.Lines, (std::vector<std::string>{"L4"}));
  // A start past the end is clamped to Next and returns no lines.
  auto beyond = screen.GetScrollbackFrom(9);
  EXPECT_EQ(beyond.First, 5u);
  EXPECT_TRUE(beyond.Lines.empty());
  EXPECT_EQ(beyond.Next, 5u);
}

// Each input on a 5x3 screen with capacity 100 pushes at least one line off the top, so next is 1
// where a line was kept and 0 where it was lost.
TEST(TerminalScreen, ScrollbackOnlyFromFullScreenNormalRegion) {
  struct Case {
    const char* input;
    uint64_t next;
  } cases[] = {
      {"a\r\nb\r\nc\r\nd", 1},                    // normal screen, full region: one line kept
      {"\x1b[?1049ha\r\nb\r\nc\r\nd", 0},         // alternate screen: lost
      {"\x1b[1;2r\x1b[2;1Ha\r\nb\r\nc", 0},       // smaller region: lost
      {"a\r\nb\r\nc\x1b[3S", 0},                  // CSI S never feeds the scrollback
  };
  // A fresh screen per case keeps the numbers independent.
  for (const auto& c : cases) {
    TTerminalScreen screen(5, 3, 100);
    TTerminalVTParser parser(&screen);
    parser.Feed(c.input);
    EXPECT_EQ(screen.ScrollbackNextSeq(), c.next) << c.input;
  }
  // With capacity 0 no line is stored and the numbering stays at 0 even though lines scroll off.
  TTerminalScreen none(5, 2, 0);
  TTerminalVTParser parser(&none);
  parser.Feed("1\r\n2\r\n3\r\n4");
  EXPECT_EQ(none.ScrollbackNextSeq(), 0u);
  EXPECT_EQ(none.ScrollbackStartSeq(), 0u);
}

// Both erase-scrollback and a full reset empty the stored lines but move start up to next, so a
// reader holding number 2 continues without a gap.
TEST(TerminalScreen, EraseScrollbackAndResetKeepNumbersIncreasing) {
  for (const char* clear : {"\x1b[3J", "\x1b" "c"}) {
    TTerminalScreen screen(5, 2, 100);
    TTerminalVTParser parser(&screen);
    // On a 5x2 screen three line feeds push "a" and "b" off, so next is 2.
    parser.Feed("a\r\nb\r\nc\r\nd");
    ASSERT_EQ(screen.ScrollbackNextSeq(), 2u);
    parser.Feed(clear);
    EXPECT_EQ(screen.ScrollbackStartSeq(), 2u) << clear;
    EXPECT_EQ(screen.ScrollbackNextSeq(), 2u) << clear;
    EXPECT_EQ(screen.ScrollbackCount(), 0u);
    // New lines continue from number 2, so reading from the old position reports no Missed.
    parser.Feed("\r\nx\r\ny\r\nz");
    auto slice = screen.GetScrollbackFrom(2);
    EXPECT_FALSE(slice.Missed);
    EXPECT_EQ(slice.First, 2u);
    // Next is always start plus count, here checked after new lines arrive.
    EXPECT_EQ(slice.Next, screen.ScrollbackStartSeq() + screen.ScrollbackCount());
    EXPECT_FALSE(slice.Lines.empty());
  }
  // On the alternate screen erase-scrollback keeps the lines but still moves the version.
  TTerminalScreen screen(5, 2, 100);
  TTerminalVTParser parser(&screen);
  parser.Feed("a\r\nb\r\nc\x1b[?1049h");
  // Before the switch to the alternate screen, "a" had already scrolled off the normal screen into
  // the scrollback.
  uint64_t version = screen.Version();
  parser.Feed("\x1b[3J");
  EXPECT_EQ(screen.ScrollbackCount(), 1u);
  EXPECT_EQ(screen.Version(), version + 1);
}

// Entering mode 1049 shows a blank, homed alternate screen; leaving it restores the normal text
// and the cursor saved at 2;4.
TEST(TerminalScreen, AlternateScreenKeepsNormalContentAndCursor) {
  TTerminalScreen screen(10, 4, 10);
  TTerminalVTParser parser(&screen);
  parser.Feed("normal\x1b[2;4H");
  parser.Feed("\x1b[?1049h");
  EXPECT_TRUE(screen.AlternateActive());
  EXPECT_EQ(screen.RenderCurrentScreen(), "");
  EXPECT_EQ(screen.CursorRow(), 1);
  // Text written on the alternate screen never reaches the normal screen, as the render after
  // leaving shows.
  parser.Feed("\x1b[3;3Halt");
  EXPECT_EQ(screen.RenderCurrentScreen(), "\n\n  alt");
  parser.Feed("\x1b[?1049l");
  EXPECT_FALSE(screen.AlternateActive());
  EXPECT_EQ(screen.RenderCurrentScreen(), "normal");
  EXPECT_EQ(screen.CursorRow(), 2);
  EXPECT_EQ(screen.CursorColumn(), 4);
  // Mode 47 entered again clears; a direct switch without clearing shows the old alternate content.
  screen.SetAlternateScreen(true, false);
  EXPECT_EQ(screen.RenderCurrentScreen(), "\n\n  alt");
  uint64_t v = screen.Version();
  screen.SetAlternateScreen(true, false);  // same state, no clear: nothing at all
  EXPECT_EQ(screen.Version(), v);
  parser.Feed("\x1b[?47h");  // same state with clear: clears and homes
  EXPECT_EQ(screen.RenderCurrentScreen(), "");
  EXPECT_EQ(screen.Version(), v + 1);
  // Both modes are reset in one sequence, which returns to the normal screen.
  parser.Feed("\x1b[?1;47l");
  EXPECT_FALSE(screen.AlternateActive());
}

// Several private modes separated by ";" are each applied: 1 sets application cursor keys and 1049
// switches to the alternate screen.
TEST(TerminalScreen, PrivateModesCombineInOneSequence) {
  TTerminalScreen screen(10, 4, 10);
  TTerminalVTParser parser(&screen);
  parser.Feed("\x1b[?1;1049h");
  EXPECT_TRUE(screen.ApplicationCursorKeys());
  EXPECT_TRUE(screen.AlternateActive());
  parser.Feed("\x1b[1l\x1b[>1l");  // without "?" h/l do nothing
  EXPECT_TRUE(screen.ApplicationCursorKeys());
  parser.Feed("\x1b[?1l");
  EXPECT_FALSE(screen.ApplicationCursorKeys());
  // ESC c resets the screen, which also leaves the alternate screen.
  parser.Feed("\x1b" "c");
  EXPECT_FALSE(screen.AlternateActive());
}

// An 80x24 screen holds 60 x's on row 1 and "end" on row 20, and the region 5;10 both restricts
// scrolling and homes the cursor.
TEST(TerminalScreen, ResizeCopiesTopLeftAndClamps) {
  TTerminalScreen screen(80, 24, 10);
  TTerminalVTParser parser(&screen);
  parser.Feed("\x1b[1;1H" + Repeat('x', 60) + "\x1b[20;70Hend\x1b[5;10r");
  uint64_t v = screen.Version();
  // Resizing to the current size changes nothing, not even the version.
  screen.Resize(80, 24);
  EXPECT_EQ(screen.Version(), v);
  // Shrinking to 40x10 keeps the top-left 40 columns of the first 10 rows, so "end" on row 20 is
  // lost, the region returns to the full 1..10, and no row goes to the scrollback.
  screen.Resize(40, 10);
  EXPECT_EQ(screen.Version(), v + 1);
  EXPECT_EQ(screen.RenderCurrentScreen(), Repeat('x', 40));
  EXPECT_EQ(screen.CursorRow(), 1);  // the region set homed the cursor
  EXPECT_EQ(screen.ScrollTop(), 1);
  EXPECT_EQ(screen.ScrollBottom(), 10);
  EXPECT_EQ(screen.ScrollbackNextSeq(), 0u);
  parser.Feed("\x1b[10;40H");
  // The cursor at 10;40 is clamped into the new 20x5 screen as 5;20.
  screen.Resize(20, 5);
  EXPECT_EQ(screen.CursorRow(), 5);
  EXPECT_EQ(screen.CursorColumn(), 20);
  // A zero size is raised to 1x1 instead of failing.
  screen.Resize(0, 0);
  EXPECT_EQ(screen.Columns(), 1);
  EXPECT_EQ(screen.Rows(), 1);
}

TEST(TerminalScreen, SizeIsCapped) {
  // The constructor checks the size and throws at 32767x32767, while the static CheckSize accepts
  // 2000x2000.
  EXPECT_THROW(TTerminalScreen(32767, 32767, 0), ETerminalError);
  EXPECT_NO_THROW(TTerminalScreen::CheckSize(2000, 2000));
  TTerminalScreen screen(80, 24, 0);
  try {
    // The oversized resize throws before anything changes, so the screen stays 80x24.
    screen.Resize(32767, 200);
    FAIL() << "resize should fail";
  } catch (const ETerminalError& e) {
    EXPECT_NE(std::string(e.what()).find("exceeds the limit"), std::string::npos);
  }
  EXPECT_EQ(screen.Columns(), 80);
  EXPECT_EQ(screen.Rows(), 24);
}

TEST(TerminalScreen, LineToUtf8SkipsContinuationsAndKeepsMarks) {
  // Builds one cell with its character and its first mark slot; a mark of 0 leaves the cell as
  // plain as the trailing blanks.
  auto cell = [](char32_t ch, char32_t mark = 0) {
    TTerminalCell c;
    c.Ch = ch;
    c.Marks[0] = mark;
    return c;
  };
  // The continuation value stands in the right half of a wide character and renders as nothing.
  TTerminalCell continuation = cell(TTerminalCell::kContinuation);
  // a, a wide character with its right half, e with an acute accent, a stored surrogate (never a
  // character, so it renders as nothing), then blanks: a space carrying a mark is not blank.
  TTerminalCellLine line = {cell(U'a'),    cell(0x4E2D), continuation, cell(U'e', 0x301),
                            cell(0xD83D), cell(U' ', 0x301), cell(U' '), cell(U' ')};
  // The expected text holds "a", the wide character once, "e" with its accent, nothing for the
  // surrogate, and the space with its mark; the two plain spaces at the end are dropped.
  EXPECT_EQ(TTerminalScreen::LineToUtf8(line), "a\xE4\xB8\xAD" "e\xCC\x81" " \xCC\x81");
  // A line of only plain blanks renders as the empty string.
  EXPECT_EQ(TTerminalScreen::LineToUtf8({cell(U' '), cell(U' ')}), "");
  // Code points are encoded as UTF-8 of one, two and four bytes, and the trailing continuation
  // adds nothing.
  EXPECT_EQ(TTerminalScreen::LineToUtf8({cell(0x7F), cell(0xE9), cell(0x1F600), continuation}),
            "\x7F\xC3\xA9\xF0\x9F\x98\x80");
}

// On 4 columns row 1 holds a, b and a wide character in columns 3-4, and row 2 holds two wide
// characters. Cutting to 3 columns splits a wide character on each row, and each split one is
// dropped whole, not left as half a cell.
TEST(TerminalScreen, ResizeDropsAWideCharacterCutByTheNewEdge) {
  TTerminalScreen screen(4, 2, 0);
  TTerminalVTParser parser(&screen);
  parser.Feed("ab\xE4\xB8\xAD\r\n\xE4\xB8\xAD\xE6\x96\x87");  // ab中 / 中文
  screen.Resize(3, 2);
  EXPECT_EQ(screen.RenderCurrentScreen(), "ab\n\xE4\xB8\xAD");
  // Growing again brings nothing back, and the cells are plain blanks.
  screen.Resize(4, 2);
  EXPECT_EQ(screen.RenderCurrentScreen(), "ab\n\xE4\xB8\xAD");
  // Indices are 0-based: [0][2] is row 1, column 3, where the dropped character's left half stood.
  EXPECT_EQ(screen.ActiveGrid()[0][2], TTerminalCell{});
  EXPECT_EQ(screen.ActiveGrid()[1][3], TTerminalCell{});
}

}  // namespace
}  // namespace helvane
