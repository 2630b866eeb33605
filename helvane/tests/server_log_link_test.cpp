// The tool server's log file is never opened through a symbolic link: another process of the
// user (an agent's command, say) that puts a link in the log's place gets no line into the file it
// names, at the start or at any later write.
#include <gtest/gtest.h>

#include <filesystem>

#include "helvane/ServerLog.h"
#include "testsupport/tempdir.h"

namespace {

TEST(ServerLogLink, ALinkInTheLogsPlaceIsNotFollowed) {
  ambtest::TempDir dir;
  const std::string victim = dir.write("elsewhere/notes.txt", "the user's own file\n");
  const std::string file = dir.file("logs/helvane.log");
  struct Case {
    const char* what;
    bool writtenBefore;  // the log existed as a file before the link replaced it
  };
  for (const Case& c : {Case{"a link before the first line", false}, Case{"a link put in place later", true}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.file("logs"));
    TServerLogger logger(file, 0);
    if (c.writtenBefore) {
      logger.WriteFileBlock("", "a line in the real log");
      std::filesystem::remove(file);
    }
    std::filesystem::create_directories(dir.file("logs"));
    std::filesystem::create_symlink(victim, file);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 8; ++i) logger.WriteFileBlock("", "line " + std::to_string(i));
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ambtest::read_file(victim), "the user's own file\n");
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_NE(warned.find("log file error: cannot open " + file), std::string::npos) << warned;
  }
}

}  // namespace
