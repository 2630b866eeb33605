/*
 * Tests the gateway logger: reading level names, escaping outside text into one log line, which
 * levels reach stdout, the line format, and writing to a file. WriteAll drives one logger through
 * info, debug and error on a captured stdout. The file tests compare the file with what stdout
 * got, so each written message goes to both.
 */
#include "gateway/GatewayLog.h"

#include <gtest/gtest.h>

#include <regex>

#include "gateway/GatewayText.h"
#include "testsupport/tempdir.h"

namespace ostrakel {
namespace {

TEST(GatewayLogTest, ParseAndNameLevels) {
  const std::vector<std::pair<std::string, TGatewayLogLevel>> cases = {
      {"none", gllNone}, {" QUIET ", gllNone}, {"\tnone\n", gllNone}, {"debug", gllDebug},
      {"DeBuG", gllDebug}, {"info", gllInfo}, {"", gllInfo}, {"verbose", gllInfo}};
  // Case and surrounding whitespace are ignored, "quiet" counts as none, and empty or unknown
  // words such as "verbose" fall back to info.
  for (const auto& [text, level] : cases) EXPECT_EQ(ParseGatewayLogLevel(text), level) << text;
  EXPECT_EQ(GatewayLogLevelName(gllNone), "none");
  EXPECT_EQ(GatewayLogLevelName(gllInfo), "info");
  EXPECT_EQ(GatewayLogLevelName(gllDebug), "debug");
}

TEST(GatewayLogTest, OutsideTextIsMadeSafeForOneLogLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text, ümlaut € 😀", "plain text, ümlaut € 😀"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"a\rb\nc\td", "a\\x0db\\x0ac\\x09d"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"\x1f \x20", "\\x1f  "},
      {"back\\slash \\x1b", "back\\slash \\x1b"},  // a backslash stays as it is
      {"\xff\xfe", "\xff\xfe"},                  // not a control byte
  };
  // Each byte below 0x20, and DEL, becomes \x with two lowercase hex digits; bytes from 0x80 up
  // pass unchanged, even when they are not valid UTF-8.
  for (const auto& [text, safe] : cases) EXPECT_EQ(LogSafeText(text), safe) << text;
}

std::string WriteAll(TGatewayLogLevel level, const std::string& file) {
  TGatewayLogger logger(level, file);
  testing::internal::CaptureStdout();
  logger.Info("hello");
  logger.Debug("details");
  logger.Error("bad\nsecond line");
  return testing::internal::GetCapturedStdout();
}

TEST(GatewayLogTest, LevelsDecideWhatIsWrittenInTheLineFormat) {
  EXPECT_EQ(WriteAll(gllNone, ""), "");
  // Date, then time to the millisecond.
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  std::string info = WriteAll(gllInfo, "");
  // At info the debug line is left out, and the logger does not escape its own message text: the
  // error's newline stays a raw line break.
  EXPECT_TRUE(std::regex_match(info, std::regex(stamp + R"( \[info\] hello\n)" + stamp +
                                                R"( \[error\] bad\nsecond line\n)")))
      << info;
  std::string debug = WriteAll(gllDebug, "");
  EXPECT_NE(debug.find(" [debug] details\n"), std::string::npos) << debug;
}

TEST(GatewayLogTest, FileIsCreatedWithItsFoldersAndAppendedTo) {
  ambtest::TempDir dir;
  std::string file = dir.file("a/b/gw.log");
  // The path is trimmed before use, and the missing folders a and b are created.
  std::string out = WriteAll(gllInfo, "  " + file + " ");
  EXPECT_EQ(ambtest::read_file(file), out);
  std::string existing = dir.write("old.log", "kept\n");
  std::string more = WriteAll(gllDebug, existing);
  // An existing file is appended to, not truncated.
  EXPECT_EQ(ambtest::read_file(existing), "kept\n" + more);
  // At none nothing reaches the file either.
  WriteAll(gllNone, existing);
  EXPECT_EQ(ambtest::read_file(existing), "kept\n" + more);
}

TEST(GatewayLogTest, UnopenableFileRaises) {
  ambtest::TempDir dir;
  std::string blocker = dir.write("plain", "x");
  // A plain file stands where a folder must be created, so the constructor throws.
  EXPECT_THROW(TGatewayLogger(gllInfo, blocker + "/sub/gw.log"), std::exception);
}

}  // namespace
}  // namespace ostrakel
