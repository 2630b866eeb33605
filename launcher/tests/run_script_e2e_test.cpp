// launcher/run as root: the launcher starts as the unprivileged user with only the variables it
// needs, whatever root's shell exports. Runs a copy of the script on a stand-in bundle whose
// launcher prints its environment; the setup, the build and the user's passwd entry are
// stand-ins too, so that nothing outside the test's folder changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "testsupport/account.h"
#include "testsupport/mount_namespace.h"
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

// The user's home folder below the test's folder, the user's own, and the stand-in for getent that
// names it in the user's passwd entry.
std::string userHome(const TempDir& dir, uid_t uid, gid_t gid) {
  const std::string home = dir.file("home");
  fs::create_directory(home);
  if (::chown(home.c_str(), uid, gid) != 0) ADD_FAILURE() << "cannot give " << home << " to the user";
  executable(dir, "bin/getent", "#!/bin/sh\necho 'ambrevo:x:" + std::to_string(uid) + ":" + std::to_string(gid) +
                                    "::" + home + ":/bin/sh'\n");
  return home;
}

// Where launcher/run as root installs the bundle in a test: a folder below the test's own, which
// only root can change.
std::string installRoot(const TempDir& dir) {
  fs::create_directories(dir.file("lib"));
  ::chmod(dir.file("lib").c_str(), 0755);
  return dir.file("lib/ambrevo");
}

// Starts as root, which install the bundle and run the launcher as the user "ambrevo" that
// scripts/setup creates: skipped unless both hold.
class RunScriptAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "launcher/run installs the bundle only as root";
    const struct passwd* pw = ::getpwnam("ambrevo");
    if (pw == nullptr) GTEST_SKIP() << "no user ambrevo (scripts/setup creates it)";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST(RunScript, AsRootTheLauncherGetsOnlyTheVariablesItNeeds) {
  if (::geteuid() != 0) GTEST_SKIP() << "launcher/run changes user only as root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  fs::create_directories(dir.file("tree/launcher"));
  fs::copy_file(std::string(AMB_SOURCE_DIR) + "/launcher/run", dir.file("tree/launcher/run"));
  executable(dir, "tree/scripts/setup", "#!/bin/sh\nexit 0\n");
  // The built bundle: its launcher prints the environment it was started with.
  executable(dir, "tree/build/release/launcher/Ambrevo.app/Contents/MacOS/Ambrevo", "#!/bin/sh\ncat /proc/$$/environ\n");
  executable(dir, "bin/cmake", "#!/bin/sh\nexit 0\n");
  const std::string home = dir.file("home");
  fs::create_directory(home);
  ::chmod(home.c_str(), 0755);
  executable(dir, "bin/getent", "#!/bin/sh\necho 'ambrevo:x:0:0::" + home + ":/bin/sh'\n");

  SpawnOptions options;
  options.env_set = {{"PATH", dir.file("bin") + ":/usr/bin:/bin"},
                     {"TERM", "xterm"},
                     {"LANG", "C.UTF-8"},
                     {"VISUAL", "vi"},
                     {"BRASTEL_LLAMA_API_KEY", "for the daemon"},
                     {"ROOT_SECRET", "of root's shell"},
                     {"BASH_FUNC_rootfn%%", "() {  echo of root's shell\n}"},
                     {"ODD.NAME", "of root's shell"},
                     {"AMBREVO_INSTALL_ROOT", installRoot(dir)}};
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

// A copy of launcher/run in a tree of stand-ins: the setup and the build (cmake on the PATH)
// record in the returned file that they ran; the built bundle's launcher says that it started.
std::string makeTree(const TempDir& dir) {
  ::chmod(dir.path().c_str(), 0755);
  fs::create_directories(dir.file("tree/launcher"));
  fs::copy_file(std::string(AMB_SOURCE_DIR) + "/launcher/run", dir.file("tree/launcher/run"));
  const std::string ran = dir.file("ran");
  executable(dir, "tree/scripts/setup", "#!/bin/sh\necho setup >> '" + ran + "'\n");
  executable(dir, "bin/cmake", "#!/bin/sh\necho cmake >> '" + ran + "'\n");
  executable(dir, "tree/build/release/launcher/Ambrevo.app/Contents/MacOS/Ambrevo",
             "#!/bin/sh\necho 'the new launcher'\n");
  return ran;
}

// Makes the run folder and the lock under the cache folder `cache` as the user's launcher does,
// owned by the user when the test runs as root, and holds the lock as a running launcher does;
// returns the descriptor.
int holdLock(const std::string& cache, uid_t uid, gid_t gid) {
  const std::string run = cache + "/Ambrevo/run";
  fs::create_directories(run);
  const std::string lock = run + "/ambrevo.lock";
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (held < 0) return -1;
  for (const std::string& path : {cache, cache + "/Ambrevo", run, lock}) {
    if (::geteuid() == 0 && ::chown(path.c_str(), uid, gid) != 0) return -1;
    if (path != lock && ::chmod(path.c_str(), 0700) != 0) return -1;
  }
  if (::flock(held, LOCK_EX | LOCK_NB) != 0) return -1;
  return held;
}

// The start only said that Ambrevo is already running: it neither set up nor built anything, and
// `launcher` (the installed or the built one) is the file it was, unchanged.
void expectOnlyRefused(const RunResult& r, const std::string& ran, const std::string& launcher,
                       const struct stat& before) {
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Ambrevo is already running\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(ran)) << read_file(ran);
  struct stat after;
  ASSERT_EQ(::stat(launcher.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
}

// A second start while the user's launcher runs (it holds the lock in its run folder) changes
// nothing: the installed bundle, from which the running services were started, is neither built
// nor copied again, and the start says only that Ambrevo is already running.
TEST_F(RunScriptAsRoot, ASecondStartWhileOneRunsLeavesTheInstalledBundleAlone) {
  TempDir dir;
  const std::string ran = makeTree(dir);
  const std::string home = dir.file("home");
  executable(dir, "bin/getent", "#!/bin/sh\necho 'ambrevo:x:" + std::to_string(uid_) + ":" + std::to_string(gid_) +
                                    "::" + home + ":/bin/sh'\n");
  // The installed bundle the running launcher and its services came from.
  const std::string root = installRoot(dir);
  const std::string installed = executable(dir, "lib/ambrevo/Ambrevo.app/Contents/MacOS/Ambrevo", "the running launcher\n");
  struct stat before;
  ASSERT_EQ(::stat(installed.c_str(), &before), 0);
  const int held = holdLock(home + "/.cache", uid_, gid_);
  ASSERT_GE(held, 0);

  SpawnOptions options;
  options.env_set = {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}, {"AMBREVO_INSTALL_ROOT", root}};
  RunResult second = run(dir.file("tree/launcher/run"), options);
  expectOnlyRefused(second, ran, installed, before);
  EXPECT_EQ(read_file(installed), "the running launcher\n");

  // Once the launcher has ended, a start installs the bundle anew and runs it.
  ::close(held);
  RunResult next = run(dir.file("tree/launcher/run"), options);
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.out, "the new launcher\n");
  EXPECT_EQ(read_file(ran), "setup\ncmake\ncmake\n");
}

// Before the setup has made the user, no launcher of it runs: a first start as root on such a
// machine sets up, builds, installs the bundle in the install folder and runs it. The
// launcher is started through setpriv as the real user, whom the fixture requires.
TEST_F(RunScriptAsRoot, AFirstStartAsRootBeforeTheUserExistsSetsUpAndRuns) {
  TempDir dir;
  const std::string ran = makeTree(dir);
  const std::string home = dir.file("home");
  fs::create_directory(home);
  ::chmod(home.c_str(), 0755);
  // The user's passwd entry exists once the setup has run.
  const std::string made = dir.file("user-made");
  executable(dir, "tree/scripts/setup", "#!/bin/sh\necho setup >> '" + ran + "'\n: > '" + made + "'\n");
  executable(dir, "bin/getent", "#!/bin/sh\n[ -f '" + made + "' ] || exit 2\necho 'ambrevo:x:0:0::" + home +
                                    ":/bin/sh'\n");

  SpawnOptions options;
  options.env_set = {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}, {"AMBREVO_INSTALL_ROOT", installRoot(dir)}};
  RunResult first = run(dir.file("tree/launcher/run"), options);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "the new launcher\n");
  ASSERT_TRUE(fs::exists(ran)) << "the setup did not run";
  EXPECT_EQ(read_file(ran), "setup\ncmake\ncmake\n");
  EXPECT_TRUE(fs::exists(dir.file("lib/ambrevo/Ambrevo.app/Contents/MacOS/Ambrevo")));
}

// Root installs the bundle where only root can write, never in the user's home folder, which the
// user's processes (the agent's tools, the web pages) can change: a link that the user put where
// the bundle used to be installed leads root nowhere, the bundle is root's and readable, and a
// start replaces it whole. An install folder below one that others can write, or reached through
// a link, is refused before anything is built or copied.
TEST_F(RunScriptAsRoot, AsRootTheBundleLiesWhereOnlyRootWrites) {
  TempDir dir;
  const std::string ran = makeTree(dir);
  const std::string home = userHome(dir, uid_, gid_);
  // A secret of root's, and the user's link to it where the bundle used to be copied.
  const std::string secret = dir.write("root-secret", "root's\n");
  ::chmod(secret.c_str(), 0600);
  fs::create_symlink(secret, home + "/Ambrevo.app");
  ASSERT_EQ(::lchown((home + "/Ambrevo.app").c_str(), uid_, gid_), 0);
  // A file of a bundle installed before, which the new one replaces.
  const std::string root = installRoot(dir);
  executable(dir, "lib/ambrevo/Ambrevo.app/Contents/Helpers/gone", "of the old bundle\n");

  SpawnOptions options;
  options.env_set = {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}, {"AMBREVO_INSTALL_ROOT", root}};
  RunResult r = run(dir.file("tree/launcher/run"), options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "the new launcher\n");
  struct stat secretStat {};
  ASSERT_EQ(::stat(secret.c_str(), &secretStat), 0);
  EXPECT_EQ(secretStat.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_symlink(home + "/Ambrevo.app"));
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(home), fs::directory_iterator()).size(), 1u);
  const std::string bundle = root + "/Ambrevo.app";
  EXPECT_FALSE(fs::exists(bundle + "/Contents/Helpers/gone"));
  for (const auto& e : fs::recursive_directory_iterator(bundle)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << e.path();
    EXPECT_EQ(st.st_mode & 07022, 0u) << e.path();    // nobody else changes it
    EXPECT_EQ(st.st_mode & 0444, 0444u) << e.path();  // the user reads it
  }
  // Only the bundle and the lock are left in the install folder.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{".install.lock", "Ambrevo.app"}));

  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  fs::remove(ran);
  const Case refused[] = {
      {"a folder above it that others can write", [&] { ::chmod(dir.file("lib").c_str(), 0777); }},
      {"a folder above it of another account",
       [&] { ASSERT_EQ(::chown(dir.file("lib").c_str(), uid_, gid_), 0); }},
      {"a link on the way", [&] {
         fs::rename(dir.file("lib"), dir.file("lib-real"));
         fs::create_directory_symlink(dir.file("lib-real"), dir.file("lib"));
       }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    c.arrange();
    RunResult no = run(dir.file("tree/launcher/run"), options);
    EXPECT_EQ(no.exit_code, 1);
    EXPECT_NE(no.err.find(dir.file("lib") + " "), std::string::npos) << no.err;
    EXPECT_EQ(no.out, "");
    EXPECT_FALSE(fs::exists(ran)) << read_file(ran);
    if (fs::is_symlink(dir.file("lib"))) {
      fs::remove(dir.file("lib"));
      fs::rename(dir.file("lib-real"), dir.file("lib"));
    }
    ASSERT_EQ(::chown(dir.file("lib").c_str(), 0, 0), 0);
    ::chmod(dir.file("lib").c_str(), 0755);
  }
}

// Two starts as root at about the same time: the second finds the install lock taken (by the
// first start, then by the launcher it became) and says so before it builds or copies anything,
// so the bundle the first launcher runs from stays as it is.
TEST_F(RunScriptAsRoot, ASecondRootStartDuringTheFirstReplacesNothing) {
  TempDir dir;
  const std::string ran = makeTree(dir);
  const std::string home = userHome(dir, uid_, gid_);
  // The launcher runs until the test ends it; it has not taken its own lock yet.
  executable(dir, "tree/build/release/launcher/Ambrevo.app/Contents/MacOS/Ambrevo",
             "#!/bin/sh\necho 'the new launcher'\nexec sleep 60\n");
  SpawnOptions options;
  options.env_set = {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}, {"AMBREVO_INSTALL_ROOT", installRoot(dir)}};
  Process first(dir.file("tree/launcher/run"), options);
  ASSERT_TRUE(first.wait_for_stdout("the new launcher\n", std::chrono::seconds(30))) << first.stderr_text();
  const std::string installed = dir.file("lib/ambrevo/Ambrevo.app/Contents/MacOS/Ambrevo");
  struct stat before;
  ASSERT_EQ(::stat(installed.c_str(), &before), 0);
  fs::remove(ran);

  RunResult second = run(dir.file("tree/launcher/run"), options);
  expectOnlyRefused(second, ran, installed, before);

  // Once the first launcher has ended, a start goes ahead.
  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait(std::chrono::seconds(10)).has_value());
  executable(dir, "tree/build/release/launcher/Ambrevo.app/Contents/MacOS/Ambrevo", "#!/bin/sh\necho 'the next'\n");
  RunResult third = run(dir.file("tree/launcher/run"), options);
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(third.out, "the next\n");
}

// The names directly in a folder, sorted.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
  return names;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A start copies the built bundle only when it differs from the installed one: in its files, their
// bytes, which of them are executable, or in being root's alone. What a start killed half-way left
// in the install folder (a copy being made, the bundle being replaced) is removed.
TEST_F(RunScriptAsRoot, OnlyAChangedBundleIsInstalledAndLeftoversGo) {
  TempDir dir;
  makeTree(dir);
  userHome(dir, uid_, gid_);
  const std::string root = installRoot(dir);
  const std::string built = dir.file("tree/build/release/launcher/Ambrevo.app");
  dir.write("tree/build/release/launcher/Ambrevo.app/Contents/Resources/www/index.html", "first\n");
  executable(dir, "tree/build/release/launcher/Ambrevo.app/Contents/Helpers/tool", "#!/bin/sh\n");
  SpawnOptions options;
  options.env_set = {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}, {"AMBREVO_INSTALL_ROOT", root}};
  auto start = [&] {
    RunResult r = run(dir.file("tree/launcher/run"), options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "the new launcher\n");
  };
  start();
  const std::string installed = root + "/Ambrevo.app";
  const std::string page = installed + "/Contents/Resources/www/index.html";

  struct Case {
    const char* what;
    std::function<void()> change;
    bool copied;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, false},
      {"a page with other bytes of the same size",
       [&] { dir.write("tree/build/release/launcher/Ambrevo.app/Contents/Resources/www/index.html", "other\n"); },
       true},
      {"a page removed", [&] { fs::remove(built + "/Contents/Resources/www/index.html"); }, true},
      {"a program no longer executable", [&] { ::chmod((built + "/Contents/Helpers/tool").c_str(), 0644); }, true},
      {"the installed bundle made writable for others", [&] { ::chmod((installed + "/Contents").c_str(), 0777); },
       true},
      {"a copy and an old bundle left by a killed start",
       [&] {
         dir.write("lib/ambrevo/.Ambrevo.app.k1ll3d/Contents/Helpers/half", std::string(4096, 'h'));
         dir.write("lib/ambrevo/Ambrevo.app.old/Contents/Info.json", "{}");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ino_t before = inodeOf(installed);
    c.change();
    start();
    EXPECT_EQ(inodeOf(installed) != before, c.copied);
    EXPECT_EQ(namesIn(root), (std::set<std::string>{".install.lock", "Ambrevo.app"}));
    RunResult same = run("/usr/bin/diff", [&] {
      SpawnOptions o;
      o.args = {"-r", "--no-dereference", built, installed};
      return o;
    }());
    EXPECT_EQ(same.exit_code, 0) << same.out;
    EXPECT_EQ(fs::exists(page), fs::exists(built + "/Contents/Resources/www/index.html"));
  }
}

// On an install folder without room for a second copy of the bundle, a start with an unchanged
// bundle runs the installed one. A changed bundle cannot be installed there: the start says why
// in one line, and leaves the installed bundle as it was and no partial copy. The install folder is
// a small file system seen only by this test's thread and the programs it starts.
TEST_F(RunScriptAsRoot, AnUnchangedBundleStartsOnANearlyFullInstallFolder) {
  TempDir dir;
  makeTree(dir);
  userHome(dir, uid_, gid_);
  const std::string root = installRoot(dir);
  fs::create_directories(root);
  const std::string built = dir.file("tree/build/release/launcher/Ambrevo.app");
  const std::string big(640 * 1024, 'b');
  dir.write("tree/build/release/launcher/Ambrevo.app/Contents/Helpers/big", big);
  SpawnOptions options;
  options.env_set = {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}, {"AMBREVO_INSTALL_ROOT", root}};
  std::string cannotMount;
  const std::string skipped = ambtest::in_private_mount_namespace([&] {
    if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
      cannotMount = std::string("cannot mount a small file system: ") + std::strerror(errno);
      return;
    }
    RunResult first = run(dir.file("tree/launcher/run"), options);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    const std::string installed = root + "/Ambrevo.app";
    const ino_t inode = inodeOf(installed);

    RunResult again = run(dir.file("tree/launcher/run"), options);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "the new launcher\n");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(inodeOf(installed), inode);

    std::string changed = big;
    changed[0] = 'c';
    dir.write("tree/build/release/launcher/Ambrevo.app/Contents/Helpers/big", changed);
    RunResult full = run(dir.file("tree/launcher/run"), options);
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_EQ(full.out, "");
    const std::string said = "run: cannot install the bundle in " + root + ": No space left on device (it needs ";
    EXPECT_EQ(full.err.rfind(said, 0), 0u) << full.err;
    EXPECT_EQ(std::count(full.err.begin(), full.err.end(), '\n'), 1) << full.err;
    EXPECT_EQ(inodeOf(installed), inode);
    EXPECT_EQ(read_file(installed + "/Contents/Helpers/big"), big);
    EXPECT_EQ(namesIn(root), (std::set<std::string>{".install.lock", "Ambrevo.app"}));
    ::umount2(root.c_str(), MNT_DETACH);
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  if (!cannotMount.empty()) GTEST_SKIP() << cannotMount;
}

// The bundle a build makes holds exactly its sources: a file removed from the web root, or left in
// the bundle by hand, is gone after the next build; a file whose bytes did not change is not
// written again, and programs stay executable.
TEST(BundleBuild, TheBundleMirrorsItsSources) {
  TempDir dir;
  dir.write("src/www/index.html", "index\n");
  dir.write("src/www/gone.php", "<?php\n");
  dir.write("src/www/old/page.html", "old\n");
  dir.write("src/Info.json", "{}\n");
  executable(dir, "src/program", "#!/bin/sh\n");
  const std::string bundle = dir.file("Ambrevo.app");
  SpawnOptions options;
  options.args = {"-D", "BUNDLE=" + bundle, "-P", MAKE_BUNDLE_SCRIPT, dir.file("src/www"), "Contents/Resources/www",
                  dir.file("src/Info.json"), "Contents/Info.json", dir.file("src/program"), "Contents/MacOS/Ambrevo"};
  RunResult made = run("/usr/bin/cmake", options);
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  EXPECT_EQ(read_file(bundle + "/Contents/Resources/www/gone.php"), "<?php\n");
  EXPECT_EQ(read_file(bundle + "/Contents/Resources/www/old/page.html"), "old\n");
  EXPECT_EQ(::access((bundle + "/Contents/MacOS/Ambrevo").c_str(), X_OK), 0);
  const ino_t index = inodeOf(bundle + "/Contents/Resources/www/index.html");
  struct stat before {};
  ASSERT_EQ(::stat((bundle + "/Contents/Resources/www/index.html").c_str(), &before), 0);

  fs::remove(dir.file("src/www/gone.php"));
  fs::remove_all(dir.file("src/www/old"));
  dir.write("src/Info.json", "{\"changed\": true}\n");
  dir.write("Ambrevo.app/Contents/Helpers/stray", "put there by hand\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  made = run("/usr/bin/cmake", options);
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(bundle)) files.insert(fs::relative(e.path(), bundle));
  EXPECT_EQ(files, (std::set<std::string>{"Contents", "Contents/Info.json", "Contents/MacOS", "Contents/MacOS/Ambrevo",
                                          "Contents/Resources", "Contents/Resources/www",
                                          "Contents/Resources/www/index.html"}));
  EXPECT_EQ(read_file(bundle + "/Contents/Info.json"), "{\"changed\": true}\n");
  struct stat after {};
  ASSERT_EQ(::stat((bundle + "/Contents/Resources/www/index.html").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, index);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(::access((bundle + "/Contents/MacOS/Ambrevo").c_str(), X_OK), 0);

  // A change of permissions alone reaches the bundle, and so does a folder with nothing in it, both
  // ways; the file's bytes are not written again.
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"a page made executable and a folder added",
       [&] {
         ::chmod(dir.file("src/www/index.html").c_str(), 0755);
         fs::create_directories(dir.file("src/www/uploads/empty"));
         ::chmod(dir.file("src/www/uploads").c_str(), 0700);
       }},
      {"the page no longer executable and the folder opened",
       [&] {
         ::chmod(dir.file("src/www/index.html").c_str(), 0640);
         ::chmod(dir.file("src/www/uploads").c_str(), 0755);
       }},
      {"the empty folder removed", [&] { fs::remove(dir.file("src/www/uploads/empty")); }},
      {"both folders removed", [&] { fs::remove(dir.file("src/www/uploads")); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    made = run("/usr/bin/cmake", options);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    for (const char* source : {"www/index.html", "www/uploads", "www/uploads/empty"}) {
      const std::string copy = bundle + "/Contents/Resources/" + source;
      EXPECT_EQ(fs::exists(copy), fs::exists(dir.file(std::string("src/") + source))) << source;
      EXPECT_EQ(modeOf(copy), modeOf(dir.file(std::string("src/") + source))) << source;
    }
    EXPECT_EQ(inodeOf(bundle + "/Contents/Resources/www/index.html"), index);
  }

  // The bundle that this build made holds the web root's files and no others.
  std::set<std::string> source, served;
  for (const auto& e : fs::recursive_directory_iterator(std::string(AMB_SOURCE_DIR) + "/launcher/bundle/www"))
    source.insert(fs::relative(e.path(), std::string(AMB_SOURCE_DIR) + "/launcher/bundle/www"));
  for (const auto& e : fs::recursive_directory_iterator(std::string(AMBREVO_BUNDLE) + "/Contents/Resources/www"))
    served.insert(fs::relative(e.path(), std::string(AMBREVO_BUNDLE) + "/Contents/Resources/www"));
  EXPECT_EQ(served, source);
}

// What the bundle's build mirrors from its sources beside their bytes (which files are executable,
// and folders with nothing in them) reaches the bundle that root installs too. The build is the
// real one, of a few sources.
TEST_F(RunScriptAsRoot, ModesAndEmptyFoldersOfTheSourcesAreInstalled) {
  TempDir dir;
  const std::string ran = makeTree(dir);
  userHome(dir, uid_, gid_);
  const std::string root = installRoot(dir);
  const std::string built = dir.file("tree/build/release/launcher/Ambrevo.app");
  executable(dir, "src/Ambrevo", "#!/bin/sh\necho 'the new launcher'\n");
  dir.write("src/www/tool.sh", "#!/bin/sh\n");
  executable(dir, "bin/cmake",
             "#!/bin/sh\necho cmake >> '" + ran + "'\n"
             "case \"$*\" in *--build*) exec /usr/bin/cmake -D 'BUNDLE=" + built + "' -P '" + MAKE_BUNDLE_SCRIPT +
                 "' '" + dir.file("src/Ambrevo") + "' Contents/MacOS/Ambrevo '" + dir.file("src/www") +
                 "' Contents/Resources/www ;; esac\n");
  SpawnOptions options;
  options.env_set = {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}, {"AMBREVO_INSTALL_ROOT", root}};
  const std::string installed = root + "/Ambrevo.app/Contents/Resources/www";
  auto executableBits = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
  };
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"first start", [] {}},
      {"a script made executable, its bytes unchanged",
       [&] { ::chmod(dir.file("src/www/tool.sh").c_str(), 0755); }},
      {"an empty folder added", [&] { fs::create_directories(dir.file("src/www/cache/empty")); }},
      {"the script no longer executable", [&] { ::chmod(dir.file("src/www/tool.sh").c_str(), 0644); }},
      {"the empty folder removed", [&] { fs::remove(dir.file("src/www/cache/empty")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    RunResult r = run(dir.file("tree/launcher/run"), options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "the new launcher\n");
    EXPECT_EQ(executableBits(installed + "/tool.sh"), executableBits(dir.file("src/www/tool.sh")));
    EXPECT_EQ(read_file(installed + "/tool.sh"), "#!/bin/sh\n");
    for (const char* folder : {"cache", "cache/empty"})
      EXPECT_EQ(fs::is_directory(installed + "/" + folder), fs::is_directory(dir.file("src/www/") + folder)) << folder;
  }
}

// The same for an ordinary user, who runs the bundle where it was built: a second start neither
// builds it again nor sets anything up. The lock is looked for where the launcher keeps it: under
// XDG_CACHE_HOME only when that is an absolute path, else under .cache in the home folder.
TEST(RunScript, ASecondStartOfAnOrdinaryUserWhileOneRunsChangesNothing) {
  auto account = unprivileged_account();
  if (!account) GTEST_SKIP() << "no unprivileged account to run the script as";
  struct Case {
    const char* what;
    std::optional<std::string> xdgCacheHome;  // below the test's folder when it starts with '/'
    const char* cache;                        // where the running launcher holds its lock
  };
  const Case cases[] = {
      {"no XDG_CACHE_HOME", std::nullopt, "home/.cache"},
      {"an empty XDG_CACHE_HOME", "", "home/.cache"},
      {"a relative XDG_CACHE_HOME", "xdg", "home/.cache"},
      {"an absolute XDG_CACHE_HOME", "/xdg", "xdg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string ran = makeTree(dir);
    const std::string built = dir.file("tree/build/release/launcher/Ambrevo.app/Contents/MacOS/Ambrevo");
    struct stat before;
    ASSERT_EQ(::stat(built.c_str(), &before), 0);
    const std::string home = dir.file("home");
    fs::create_directory(home);
    const int held = holdLock(dir.file(c.cache), account->uid, account->gid);
    ASSERT_GE(held, 0);

    std::string program = dir.file("tree/launcher/run");
    SpawnOptions options;
    options.env_set = {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}, {"HOME", home}};
    if (!c.xdgCacheHome) {
      options.env_unset = {"XDG_CACHE_HOME"};
    } else {
      const std::string& xdg = *c.xdgCacheHome;
      // A relative one would name a folder below the tree the script runs in.
      if (!xdg.empty() && xdg[0] != '/') fs::create_directories(dir.file("tree/" + xdg + "/Ambrevo/run"));
      options.env_set["XDG_CACHE_HOME"] = !xdg.empty() && xdg[0] == '/' ? dir.path() + xdg : xdg;
    }
    spawn_as(*account, program, options);
    RunResult second = run(program, options);
    ::close(held);
    expectOnlyRefused(second, ran, built, before);
  }
}

// A relative HOME is no home folder to the launcher, which takes the one of the user's passwd
// entry instead: a lock that the relative path leads to is not the launcher's, and the start goes
// on.
TEST(RunScript, AnOrdinaryUsersRelativeHomeIsNotWhereTheLauncherKeepsItsLock) {
  auto account = unprivileged_account();
  if (!account) GTEST_SKIP() << "no unprivileged account to run the script as";
  struct passwd* pw = ::getpwuid(account->uid);
  if (pw == nullptr || pw->pw_dir == nullptr) GTEST_SKIP() << "the account has no passwd entry";
  if (fs::exists(std::string(pw->pw_dir) + "/.cache/Ambrevo/run/ambrevo.lock"))
    GTEST_SKIP() << "the account's own launcher may be running";
  TempDir dir;
  const std::string ran = makeTree(dir);
  // The stand-ins record as the account.
  ASSERT_EQ(::close(::open(ran.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)), 0);
  ::chmod(ran.c_str(), 0666);
  const std::string home = dir.file("home");
  fs::create_directory(home);
  const int held = holdLock(home + "/.cache", account->uid, account->gid);
  ASSERT_GE(held, 0);

  std::string program = dir.file("tree/launcher/run");
  SpawnOptions options;
  // The script runs in the tree, next to the home folder.
  options.env_set = {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}, {"HOME", "../home"}, {"TMPDIR", "/tmp"}};
  options.env_unset = {"XDG_CACHE_HOME"};
  spawn_as(*account, program, options);
  RunResult start = run(program, options);
  ::close(held);
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.out, "the new launcher\n");
  EXPECT_EQ(read_file(ran), "setup\ncmake\ncmake\n");
}

}  // namespace
}  // namespace ambtest
