// VT parser: UTF-8 assembly, C0 handling, ESC/CSI/OSC dispatch, chunk splitting, and a bounded
// fuzz run of escape-heavy input checking the screen's invariants.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "helvane/terminal/TerminalCharWidth.h"
#include "helvane/terminal/TerminalScreen.h"
#include "helvane/terminal/TerminalText.h"
#include "helvane/terminal/TerminalVTParser.h"
#include "runtime/Utf8Text.h"

namespace helvane {
namespace {

struct ParseCase {
  const char* name;
  std::string input;
  std::string screen;
  int column;  // cursor column afterwards (row 1 unless the text has several rows)
};

class ParserTable : public testing::TestWithParam<ParseCase> {};

// Column is 1-based: after "é!" on a fresh row, the cursor stands at column 3.
TEST_P(ParserTable, Renders) {
  const ParseCase& c = GetParam();
  TTerminalScreen screen(20, 4, 10);
  TTerminalVTParser parser(&screen);
  parser.Feed(c.input);
  EXPECT_EQ(screen.RenderCurrentScreen(), c.screen);
  EXPECT_EQ(screen.CursorColumn(), c.column);
}

// Each malformed UTF-8 sequence becomes one "?". That includes overlong forms, surrogates, U+FFFE
// and U+FFFF, and anything past U+10FFFF. An interrupted sequence gives "?" and then the
// interrupting byte is handled normally, while other C0 controls leave it pending. In CSI, "<"
// voids the parameters so C moves one cell, but ">" keeps them, so 3C moves three.
const ParseCase kParseCases[] = {
    {"TwoByteCharacter", "\xC3\xA9!", "\xC3\xA9!", 3},
    {"ThreeByteCharacter", "\xE2\x82\xAC", "\xE2\x82\xAC", 2},
    {"LeadThenAsciiGivesQuestionMark", "\xC3" "A", "?A", 3},
    {"LeadThenCarriageReturn", "x\xC3\rB", "B?", 2},
    {"OtherControlKeepsPending", "\xC3\x01\xA9", "\xC3\xA9", 2},
    {"NulAndBelIgnored", std::string("a\0b\x07" "c", 5), "abc", 4},
    {"LoneContinuation", "\x80", "?", 2},
    {"ByteFF", "\xFF", "?", 2},
    {"OverlongTwoByte", "\xC0\xAF", "?", 2},
    {"OverlongThreeByte", "\xE0\x80\xAF", "?", 2},
    {"Surrogate", "\xED\xA0\x80", "?", 2},
    {"NonCharacterFFFF", "\xEF\xBF\xBF", "?", 2},
    {"NonCharacterFFFE", "\xEF\xBF\xBE", "?", 2},
    {"LeadBeyondF4TakesFourBytes", "\xF5\x80\x80\x80" "b", "?b", 3},
    {"OverlongLeadTakesItsContinuation", "\xC1\xBF" "b", "?b", 3},
    {"BeyondMaximum", "\xF4\x90\x80\x80", "?", 2},
    {"FourByteCharacterKeptWhole", "a\xF0\x9F\x98\x80" "b", "a\xF0\x9F\x98\x80" "b", 5},
    {"FourByteCharacterInterruptedByAscii", "\xF0\x9F\x98" "b", "?b", 3},
    {"DelIsStored", "a\x7F", "a\x7F", 3},
    {"SgrChangesNothing", "\x1b[38;5;196mred\x1b[0m", "red", 4},
    {"OscEndedByBel", "\x1b]0;title\x07text", "text", 5},
    {"OscEndedByStringTerminator", "\x1b]0;title\x1b\\text", "text", 5},
    {"OscEscEscStaysInTerminator", "\x1b]0;t\x1b\x1b\\x", "x", 2},
    {"EscEscIgnoresSecond", "\x1b\x1b[A", "[A", 3},
    {"CharsetDesignationDropsOneByte", "\x1b(Bok", "ok", 3},
    {"LineSizeDesignation", "\x1b#8z", "z", 2},
    {"UnknownEscapeIgnored", "\x1b=\x1b>x", "x", 2},
    {"EscAbandonsCsi", "\x1b[12\x1b[Cx", " x", 3},
    {"ControlInsideCsiMakesFieldZero", "\x1b[2\nCx", " x", 3},
    {"ColonSubParameterIsZero", "\x1b[38:2Cx", " x", 3},
    {"LessThanIsNotAPrefix", "\x1b[<3Cx", " x", 3},
    {"GreaterPrefixStillActs", "\x1b[>3Cx", "   x", 5},
    {"QueriesProduceNothing", "\x1b[6n\x1b[>c\x1b[c\x1b[22;0;0t", "", 1},
    {"DcsPayloadPrinted", "\x1bPzz\x1b\\", "zz", 3},
    {"ModesEnterOnlyWithQuestionMark", "ab\x1b[1049h\x1b[>1049h\x1b[=47h\x1b[1047hx", "abx", 4},
    {"CsiUWithPrefixRestores", "ab\x1b[s\x1b[5G\x1b[>1u", "ab", 3},
};

// Each case's name becomes the test's name, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(Golden, ParserTable, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(TerminalVTParser, SplitCharacterAcrossChunks) {
  TTerminalScreen screen(10, 2, 0);
  TTerminalVTParser parser(&screen);
  // The lead byte stays pending inside the parser between Feed calls and is completed by the next
  // chunk.
  parser.Feed("\xC3");
  parser.Feed("\xA9");
  EXPECT_EQ(screen.RenderCurrentScreen(), "\xC3\xA9");
}

TEST(TerminalVTParser, LongCsiKeepsFirst512BytesAndDispatches) {
  TTerminalScreen screen(20, 4, 0);
  TTerminalVTParser parser(&screen);
  // 3 then 599 semicolons: only the first 512 bytes are kept, the final still dispatches.
  parser.Feed("\x1b[3" + std::string(599, ';') + "Cx");
  // The first parameter 3 survives the truncation, so the cursor moves three cells and x lands in
  // column 4. The parser ends back in the ground state.
  EXPECT_EQ(screen.RenderCurrentScreen(), "   x");
  EXPECT_EQ(parser.State(), TVTParserState::vpsGround);
}

TEST(TerminalVTParser, SplittingAtEveryPositionGivesTheSameScreen) {
  // Mixes multi-byte and combining characters, SGR, OSC, cursor addressing, the alternate screen,
  // erase, charset designation, a scroll region, reverse index and line insertion. Every parser
  // state and screen path is therefore cut somewhere.
  const std::string input =
      "plain \xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80" "e\xCC\x81 text\r\n\x1b[31mcolour\x1b[0m\x1b]0;title\x07\x1b[2;5Hmid\x1b[?1049h"
      "alt\x1b[3;3Hx\x1b[?1049l\x1b[K\x1b(B\x1b[4;1Hrow4\r\nscroll\r\nmore\x1b[1;2r\x1b[2;1H\x1bM\x1b[2L";
  TTerminalScreen whole(12, 4, 10);
  TTerminalVTParser wholeParser(&whole);
  wholeParser.Feed(input);
  // cut runs from 0 to size inclusive, so an empty first or last chunk is covered too. Render,
  // cursor, version and scrollback sequence must all match the unsplit feed.
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    TTerminalScreen split(12, 4, 10);
    TTerminalVTParser parser(&split);
    parser.Feed(input.substr(0, cut));
    parser.Feed(input.substr(cut));
    ASSERT_EQ(split.RenderCurrentScreen(), whole.RenderCurrentScreen()) << "cut at " << cut;
    ASSERT_EQ(split.CursorRow(), whole.CursorRow()) << cut;
    ASSERT_EQ(split.CursorColumn(), whole.CursorColumn()) << cut;
    ASSERT_EQ(split.Version(), whole.Version()) << cut;
    ASSERT_EQ(split.ScrollbackNextSeq(), whole.ScrollbackNextSeq()) << cut;
  }
  // Byte by byte, too.
  TTerminalScreen bytes(12, 4, 10);
  TTerminalVTParser byteParser(&bytes);
  // Single-byte chunks put a chunk boundary after every byte.
  for (char c : input) byteParser.Feed(std::string(1, c));
  EXPECT_EQ(bytes.RenderCurrentScreen(), whole.RenderCurrentScreen());
}

// Every continuation cell has the wide character it belongs to on its left, and every wide
// character has its continuation on its right (a one-column screen holds one alone).
void ExpectWholeWideCharacters(const TTerminalGrid& grid) {
  for (const auto& line : grid) {
    const size_t n = line.size();
    for (size_t i = 0; i < n; ++i) {
      // A cell is wide when it is not a continuation itself and its character has width 2.
      const bool wide = !line[i].IsContinuation() && TerminalCharWidth(line[i].Ch) == 2;
      if (line[i].IsContinuation()) {
        ASSERT_TRUE(i > 0 && !line[i - 1].IsContinuation() && TerminalCharWidth(line[i - 1].Ch) == 2) << i;
      } else if (wide && n > 1) {
        // Only on screens wider than one column. A one-column line holds a wide character without
        // its continuation.
        ASSERT_TRUE(i + 1 < n && line[i + 1].IsContinuation()) << i;
      }
    }
  }
}

TEST(TerminalVTParser, FuzzKeepsInvariants) {
  // A fixed seed makes every run feed the same input, so a failure can be reproduced.
  std::mt19937 rng(20261212);
  // ESC, "[" and ";" appear three times each to make escape sequences more likely. The final bytes
  // cover the common CSI finals and malformed UTF-8.
  const std::string alphabet = "\x1b\x1b\x1b[[[;;;0123456789?>!=<ABCDEFGHJKLMPSTXdfhlrsu`@cm78DEM]\x07\\\r\n\t\b ab\xC3\xA9\xF0\x9F\x98\x80\xFF";
  // Whole characters: wide (CJK, emoji), combining, a joiner, a variation selector.
  const std::string characters[] = {"\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xCC\x81", "\xE2\x80\x8D", "\xEF\xB8\x8F",
                                    "\xC3\xA9"};
  // 1500 screens, each fed 20 chunks of up to 63 items.
  for (int round = 0; round < 1500; ++round) {
    // Sizes range from 1x1 to 30x12. The one-column and one-row screens stress wrapping and
    // scrolling.
    int columns = 1 + static_cast<int>(rng() % 30);
    int rows = 1 + static_cast<int>(rng() % 12);
    TTerminalScreen screen(columns, rows, rng() % 5);
    TTerminalVTParser parser(&screen);
    for (int chunk = 0; chunk < 20; ++chunk) {
      std::string data;
      int length = static_cast<int>(rng() % 64);
      for (int i = 0; i < length; ++i) {
        if (rng() % 8 == 0) {
          // One item in eight is a number, a third of them 2147483647 (the largest 32-bit signed
          // value), to push parameter parsing to overflow.
          data += std::to_string(rng() % 3 == 0 ? 2147483647u : rng() % 100);
        } else if (rng() % 4 == 0) {
          data += characters[rng() % std::size(characters)];
        } else {
          data.push_back(alphabet[rng() % alphabet.size()]);
        }
      }
      parser.Feed(data);
      // About one chunk in ten is followed by a resize, so the invariants must also hold across
      // size changes.
      if (rng() % 10 == 0) screen.Resize(1 + rng() % 30, 1 + rng() % 12);
      ASSERT_GE(screen.CursorRow(), 1);
      ASSERT_LE(screen.CursorRow(), screen.Rows());
      ASSERT_GE(screen.CursorColumn(), 1);
      ASSERT_LE(screen.CursorColumn(), screen.Columns());
      ASSERT_LE(screen.ScrollTop(), screen.ScrollBottom());
      // The scrollback size must always equal the span between its start and next sequence
      // numbers.
      ASSERT_EQ(screen.ScrollbackCount(), screen.ScrollbackNextSeq() - screen.ScrollbackStartSeq());
      std::string rendered = screen.RenderCurrentScreen();
      // RepairUtf8 leaves valid UTF-8 unchanged, so equality means the rendered screen never holds
      // a broken sequence.
      ASSERT_EQ(RepairUtf8(rendered), rendered);
      ExpectWholeWideCharacters(screen.ActiveGrid());
      // The ASSERTs in ExpectWholeWideCharacters return only from that helper, so this check stops
      // the test at the first broken grid.
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace helvane
