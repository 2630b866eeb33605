// The run script answers a request for its usage before it sets up, builds or installs anything,
// as root or as an ordinary user. Runs a copy of the script among stand-ins that record whether
// they ran.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/tempdir.h"

namespace ambtest {
namespace {

namespace fs = std::filesystem;

TEST(RunScriptArguments, TheUsageChangesNothing) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--headless", "--help"}}) {
    SCOPED_TRACE(arguments.back());
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::create_directories(dir.file("tree/launcher"));
    fs::copy_file(std::string(AMB_SOURCE_DIR) + "/launcher/run", dir.file("tree/launcher/run"));
    const std::string ran = dir.file("ran");
    auto executable = [&](const std::string& name, const std::string& text) {
      ::chmod(dir.write(name, text).c_str(), 0755);
    };
    executable("tree/scripts/setup", "#!/bin/sh\necho setup >> '" + ran + "'\n");
    executable("bin/cmake", "#!/bin/sh\necho cmake >> '" + ran + "'\n");
    executable("bin/getent", "#!/bin/sh\necho 'ambrevo:x:0:0::" + dir.file("home") + ":/bin/sh'\n");
    executable("tree/build/release/launcher/Ambrevo.app/Contents/MacOS/Ambrevo",
               "#!/bin/sh\necho launched >> '" + ran + "'\n");
    fs::create_directories(dir.file("lib"));
    ::chmod(dir.file("lib").c_str(), 0755);
    const std::string installRoot = dir.file("lib/ambrevo");

    SpawnOptions options;
    options.args = arguments;
    options.env_set = {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}, {"AMBREVO_INSTALL_ROOT", installRoot}};
    RunResult r = run(dir.file("tree/launcher/run"), options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Usage: scripts/run [--headless]"), std::string::npos) << r.out << r.err;
    // Nothing was set up, built, installed or run.
    EXPECT_FALSE(fs::exists(ran)) << read_file(ran);
    EXPECT_FALSE(fs::exists(installRoot));
  }
}

}  // namespace
}  // namespace ambtest
