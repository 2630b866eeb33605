// The run script answers a request for its usage, and refuses an argument the launcher does not
// take, before it sets up, builds or installs anything, as root or as an ordinary user; the usage
// names the command that was typed. Runs copies of the scripts among stand-ins that record whether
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

TEST(RunScriptArguments, TheUsageAndAnUnknownArgumentChangeNothing) {
  struct Case {
    std::vector<std::string> arguments;
    const char* typed;  // the script run, below the tree
    int status;
  };
  const Case cases[] = {
      {{"--help"}, "scripts/run", 0},
      {{"-h"}, "launcher/run", 0},
      {{"--headless", "--help"}, "scripts/run", 0},
      {{"--bogus"}, "scripts/run", 2},
      {{"--headless", "--bogus"}, "scripts/run", 2},
      {{"headless"}, "launcher/run", 2},
      {{"--bogus", "--help"}, "scripts/run", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed + (" " + c.arguments.back()));
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    for (const char* script : {"launcher/run", "scripts/run"}) {
      fs::create_directories(dir.file("tree/" + fs::path(script).parent_path().string()));
      fs::copy_file(std::string(AMB_SOURCE_DIR) + "/" + script, dir.file(std::string("tree/") + script));
    }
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
    options.args = c.arguments;
    options.cwd = dir.file("tree");
    options.env_set = {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}, {"AMBREVO_INSTALL_ROOT", installRoot}};
    RunResult r = run(dir.file(std::string("tree/") + c.typed), options);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    const std::string usage = "Usage: " + dir.file(std::string("tree/") + c.typed) + " [--headless]\n";
    if (c.status == 0) {
      EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out << r.err;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      const std::string refusal = dir.file(std::string("tree/") + c.typed) + ": unknown argument: " +
                                  c.arguments.back() + "\n" + usage;
      EXPECT_EQ(r.err.rfind(refusal, 0), 0u) << r.err;
    }
    // Nothing was set up, built, installed or run.
    EXPECT_FALSE(fs::exists(ran)) << read_file(ran);
    EXPECT_FALSE(fs::exists(installRoot));
  }
}

}  // namespace
}  // namespace ambtest
