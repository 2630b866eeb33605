// scripts/setup installs the MCP test peers into the build tree again when their manifest or lock
// file changes, and after an install that failed. Runs a copy of the script with a stand-in npm
// that records its calls (the registry is never asked).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testsupport/process.h"
#include "testsupport/tempdir.h"

namespace ambtest {
namespace {

namespace fs = std::filesystem;

class SetupPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/dpkg-query")) GTEST_SKIP() << "scripts/setup needs a Debian system";
    fs::create_directories(dir.file("tree/scripts"));
    fs::create_directories(dir.file("tree/testsupport"));
    fs::copy_file(std::string(AMB_SOURCE_DIR) + "/scripts/setup", dir.file("tree/scripts/setup"));
    fs::copy(std::string(AMB_SOURCE_DIR) + "/testsupport/mcp-peers", dir.file("tree/testsupport/mcp-peers"),
             fs::copy_options::recursive);
    // Fails while the file "fail" exists; makes node_modules either way, as npm does.
    dir.write("bin/npm",
              "#!/bin/sh\n"
              "echo \"$*\" >> " + dir.file("npm-calls") + "\n"
              "mkdir -p node_modules\n"
              "[ ! -e " + dir.file("fail") + " ]\n");
    ::chmod(dir.file("bin/npm").c_str(), 0755);
    // A test never changes the machine: on one that lacks what scripts/setup installs, it fails.
    for (const char* tool : {"apt-get", "sudo", "useradd"}) {
      dir.write(std::string("bin/") + tool, "#!/bin/sh\necho \"not from a test: $0 $*\" >&2\nexit 1\n");
      ::chmod(dir.file(std::string("bin/") + tool).c_str(), 0755);
    }
  }

  // The exit code of scripts/setup and the npm calls it made.
  std::pair<int, std::string> setup() {
    fs::remove(dir.file("npm-calls"));
    SpawnOptions options;
    const char* path = std::getenv("PATH");
    options.env_set["PATH"] = dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin");
    RunResult r = run(dir.file("tree/scripts/setup"), options, std::chrono::seconds(120));
    EXPECT_EQ(r.err.find("not from a test"), std::string::npos) << r.err;
    std::string calls = fs::exists(dir.file("npm-calls")) ? read_file(dir.file("npm-calls")) : "";
    return {r.exit_code, calls};
  }

  TempDir dir;
};

TEST_F(SetupPeers, InstallsAgainAfterAFailureAndWhenTheLockFileChanges) {
  const std::string ci = "ci --no-audit --no-fund --loglevel=error\n";
  dir.write("fail", "");
  EXPECT_NE(setup().first, 0);
  fs::remove(dir.file("fail"));
  EXPECT_EQ(setup(), std::make_pair(0, ci)) << "a failed install was taken for done";
  EXPECT_EQ(setup(), std::make_pair(0, std::string()));

  dir.write("tree/testsupport/mcp-peers/package-lock.json",
            read_file(dir.file("tree/testsupport/mcp-peers/package-lock.json")) + "\n");
  EXPECT_EQ(setup(), std::make_pair(0, ci));
  EXPECT_EQ(setup(), std::make_pair(0, std::string()));
}

}  // namespace
}  // namespace ambtest
