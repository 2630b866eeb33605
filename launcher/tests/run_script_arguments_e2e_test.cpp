// The run script's arguments are looked at before it sets up, builds or installs anything: the
// usage and a mistyped argument change nothing, as root or as an ordinary user. Runs a copy of the
// script among stand-ins that record whether they ran.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testsupport/process.h"
#include "testsupport/tempdir.h"

namespace ambtest {
namespace {

namespace fs = std::filesystem;

TEST(RunScriptArguments, UsageAndUnknownArgumentsChangeNothing) {
  struct Case {
    const char* argument;
    int status;
    bool usageOnStandardOutput;
  };
  const Case cases[] = {{"--help", 0, true}, {"-h", 0, true}, {"--bogus", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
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
    options.args = {c.argument};
    options.env_set = {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}, {"AMBREVO_INSTALL_ROOT", installRoot}};
    RunResult r = run(dir.file("tree/launcher/run"), options);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    const std::string usage = c.usageOnStandardOutput ? r.out : r.err;
    EXPECT_NE(usage.find("Usage: scripts/run [--headless]"), std::string::npos) << r.out << r.err;
    // Nothing was set up, built, installed or run.
    EXPECT_FALSE(fs::exists(ran)) << read_file(ran);
    EXPECT_FALSE(fs::exists(installRoot));
  }
}

}  // namespace
}  // namespace ambtest
