// launcher/run as root: the launcher starts as the unprivileged user with only the variables it
// needs, whatever root's shell exports. Runs a copy of the script on a stand-in bundle whose
// launcher prints its environment; the setup, the build and the user's passwd entry are
// stand-ins too, so that nothing outside the test's folder changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "testsupport/process.h"
#include "testsupport/tempdir.h"

namespace ambtest {
namespace {

namespace fs = std::filesystem;

std::string executable(const TempDir& dir, const std::string& name, const std::string& text) {
  std::string path = dir.write(name, text);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(RunScript, AsRootTheLauncherGetsOnlyTheVariablesItNeeds) {
  if (::geteuid() != 0) GTEST_SKIP() << "launcher/run changes user only as root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  fs::create_directories(dir.file("tree/launcher"));
  fs::copy_file(std::string(AMB_SOURCE_DIR) + "/launcher/run", dir.file("tree/launcher/run"));
  executable(dir, "tree/scripts/setup", "#!/bin/sh\nexit 0\n");
  // The built bundle: its launcher is env, which prints the environment it was started with.
  fs::create_directories(dir.file("tree/build/release/launcher/Ambrevo.app/Contents/MacOS"));
  fs::copy_file("/usr/bin/env", dir.file("tree/build/release/launcher/Ambrevo.app/Contents/MacOS/Ambrevo"));
  executable(dir, "bin/cmake", "#!/bin/sh\nexit 0\n");
  const std::string home = dir.file("home");
  fs::create_directory(home);
  ::chmod(home.c_str(), 0755);
  executable(dir, "bin/getent", "#!/bin/sh\necho 'ambrevo:x:0:0::" + home + ":/bin/sh'\n");

  SpawnOptions options;
  options.args = {"-0"};
  options.env_set = {{"PATH", dir.file("bin") + ":/usr/bin:/bin"},
                     {"TERM", "xterm"},
                     {"LANG", "C.UTF-8"},
                     {"VISUAL", "vi"},
                     {"BRASTEL_LLAMA_API_KEY", "for the daemon"},
                     {"ROOT_SECRET", "of root's shell"},
                     {"BASH_FUNC_rootfn%%", "() {  echo of root's shell\n}"},
                     {"ODD.NAME", "of root's shell"}};
  RunResult r = run(dir.file("tree/launcher/run"), options);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  std::set<std::string> names;
  for (size_t start = 0; start < r.out.size();) {
    size_t end = r.out.find('\0', start);
    if (end == std::string::npos) end = r.out.size();
    const std::string entry = r.out.substr(start, end - start);
    names.insert(entry.substr(0, entry.find('=')));
    if (entry.rfind("HOME=", 0) == 0) {
      EXPECT_EQ(entry, "HOME=" + home);
    }
    start = end + 1;
  }
  EXPECT_EQ(names, (std::set<std::string>{"BRASTEL_LLAMA_API_KEY", "HOME", "LANG", "LOGNAME", "PATH", "SHELL", "TERM",
                                          "USER", "VISUAL"}));
}

}  // namespace
}  // namespace ambtest
