/*
 * Checks TServerLogger against real files in a temporary folder, capturing standard output and
 * standard error to see what goes to the console, what goes to the file and what is reported.
 * Write stamps a line and sends it to both the console and the file. WriteConsoleRaw and
 * WriteFileBlock each reach only one of the two. The file rotates to a single ".bak" backup once
 * its size limit would be passed. Failures to rotate or to open the file go to standard error once
 * each, and never stop the line or throw.
 */
#include "helvane/ServerLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "testsupport/tempdir.h"

namespace {

// A stamp is 23 characters, and with the blank after it every file line carries 24 bytes before
// its text; the sizes below rest on this.
const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

TEST(ServerLog, WritesStampedLinesToConsoleAndFile) {
  ambtest::TempDir dir;
  const std::string file = dir.file("sub/dir/helvane.log");  // folders created on the first append
  TServerLogger logger(file, 0);
  testing::internal::CaptureStdout();
  logger.Write("hello world");
  logger.WriteConsoleRaw("raw\x01");
  logger.WriteConsoleRaw("");
  const std::string console = testing::internal::GetCapturedStdout();
  // The raw text gets no stamp and no line end, and the empty raw write adds nothing to the
  // console.
  EXPECT_TRUE(std::regex_match(console, std::regex(kStamp + " hello world\nraw\x01"))) << console;
  const std::string content = ambtest::read_file(file);
  EXPECT_TRUE(std::regex_match(content, std::regex(kStamp + " hello world\n"))) << content;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // A new log file is readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ServerLog, WriteFileBlockNormalisesLineEnds) {
  ambtest::TempDir dir;
  const std::string file = dir.file("h.log");
  TServerLogger logger(file, 0);
  testing::internal::CaptureStdout();
  // A CR LF pair, a lone CR and an LF each end a line, so these four bytes give an empty line and
  // then a line holding the NUL, which is written as a backslash and a 0.
  logger.WriteFileBlock("P: ", std::string("\r\n\0\r", 4));
  logger.WriteFileBlock("Q ", "a\r\nb\rc\n\nd\n");
  // Empty text writes no line at all.
  logger.WriteFileBlock("R ", "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // file only
  // The final LF of the Q block ends "d" without adding an empty line after it, while the LF LF
  // inside it gives an empty line.
  const std::string expected = kStamp + " P: \n" + kStamp + R"( P: \\0)" + "\n" + kStamp + " Q a\n" + kStamp +
                               " Q b\n" + kStamp + " Q c\n" + kStamp + " Q \n" + kStamp + " Q d\n";
  const std::string content = ambtest::read_file(file);
  EXPECT_TRUE(std::regex_match(content, std::regex(expected))) << content;
}

TEST(ServerLog, RotatesToASingleBackup) {
  ambtest::TempDir dir;
  const std::string file = dir.file("h.log");
  const std::string backup = file + ".bak";
  TServerLogger logger(file, 1000);
  const std::string line900(899, 'a');  // with the LF: 900 bytes
  logger.WriteFileBlock("", line900);
  dir.write("h.log.bak", "old backup");
  // The file holds 924 bytes; 924 + 150 would pass 1000, so the log becomes the backup, replacing
  // "old backup", and the new line starts a fresh file.
  logger.WriteFileBlock("", std::string(149 - 24, 'b'));  // 24 bytes of stamp and blank + 125 + LF = 150
  EXPECT_EQ(std::filesystem::file_size(backup), 900u + 24u);
  EXPECT_EQ(std::filesystem::file_size(file), 150u);

  // An entry larger than the maximum still goes whole into an empty file; the next one rotates.
  std::filesystem::remove(file);
  logger.WriteFileBlock("", std::string(5000, 'c'));
  // 24 + 5000 + LF is 5025 bytes.
  EXPECT_EQ(std::filesystem::file_size(file), 5000u + 25u);
  logger.WriteFileBlock("", "d");
  EXPECT_EQ(std::filesystem::file_size(backup), 5025u);
  // 5025 + 26 passes 1000, so the oversized file moves to the backup.
  EXPECT_EQ(std::filesystem::file_size(file), 26u);
}

TEST(ServerLog, ARotationThatFailsIsReportedAndTheLineStillWritten) {
  ambtest::TempDir dir;
  const std::string file = dir.file("h.log");
  // A backup that cannot be deleted: a folder with content.
  dir.write("h.log.bak/keep", "x");
  TServerLogger logger(file, 100);
  logger.WriteFileBlock("", std::string(80, 'a'));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // 105 + 105 passes 100, so rotation is tried and fails; the line is still appended to the
  // current file.
  logger.WriteFileBlock("", std::string(80, 'b'));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(std::regex_match(err, std::regex(kStamp + " log rotation warning: cannot replace backup " + file + "\\.bak\n")))
      << err;
  // Both lines went into the old file.
  EXPECT_EQ(std::filesystem::file_size(file), 2u * (80 + 25));
}

TEST(ServerLog, RotationAndFileFailuresThatRepeatAreReportedOnce) {
  ambtest::TempDir dir;
  dir.write("full.log.bak/keep", "x");  // a backup that cannot be replaced
  dir.write("plain", "x");
  TServerLogger stuck(dir.file("full.log"), 100);
  // The parent path is a regular file, so the size check fails ("cannot inspect") and so does the
  // open.
  TServerLogger broken(dir.file("plain") + "/h.log", 100);  // under a file: cannot even be inspected
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) {
    stuck.WriteFileBlock("", std::string(80, 'a'));
    broken.WriteFileBlock("", std::string(80, 'a'));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  auto count = [&err](const std::string& what) {
    size_t n = 0;
    for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("log rotation warning: cannot replace backup"), 1u) << err;
  EXPECT_EQ(count("log rotation warning: cannot inspect"), 1u) << err;
  EXPECT_EQ(count("log file error: cannot open"), 1u) << err;
  // All 50 lines of 105 bytes stay in the file whose rotation keeps failing.
  EXPECT_EQ(std::filesystem::file_size(dir.file("full.log")), 50u * (80 + 25));
}

TEST(ServerLog, NoMaximumNeverRotatesAndNoFileTouchesNothing) {
  ambtest::TempDir dir;
  // A negative maximum is read as 0, meaning no limit: 20 lines of 124 bytes never rotate.
  TServerLogger unbounded(dir.file("h.log"), -5);
  EXPECT_EQ(unbounded.MaximumFileBytes(), 0);
  for (int i = 0; i < 20; ++i) unbounded.WriteFileBlock("", std::string(100, 'x'));
  EXPECT_FALSE(std::filesystem::exists(dir.file("h.log.bak")));

  // An empty path means console only; WriteFileBlock then writes nowhere.
  TServerLogger none("", 10);
  testing::internal::CaptureStdout();
  none.Write("only console");
  none.WriteFileBlock("p", "text");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("only console"), std::string::npos);
}

TEST(ServerLog, FileFailureIsReportedOnceAndNeverRaised) {
  ambtest::TempDir dir;
  // A folder where the file should be: opening it for writing fails.
  std::filesystem::create_directory(dir.file("h.log"));
  TServerLogger logger(dir.file("h.log"), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(logger.Write("one"));
  EXPECT_NO_THROW(logger.Write("two"));
  EXPECT_NO_THROW(logger.WriteFileBlock("p", "three"));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  // Console output carries on while the file cannot be opened.
  EXPECT_NE(out.find("one"), std::string::npos);
  EXPECT_NE(out.find("two"), std::string::npos);
  EXPECT_NE(err.find("log file error: cannot open " + dir.file("h.log")), std::string::npos) << err;
  // Rate-limited: one report for the three failures.
  EXPECT_EQ(err.find("log file error", err.find("log file error") + 1), std::string::npos) << err;
}

}  // namespace
