// Transcript: exact log-file blocks and console bytes, prefixed and raw, through a recording sink.
#include <gtest/gtest.h>

#include "helvane/terminal/TerminalTranscript.h"
#include "helvane/terminal/tests/terminal_fakes.h"

namespace helvane {
namespace {

// All four switches follow the one flag, so a test turns them all on or all off. Session "s1" and
// the request ID appear in every expected line.
TTerminalTranscript Make(TFakeSink* sink, const std::string& mode, bool all = true) {
  return TTerminalTranscript(sink, "s1", "REQ-00000007", all, all, all, all, mode);
}

TEST(TerminalTranscript, PrefixedMirrorAddsPrefixOnlyAtLineStarts) {
  TFakeSink sink;
  auto t = Make(&sink, "prefixed");
  t.OutputChunk("ab");
  // The prefix goes only where a line starts. "c" continues the open line, and "d" after "\n" gets
  // a new prefix.
  t.OutputChunk("c\nd");
  EXPECT_EQ(sink.Console, "[s1 terminal OUT] abc\n[s1 terminal OUT] d");
  // Typing while an output line is open: the line ends first, the input gets its own line.
  t.InputChunk("ls -l\r", false);
  // The input's trailing "\r" is mirrored as a line end, and the open output line was closed with
  // "\n" before the IN prefix.
  EXPECT_EQ(sink.Console,
            "[s1 terminal OUT] abc\n[s1 terminal OUT] d\n[s1 terminal IN] ls -l\n");
  // "\r\n" reaches the console as a single "\n".
  t.OutputChunk("total 0\r\n");
  t.InputKey("Ctrl+O", 1);
  EXPECT_EQ(sink.Console.substr(sink.Console.find("total")),
            "total 0\n[s1 terminal KEY] <key: Ctrl+O; 1 bytes>\n");
  // The log file keeps one entry per call with the chunk bytes unchanged, "\r" included. Keys are
  // logged by name and byte count.
  EXPECT_EQ(sink.File, (std::vector<std::string>{
                           "REQ-00000007 terminal s1 OUT: ab",
                           "REQ-00000007 terminal s1 OUT: c\nd",
                           "REQ-00000007 terminal s1 IN: ls -l\r",
                           "REQ-00000007 terminal s1 OUT: total 0\r\n",
                           "REQ-00000007 terminal s1 KEY: Ctrl+O (1 bytes)",
                       }));
}

// Each mirrored chunk reaches the console in one write, line end of the other direction included,
// so lines of sessions writing at the same time never interleave mid-line.
TEST(TerminalTranscript, OneConsoleWritePerChunk) {
  TFakeSink sink;
  auto t = Make(&sink, "prefixed");
  t.OutputChunk("one\r\ntwo\rthree");
  t.InputKey("Tab", 1);
  t.OutputChunk("\n");
  // Both "\r\n" and a lone "\r" end a line. The key's write starts with "\n" to close the open
  // output line, and its own line is still open when the "\n" output chunk arrives.
  EXPECT_EQ(sink.ConsoleWrites,
            (std::vector<std::string>{"[s1 terminal OUT] one\n[s1 terminal OUT] two\n[s1 terminal OUT] three",
                                      "\n[s1 terminal KEY] <key: Tab; 1 bytes>", "\n", "[s1 terminal OUT] \n"}));
}

TEST(TerminalTranscript, SensitiveInputShowsOnlyItsLength) {
  // " RAW " shows that the mode is trimmed and matched regardless of case.
  for (const char* mode : {"prefixed", " RAW "}) {
    TFakeSink sink;
    auto t = Make(&sink, mode);
    // 12 bytes is the 11 characters plus the "\r". Neither the file nor the console sees any of
    // the content, in either mode.
    t.InputChunk("hunter2pass\r", true);
    ASSERT_EQ(sink.File.size(), 1u);
    EXPECT_EQ(sink.File[0], "REQ-00000007 terminal s1 IN: <sensitive input: 12 bytes>");
    EXPECT_EQ(sink.Console.find("hunter2"), std::string::npos);
    EXPECT_NE(sink.Console.find("<sensitive input: 12 bytes>\n"), std::string::npos) << mode;
  }
}

TEST(TerminalTranscript, RawModePassesBytesUnchanged) {
  TFakeSink sink;
  auto t = Make(&sink, " RAW ");
  EXPECT_EQ(t.ConsoleMode(), "raw");
  t.OutputChunk("\x1b[31mred\x1b[0m\r\n");
  t.InputChunk("echo hi", false);
  t.InputKey("Enter", 1);
  // Raw mode adds no prefixes and does not end lines between directions. Only the key marker is
  // followed by a newline.
  EXPECT_EQ(sink.Console, "\x1b[31mred\x1b[0m\r\necho hi<key: Enter; 1 bytes>\n");
  // An unknown mode name falls back to prefixed.
  EXPECT_EQ(Make(&sink, "fancy").ConsoleMode(), "prefixed");
}

TEST(TerminalTranscript, SwitchesOffOrNoLoggerWriteNothing) {
  TFakeSink sink;
  auto t = Make(&sink, "prefixed", false);
  t.OutputChunk("x");
  t.InputChunk("y", false);
  t.InputKey("Tab", 1);
  EXPECT_TRUE(sink.File.empty());
  EXPECT_EQ(sink.Console, "");
  // With a null sink the calls must simply return. There is nothing to check beyond that.
  TTerminalTranscript none(nullptr, "s1", "REQ-1", true, true, true, true, "prefixed");
  none.OutputChunk("x");
  none.InputChunk("y", true);
}

TEST(TerminalTranscript, LoggerFailurePassesToCaller) {
  TFakeSink sink;
  sink.Fail = true;
  auto t = Make(&sink, "prefixed");
  // A sink failure reaches the caller as std::runtime_error instead of being swallowed.
  EXPECT_THROW(t.OutputChunk("x"), std::runtime_error);
}

}  // namespace
}  // namespace helvane
