#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "launcher/platform/child_process.h"
#include "launcher/platform/process_table.h"
#include "launcher/tests/launcher_fixture.h"
#include "testsupport/net.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace ambtest {
namespace {

using namespace std::chrono_literals;

void addFourHelpers(LauncherFixture& fx) {
  fx.addFakeHelper("brastel", "brastel");
  fx.addFakeHelper("helvane", "mcp");
  fx.addFakeHelper("php-fpm", "php");
  fx.addFakeHelper("nginx", "nginx");
}

// Starts the services, which fail: the one alert says `message`, nothing runs or is still being
// launched, and the web server was never launched.
void expectStartFails(LauncherFixture& fx, const std::string& message) {
  testing::internal::CaptureStderr();
  fx.services().startSelected();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(fx.frontEnd.alerts, std::vector<std::string>{"Ambrevo: " + message});
  EXPECT_FALSE(fx.services().started());
  EXPECT_FALSE(fx.services().launching());
  EXPECT_FALSE(std::filesystem::exists(fx.record("nginx.txt")));
}

class LauncherServices : public ::testing::Test {
 protected:
  void SetUp() override {
    addFourHelpers(f);
    f.settings.readinessStepRan = [this](const std::string& outcome) { steps.push_back(outcome); };
  }
  void startAndSettle() {
    f.services().startSelected();
    ASSERT_TRUE(f.services().started()) << ::testing::PrintToString(f.frontEnd.alerts);
    ASSERT_TRUE(f.settle());
  }
  bool waitForSteps(size_t count) {
    return f.loop.runUntil([&] { return steps.size() >= count; }, 10s);
  }
  LauncherFixture f;
  std::vector<std::string> steps;  // what each readiness step did
};

std::set<std::string> wordsOf(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

std::string lineStartingWith(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return "";
}

TEST_F(LauncherServices, StartsFourServicesWithTheirCommandLinesAndStopsThemInOrder) {
  f.settings.stopWaitSteps = 1500;  // a stop that waited this long (30 s) did not see them end
  // A log left readable by others is made private; variables of the launcher's own environment
  // other than the few the services need do not reach them.
  f.services().prepareDirectories();
  f.dir.write("home/.local/state/Ambrevo/brastel.log", "earlier\n");
  ::chmod((f.logs() + "/brastel.log").c_str(), 0644);
  ::setenv("AMB_TEST_FROM_THE_SHELL", "not for the services", 1);
  ::setenv("BRASTEL_LLAMA_API_KEY", "for the daemon alone", 1);
  f.services().startSelected();
  ::unsetenv("AMB_TEST_FROM_THE_SHELL");
  ::unsetenv("BRASTEL_LLAMA_API_KEY");
  ASSERT_TRUE(f.services().started());
  ASSERT_TRUE(f.settle());
  auto& s = f.services();
  ASSERT_TRUE(s.started());
  EXPECT_FALSE(s.launching());
  ASSERT_EQ(s.processes().size(), 4u);

  const std::string config = f.data() + "/config";
  const std::string run = f.cache() + "/run";
  std::set<std::string> allowed = {"HOME", "TMPDIR", "PWD"};  // PWD: the stand-in's shell adds it
  for (const char* v : {"PATH", "LANG", "TERM"})
    if (std::getenv(v)) allowed.insert(v);
  auto expectRecord = [&](const std::string& name, const std::string& args, const std::string& cwd) {
    const std::string text = read_file(f.record(name + ".txt"));
    std::string expected = "start\n" + args + "cwd " + cwd + "\nTMPDIR " + f.data() + "/tmp\nHOME " + f.home +
                           "\nstdin /dev/null\n";
    EXPECT_EQ(text.substr(0, text.find("env ")), expected) << name;
    std::set<std::string> expectedEnv = allowed;
    if (name == "brastel") expectedEnv.insert("BRASTEL_LLAMA_API_KEY");
    // The web application's secrets, which php-fpm's configuration names, for php-fpm alone.
    if (name == "php") expectedEnv.insert({"AMB_MCP_TOKEN", "AMB_ADMIN_PASSWORD"});
    std::set<std::string> seen = wordsOf(lineStartingWith(text, "env "));
    seen.erase("PWD");
    expectedEnv.erase("PWD");
    EXPECT_EQ(seen, expectedEnv) << name;
    // The process is recorded for a later launcher, by its id and start time.
    const pid_t pid = s.processes().at(name)->pid();
    EXPECT_EQ(read_file(f.cache() + "/run/service-" + name + ".pid"),
              std::to_string(pid) + " " + std::to_string(amb::ProcessTable::read(pid)->startTime) + "\n")
        << name;
    EXPECT_EQ(modeOf(f.cache() + "/run/service-" + name + ".pid"), 0600u);
  };
  expectRecord("brastel", "arg --config\narg " + config + "/brastel.conf\n", f.data());
  expectRecord("mcp", "arg " + config + "/helvane.json\n", f.data());
  expectRecord("php", "arg -F\narg -y\narg " + config + "/php-fpm.conf\narg --prefix\narg " + run + "/php\n", run);
  expectRecord("nginx", "arg -p\narg " + run + "/nginx/\narg -c\narg " + config + "/nginx.conf\narg -g\narg daemon off;\n",
               run);
  EXPECT_NE(read_file(f.logs() + "/nginx-stdout.log").find("output of nginx"), std::string::npos);
  for (const char* log : {"brastel.log", "helvane-stdout.log", "php-fpm-stdout.log", "nginx-stdout.log"})
    EXPECT_EQ(modeOf(f.logs() + "/" + log), 0600u) << log;
  EXPECT_EQ(read_file(f.logs() + "/brastel.log"), "earlier\noutput of brastel\n");

  // The readiness probe succeeds once and opens the browser once.
  ASSERT_TRUE(waitForSteps(1));
  EXPECT_EQ(steps, std::vector<std::string>{"opened"});
  EXPECT_EQ(f.workspace.opened, std::vector<std::string>{"http://127.0.0.1:8081/"});

  std::map<std::string, pid_t> pids;
  for (auto& [name, p] : s.processes()) pids[name] = p->pid();
  // Services that end on their signal are not waited for until the wait's limit.
  auto began = std::chrono::steady_clock::now();
  s.stopSelected();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_FALSE(s.started());
  EXPECT_TRUE(s.processes().empty());
  for (const char* n : {"nginx", "php"}) EXPECT_EQ(read_file(f.record(std::string(n) + ".sig")), "QUIT\n") << n;
  for (const char* n : {"mcp", "brastel"}) EXPECT_EQ(read_file(f.record(std::string(n) + ".sig")), "TERM\n") << n;
  for (auto& [name, pid] : pids) {
    EXPECT_TRUE(process_gone(pid)) << name;
    EXPECT_FALSE(std::filesystem::exists(f.cache() + "/run/service-" + name + ".pid")) << name;
  }
  EXPECT_TRUE(f.frontEnd.alerts.empty());
}

TEST_F(LauncherServices, LogsAreAppendedAcrossStarts) {
  startAndSettle();
  f.services().stopAll();
  std::filesystem::remove(f.record("nginx.txt"));
  std::filesystem::remove(f.logs() + "/brastel.log");
  startAndSettle();
  f.services().stopAll();
  std::string log = read_file(f.logs() + "/nginx-stdout.log");
  EXPECT_EQ(log, "output of nginx\noutput of nginx\n");
}

// Every file in the log folder is private once the services start: the logs the web server and
// php-fpm open themselves are made before they start, and older ones lose the others' access.
// Links and sub-folders are left as they are.
TEST_F(LauncherServices, EveryLogIsPrivateAfterAStart) {
  namespace fs = std::filesystem;
  f.services().prepareDirectories();
  const std::string logs = f.logs();
  f.dir.write("home/.local/state/Ambrevo/nginx-access.log", "earlier request\n");
  f.dir.write("home/.local/state/Ambrevo/nginx-error.log.1", "rotated by hand\n");
  const std::string outside = f.dir.write("outside.txt", "not a log\n");
  fs::create_directory(logs + "/archive");
  fs::create_symlink(outside, logs + "/outside-link");
  for (const std::string& path : {logs + "/nginx-access.log", logs + "/nginx-error.log.1", outside})
    ::chmod(path.c_str(), 0644);
  ::chmod((logs + "/archive").c_str(), 0755);

  startAndSettle();
  for (const char* log : {"php-fpm.log", "nginx-error.log", "nginx-access.log", "nginx-error.log.1", "brastel.log",
                          "helvane-stdout.log", "php-fpm-stdout.log", "nginx-stdout.log"})
    EXPECT_EQ(modeOf(logs + "/" + log), 0600u) << log;
  EXPECT_EQ(read_file(logs + "/nginx-access.log"), "earlier request\n");
  EXPECT_EQ(read_file(logs + "/php-fpm.log"), "");
  EXPECT_EQ(modeOf(logs + "/archive"), 0755u);
  EXPECT_EQ(modeOf(outside), 0644u);
}

// The tool server's own log is checked as the web server's are: a link in its place (the default
// name, or the one helvane.json gives, relative to the data folder) is named in the alert and
// nothing starts; the file the link names stays as it was.
TEST_F(LauncherServices, ALinkInPlaceOfTheToolServersLogIsRefused) {
  for (const std::string configured : {"", "logs/own.log"}) {
    SCOPED_TRACE(configured);
    LauncherFixture fx;
    addFourHelpers(fx);
    fx.services().prepareDirectories();
    std::string log = fx.logs() + "/helvane.log";
    if (!configured.empty()) {
      fx.services().ensureAgentConfig();
      std::string config = read_file(fx.config("helvane.json"));
      const std::string file = "\"file\": \"" + fx.logs() + "/helvane.log\"";
      ASSERT_NE(config.find(file), std::string::npos) << config;
      config.replace(config.find(file), file.size(), "\"file\": \"" + configured + "\"");
      fx.services().writeAlways(fx.config("helvane.json"), config);
      log = fx.data() + "/" + configured;
    }
    const std::string victim = fx.dir.write("victim.txt", "the user's own file\n");
    std::filesystem::create_symlink(victim, log);
    expectStartFails(fx, "Cannot open log: " + log + " (it is a symbolic link)");
    EXPECT_EQ(read_file(victim), "the user's own file\n");
    EXPECT_FALSE(std::filesystem::exists(fx.record("mcp.txt")));
  }
}

// Every log of the suite stays bounded while the services run: one that a service opens itself
// (nginx's access log, grown by requests from any account) is renamed to ".bak" and the service
// told to reopen it; one that holds a service's output (the daemon's) is copied to ".bak" and
// emptied in place, and the service's next lines start it again. An older copy is replaced.
TEST_F(LauncherServices, EveryLogIsBoundedWhileTheServicesRun) {
  f.settings.maximumLogBytes = 10000;
  f.settings.logCheckInterval = 20ms;
  const std::string rec = f.record("brastel");
  // A daemon that prints 30,000 bytes at its start, then a line each time the test asks for one.
  const std::string daemon = f.dir.write("Ambrevo.app/Contents/Helpers/brastel",
      "#!/bin/sh\ntrap 'exit 0' TERM\ntrap 'echo after the rotation' USR2\n"
      "i=0; while [ $i -lt 300 ]; do printf '%099d\\n' $i; i=$((i+1)); done\n"
      "echo $$ >> '" + rec + ".ready'\nwhile :; do sleep 0.02; done\n");
  ::chmod(daemon.c_str(), 0755);
  auto& s = f.services();
  s.prepareDirectories();
  const std::string logs = f.logs();
  f.dir.write("home/.local/state/Ambrevo/nginx-access.log.bak", "an older copy\n");
  s.applicationDidFinishLaunching();
  startAndSettle();
  const std::string access = logs + "/nginx-access.log";
  {
    std::ofstream grow(access, std::ios::app);
    grow << std::string(12000, 'r');
  }
  auto size = [](const std::string& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<long long>(n);
  };
  ASSERT_TRUE(f.loop.runUntil([&] { return size(logs + "/brastel.log.bak") == 30000 && size(access + ".bak") == 12000; },
                              10s))
      << size(logs + "/brastel.log.bak") << " " << size(access + ".bak");
  EXPECT_EQ(size(access), 0);
  EXPECT_EQ(modeOf(access), 0600u);
  EXPECT_EQ(modeOf(logs + "/brastel.log.bak"), 0600u);
  EXPECT_TRUE(f.loop.runUntil(
      [&] { return std::filesystem::exists(f.record("nginx.sig")) && read_file(f.record("nginx.sig")) == "USR1\n"; },
      5s));
  EXPECT_FALSE(std::filesystem::exists(f.record("php.sig")));
  // The daemon goes on writing into its emptied log, from the start.
  EXPECT_LE(size(logs + "/brastel.log"), 0);
  auto it = s.processes().find("brastel");
  ASSERT_NE(it, s.processes().end());
  it->second->signal(SIGUSR2);
  EXPECT_TRUE(f.loop.runUntil([&] { return read_file(logs + "/brastel.log") == "after the rotation\n"; }, 5s))
      << read_file(logs + "/brastel.log").substr(0, 200);
  EXPECT_TRUE(s.started());
}

TEST_F(LauncherServices, MissingDaemonOrToolServerIsSkipped) {
  std::filesystem::remove(f.helpers + "/brastel");
  ::chmod((f.helpers + "/helvane").c_str(), 0644);  // not executable: skipped as well
  auto& s = f.services();
  s.applicationDidFinishLaunching();
  startAndSettle();
  EXPECT_TRUE(s.started());
  std::vector<std::string> names;
  for (auto& [name, p] : s.processes()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"nginx", "php"}));
  // Running once the web application has answered, which the readiness step tells.
  ASSERT_TRUE(waitForSteps(1));
  s.updateStatus();
  EXPECT_EQ(s.statusLine()->title, "Running \u00b7 localhost:8081");
  EXPECT_TRUE(f.frontEnd.alerts.empty());
}

TEST_F(LauncherServices, MissingWebServerStopsWhatStartedAndShowsTheHelperPath) {
  std::filesystem::remove(f.helpers + "/php-fpm");
  testing::internal::CaptureStderr();
  f.services().startSelected();
  std::string err = testing::internal::GetCapturedStderr();
  const std::string message = "Missing helper: " + f.helpers + "/php-fpm";
  EXPECT_EQ(f.frontEnd.alerts, std::vector<std::string>{"Ambrevo: " + message});
  EXPECT_NE(err.find("Ambrevo: " + message + "\n"), std::string::npos);
  EXPECT_FALSE(f.services().started());
  EXPECT_FALSE(f.services().launching());
  EXPECT_TRUE(f.services().processes().empty());
  // brastel and helvane were launched first (their logs were opened), then stopped again.
  EXPECT_TRUE(std::filesystem::exists(f.logs() + "/brastel.log"));
  EXPECT_TRUE(std::filesystem::exists(f.logs() + "/helvane-stdout.log"));
  EXPECT_FALSE(std::filesystem::exists(f.logs() + "/php-fpm-stdout.log"));
}

// A failure part-way through the start stops what had started and shows the error alone.
TEST(LauncherServiceStart, FailuresAfterTheFirstLaunchStopWhatStarted) {
  struct Case {
    const char* name;
    std::function<void(LauncherFixture&)> breakIt;
    std::function<std::string(LauncherFixture&)> message;
  };
  const Case cases[] = {
      {"log cannot be opened",
       [](LauncherFixture& g) { std::filesystem::create_directories(g.logs() + "/php-fpm-stdout.log"); },
       [](LauncherFixture& g) { return "Cannot open log: " + g.logs() + "/php-fpm-stdout.log"; }},
      {"helper cannot be launched",
       [](LauncherFixture& g) {
         std::string path = g.dir.write("Ambrevo.app/Contents/Helpers/php-fpm", "#!/nonexistent/interpreter\n");
         ::chmod(path.c_str(), 0755);
       },
       [](LauncherFixture& g) { return "Cannot launch " + g.helpers + "/php-fpm: No such file or directory"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherFixture g;
    addFourHelpers(g);
    g.services().prepareDirectories();
    c.breakIt(g);
    expectStartFails(g, c.message(g));
    EXPECT_TRUE(g.services().processes().empty());
  }
}

// Checks before the start: nothing is launched, and the alert says what is wrong and where.
TEST(LauncherServiceStart, RefusalsBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::function<void(LauncherFixture&)> setUp;
    std::function<std::string(LauncherFixture&)> message;
    bool foldersMade;
  };
  static int takenPort = 0;
  static int listener = -1;
  const Case cases[] = {
      {"bundled template without its placeholder", [](LauncherFixture& g) { g.writeTemplate("no placeholder\n"); },
       [](LauncherFixture&) { return std::string("Invalid bundled RAG config template"); }, true},
      {"a data folder holding \"$\"",
       [](LauncherFixture& g) { g.variables = {{"HOME", g.home}, {"XDG_DATA_HOME", g.home + "/da$ta"}}; },
       [](LauncherFixture& g) {
         return "Unsupported \"$\" in path: " + g.home +
                "/da$ta/Ambrevo (the web server cannot use it; choose a folder without \"$\")";
       },
       false},
      {"a cache folder too long for php-fpm's socket",
       [](LauncherFixture& g) {
         g.variables = {{"HOME", g.home}, {"XDG_CACHE_HOME", g.home + "/" + std::string(100, 'c')}};
       },
       [](LauncherFixture& g) {
         return "Path too long for php-fpm's socket: " + g.home + "/" + std::string(100, 'c') +
                "/Ambrevo/run/php/php-fpm.sock (at most 107 bytes; choose a shorter cache folder)";
       },
       false},
      {"a log the web server writes cannot be made private",
       [](LauncherFixture& g) { std::filesystem::create_directories(g.logs() + "/nginx-error.log"); },
       [](LauncherFixture& g) { return "Cannot open log: " + g.logs() + "/nginx-error.log"; }, true},
      // A link in a log's place would have the lines appended to the file it names.
      {"a log the web server writes is a link",
       [](LauncherFixture& g) {
         g.services().prepareDirectories();
         const std::string victim = g.dir.write("victim.txt", "the user's file\n");
         std::filesystem::create_symlink(victim, g.logs() + "/nginx-access.log");
       },
       [](LauncherFixture& g) { return "Cannot open log: " + g.logs() + "/nginx-access.log (it is a symbolic link)"; },
       true},
      {"a service's own log is a link",
       [](LauncherFixture& g) {
         g.services().prepareDirectories();
         std::filesystem::create_symlink(g.dir.write("victim.txt", "the user's file\n"), g.logs() + "/brastel.log");
       },
       [](LauncherFixture& g) { return "Cannot open log: " + g.logs() + "/brastel.log (it is a symbolic link)"; },
       true},
      {"a service port taken by another program",
       [](LauncherFixture& g) {
         listener = listen_loopback(takenPort);
         g.settings.servicePorts = {free_port(), takenPort};
       },
       [](LauncherFixture& g) {
         const std::string p = std::to_string(takenPort);
         return "Port " + p + " is in use by another program. Ambrevo needs the ports " +
                std::to_string(g.settings.servicePorts[0]) + " and " + p +
                " on 127.0.0.1: quit the program that uses port " + p +
                " (\"ss -ltnp\" shows which one), then choose Start Services.";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherFixture g;
    addFourHelpers(g);
    c.setUp(g);
    expectStartFails(g, c.message(g));
    EXPECT_FALSE(std::filesystem::exists(g.record("brastel.txt")));
    EXPECT_EQ(std::filesystem::exists(g.config("mcp-token.txt")), c.foldersMade);
    if (std::filesystem::exists(g.dir.path() + "/victim.txt")) {
      EXPECT_EQ(read_file(g.dir.path() + "/victim.txt"), "the user's file\n");
    }
    if (listener >= 0) ::close(listener);
    listener = -1;
  }
}

TEST_F(LauncherServices, ServiceIgnoringItsSignalIsKilledWithItsWholeGroup) {
  LauncherFixture g;
  g.settings.stopWaitSteps = 30;
  g.settings.stopWaitStep = 100ms;
  g.addFakeHelper("php-fpm", "php");
  g.addFakeHelper("nginx", "nginx", /*ignoreSignals=*/true);
  g.services().startSelected();
  ASSERT_TRUE(g.settle());
  pid_t worker = std::stoi(read_file(g.record("nginx.worker")));
  pid_t master = g.services().processes().at("nginx")->pid();
  auto began = std::chrono::steady_clock::now();
  g.services().stopAll();
  auto took = std::chrono::steady_clock::now() - began;
  // The wait lasts its 3 seconds and no longer than it takes a loaded machine to kill a group.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(process_gone(master));
  EXPECT_TRUE(WaitUntil([&] { return process_gone(worker); }, 10s)) << "a worker of the service survived";
}

// The tool server ends its jobs and terminals within the grace periods of its configuration before
// it exits: the launcher waits that long (both graces and two seconds more) before it kills it, so
// that its shutdown is never cut short, and no longer than that.
TEST_F(LauncherServices, TheToolServerGetsItsGraceBeforeItIsKilled) {
  for (const bool endsInTime : {true, false}) {
    SCOPED_TRACE(endsInTime ? "ends within its grace" : "outlives its grace");
    LauncherFixture g;
    addFourHelpers(g);
    // Needs 4 s after SIGTERM, more than the usual 3 s; the graces give it 1.5 + 1.5 + 2 s.
    const std::string rec = g.record("mcp");
    const std::string tool = g.dir.write("Ambrevo.app/Contents/Helpers/helvane",
        "#!/bin/sh\ntrap 'sleep " + std::string(endsInTime ? "4" : "8") + "; echo ended >> \"" + rec +
            ".sig\"; exit 0' TERM\necho $$ >> '" + rec + ".ready'\nwhile :; do sleep 0.05; done\n");
    ::chmod(tool.c_str(), 0755);
    g.services().prepareDirectories();
    g.services().ensureAgentConfig();
    std::string config = read_file(g.config("helvane.json"));
    config.replace(config.find("\"processes\": {"), 15, "\"processes\": {\n    \"termination_grace_ms\": 1500,");
    config.replace(config.find("\"terminal\": {"), 14, "\"terminal\": {\n    \"termination_grace_ms\": 1500,");
    g.services().writeAlways(g.config("helvane.json"), config);
    g.services().startSelected();
    ASSERT_TRUE(g.settle());
    const auto began = std::chrono::steady_clock::now();
    g.services().stopAll();
    const auto took = std::chrono::steady_clock::now() - began;
    if (endsInTime) {
      EXPECT_EQ(read_file(rec + ".sig"), "ended\n");
      EXPECT_GE(took, 3900ms);
    } else {
      EXPECT_FALSE(std::filesystem::exists(rec + ".sig"));
      EXPECT_GE(took, 4900ms);
    }
    EXPECT_LT(took, 7s);
  }
}

TEST_F(LauncherServices, WorkersOfAServiceWhoseMainProcessEndedAreKilledToo) {
  LauncherFixture g;
  g.addFakeHelper("php-fpm", "php");
  g.addFakeHelper("nginx", "nginx", /*ignoreSignals=*/true);
  g.services().startSelected();
  ASSERT_TRUE(g.settle());
  pid_t worker = std::stoi(read_file(g.record("nginx.worker")));
  pid_t master = g.services().processes().at("nginx")->pid();
  ::kill(master, SIGKILL);
  ASSERT_TRUE(g.loop.runUntil([&] { return !g.services().processes().at("nginx")->isRunning(); }, 10s));
  EXPECT_FALSE(process_gone(worker));
  // Until the final kill, the ended master keeps its id, so the group id the kill is sent to
  // cannot have passed to another process group.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(master))) << "the ended master was reaped early";
  g.services().stopAll();
  // Gone by the time the stop returns: a start right after it finds the service's ports free.
  EXPECT_TRUE(process_gone(worker)) << "the worker outlived its service";
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(master))) << "the ended master was never reaped";
}

TEST_F(LauncherServices, StatusAndEnablingFollowTheState) {
  auto& s = f.services();
  s.applicationDidFinishLaunching();
  // Before the automatic start has run.
  EXPECT_EQ(s.statusLine()->title, "Stopped");
  EXPECT_FALSE(s.statusLine()->enabled);
  EXPECT_EQ(f.app.statusItem()->title, "AMB");
  EXPECT_TRUE(s.startItem()->enabled);
  EXPECT_FALSE(s.stopItem()->enabled);

  auto enabledOf = [](const std::shared_ptr<amb::Menu>& menu) {
    std::map<std::string, bool> out;
    for (auto& item : menu->items)
      if (!item->separator) out[item->title] = item->enabled;
    return out;
  };
  // Every menu shows the same states: the Dock menu made now, the application menu and the status
  // menu as they are.
  auto expectEnabled = [&](bool start, bool stop, bool restart) {
    for (const auto& menu : {s.applicationDockMenu(), f.app.mainMenu()->items[0]->submenu, f.app.statusItem()->menu}) {
      auto enabled = enabledOf(menu);
      EXPECT_EQ(enabled["Start Services"], start);
      EXPECT_EQ(enabled["Stop Services"], stop);
      EXPECT_EQ(enabled["Restart Services"], restart);
    }
  };
  expectEnabled(true, false, true);

  // The automatic start runs from the main queue; the status says "Starting…" until the web
  // application has answered.
  ASSERT_TRUE(f.loop.runUntil([&] { return s.started(); }, 30s));
  ASSERT_TRUE(f.settle());
  ASSERT_TRUE(f.loop.runUntil([&] { return s.statusLine()->title == "Running \u00b7 localhost:8081"; }, 10s));
  EXPECT_EQ(f.app.statusItem()->title, "AMB \u25cf");
  EXPECT_FALSE(s.startItem()->enabled);
  EXPECT_TRUE(s.stopItem()->enabled);
  EXPECT_EQ(f.frontEnd.statuses.front(), "AMB | Stopped");
  EXPECT_NE(std::find(f.frontEnd.statuses.begin(), f.frontEnd.statuses.end(), "AMB | Starting\u2026"),
            f.frontEnd.statuses.end());
  expectEnabled(false, true, true);

  EXPECT_TRUE(f.frontEnd.details.empty());

  // A service that ends on its own: the timer turns the display to Degraded, naming the service and
  // how it ended, reaps it at once, and names the log folder once.
  const pid_t mcp = s.processes().at("mcp")->pid();
  ::kill(mcp, SIGKILL);
  ASSERT_TRUE(f.loop.runUntil(
      [&] {
        return s.statusLine()->title ==
               "Degraded \u00b7 helvane stopped (killed by signal 9) \u2014 r restarts it";
      },
      10s))
      << s.statusLine()->title;
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(mcp))) << "the ended service was not reaped";
  EXPECT_EQ(f.app.statusItem()->title, "AMB");
  EXPECT_TRUE(s.stopItem()->enabled);
  s.updateStatus();
  s.updateStatus();
  EXPECT_EQ(f.frontEnd.details, std::vector<std::string>{"Logs: " + f.logs()});

  // Start while started does nothing; restart stops and starts again.
  size_t before = f.frontEnd.statuses.size();
  s.startSelected();
  EXPECT_EQ(f.frontEnd.statuses.size(), before);
  s.restartSelected();
  EXPECT_TRUE(s.started());
  ASSERT_TRUE(f.settle());
  EXPECT_TRUE(f.loop.runUntil([&] { return s.statusLine()->title == "Running \u00b7 localhost:8081"; }, 10s));
  EXPECT_EQ(read_file(f.record("nginx.sig")), "QUIT\n");
  EXPECT_FALSE(std::filesystem::exists(f.record("mcp.sig")));  // it had ended before the restart

  s.stopSelected();
  EXPECT_EQ(s.statusLine()->title, "Stopped");
  expectEnabled(true, false, true);
}

// The status says "Starting…" while the services run but the web application has not answered
// yet, and "Running" only once it has.
TEST_F(LauncherServices, StartingUntilTheWebApplicationAnswers) {
  f.settings.readinessTries = 400;
  f.settings.readinessPause = 20ms;
  f.web.setStatus(503);
  auto& s = f.services();
  s.applicationDidFinishLaunching();
  ASSERT_TRUE(f.loop.runUntil([&] { return s.started(); }, 30s));
  ASSERT_TRUE(f.settle());
  ASSERT_TRUE(f.loop.runUntil([&] { return f.web.answeredWith(503) >= 3; }, 10s));
  s.updateStatus();
  EXPECT_EQ(s.statusLine()->title, "Starting\u2026");
  EXPECT_EQ(f.app.statusItem()->title, "AMB");
  EXPECT_TRUE(s.stopItem()->enabled);
  f.web.setStatus(200);
  EXPECT_TRUE(f.loop.runUntil([&] { return s.statusLine()->title == "Running \u00b7 localhost:8081"; }, 10s));
  EXPECT_EQ(f.app.statusItem()->title, "AMB \u25cf");
}

TEST_F(LauncherServices, MenusHoldTheirRowsInOrder) {
  auto& s = f.services();
  s.applicationDidFinishLaunching();
  auto rows = [](const std::shared_ptr<amb::Menu>& menu) {
    std::vector<std::string> out;
    for (auto& item : menu->items)
      out.push_back(item->separator ? "-" : item->title + (item->keyEquivalent.empty() ? "" : "/" + item->keyEquivalent));
    return out;
  };
  EXPECT_EQ(rows(f.app.statusItem()->menu),
            (std::vector<std::string>{"Stopped", "-", "Open Ambrevo/o", "Start Services/s", "Stop Services/t",
                                      "Restart Services", "-", "Open Agent Config", "Open RAG Config", "-",
                                      "Show Data Folder", "Show Logs", "Show Initial Password File", "-",
                                      "Quit Ambrevo/q"}));
  ASSERT_EQ(f.app.mainMenu()->items.size(), 1u);
  EXPECT_EQ(f.app.mainMenu()->items[0]->title, "");
  EXPECT_EQ(rows(f.app.mainMenu()->items[0]->submenu),
            (std::vector<std::string>{"Open Ambrevo/o", "-", "Start Services/s", "Stop Services/t", "Restart Services",
                                      "-", "Open Agent Config", "Open RAG Config", "-", "Show Data Folder",
                                      "Show Logs", "-", "Quit Ambrevo/q"}));
  EXPECT_EQ(rows(s.applicationDockMenu()),
            (std::vector<std::string>{"Open Ambrevo", "-", "Start Services", "Stop Services", "Restart Services", "-",
                                      "Open Agent Config", "Open RAG Config", "-", "Show Data Folder", "Show Logs",
                                      "-", "Quit Ambrevo"}));
  f.loop.quit();  // the automatic start is not wanted here
}

TEST_F(LauncherServices, ReadinessFailureAlertsOnceAndLeavesServicesRunning) {
  f.web.setStatus(503);
  f.settings.readinessTries = 3;
  f.settings.readinessPause = 10ms;
  startAndSettle();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(waitForSteps(1));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(steps, std::vector<std::string>{"alerted"});
  EXPECT_EQ(f.frontEnd.alerts,
            std::vector<std::string>{"Ambrevo: Ambrevo did not respond on port 8081. Check the logs."});
  EXPECT_EQ(f.web.requests(), 3);
  EXPECT_TRUE(f.services().started());
  EXPECT_TRUE(f.workspace.opened.empty());
}

// Another program on the web port answers as well: only an answer that carries this start's
// mark counts.
TEST(LauncherReadiness, OnlyThisStartsWebServerCounts) {
  struct Case {
    const char* name;
    std::function<std::string(LauncherFixture&)> mark;
    std::string step;
  };
  const Case cases[] = {
      {"a program that is not the web server", [](LauncherFixture&) { return std::string(); }, "alerted"},
      {"a web server of an earlier start", [](LauncherFixture&) { return std::string(64, 'a'); }, "alerted"},
      {"this start's web server", [](LauncherFixture& g) { return g.currentMark(); }, "opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherFixture g;
    addFourHelpers(g);
    std::vector<std::string> steps;
    g.settings.readinessStepRan = [&](const std::string& outcome) { steps.push_back(outcome); };
    g.settings.readinessTries = 3;
    g.settings.readinessPause = 10ms;
    g.web.setMark([&g, &c] { return c.mark(g); });
    testing::internal::CaptureStderr();
    g.services().startSelected();
    ASSERT_TRUE(g.settle());
    ASSERT_TRUE(g.loop.runUntil([&] { return !steps.empty(); }, 10s));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(steps, std::vector<std::string>{c.step});
    EXPECT_EQ(g.web.answeredWith(200), c.step == "opened" ? 1 : 3);
    EXPECT_EQ(g.workspace.opened.size(), c.step == "opened" ? 1u : 0u);
    EXPECT_EQ(g.frontEnd.alerts.size(), c.step == "alerted" ? 1u : 0u);
  }
}

TEST_F(LauncherServices, NoBrowserWhenTheWebServerEndedBeforeTheAnswer) {
  f.web.setStatus(503);
  f.settings.readinessTries = 500;
  f.settings.readinessPause = 5ms;
  startAndSettle();
  ::kill(f.services().processes().at("nginx")->pid(), SIGKILL);
  ASSERT_TRUE(f.loop.runUntil([&] { return !f.services().processes().at("nginx")->isRunning(); }, 10s));
  ASSERT_TRUE(f.services().started());
  f.web.setStatus(200);
  // The probe's next answer is a success; the success step finds nginx ended.
  ASSERT_TRUE(waitForSteps(1));
  EXPECT_EQ(steps, std::vector<std::string>{"not running"});
  EXPECT_EQ(f.web.answeredWith(200), 1);
  EXPECT_TRUE(f.workspace.opened.empty());
  EXPECT_TRUE(f.frontEnd.alerts.empty());
}

// Each start's readiness steps belong to it: once the start is stopped or replaced, they do nothing.
TEST_F(LauncherServices, StepsOfAStoppedOrReplacedStartDoNothing) {
  f.web.setStatus(503);
  f.settings.readinessTries = 500;
  f.settings.readinessPause = 5ms;
  startAndSettle();
  ASSERT_TRUE(WaitUntil([&] { return f.web.requests() >= 1; }));
  f.services().stopSelected();
  ASSERT_TRUE(waitForSteps(1));
  EXPECT_EQ(steps, std::vector<std::string>{"outdated"});
  const int requestsAfterStop = f.web.requests();

  // A restart while the first probe still runs: one page, from the second start.
  startAndSettle();
  ASSERT_TRUE(WaitUntil([&] { return f.web.requests() > requestsAfterStop; }));
  f.services().restartSelected();
  ASSERT_TRUE(f.settle());
  f.web.setStatus(200);
  ASSERT_TRUE(waitForSteps(3));
  // The replaced start's step may come before or after the new start's.
  std::sort(steps.begin() + 1, steps.end());
  EXPECT_EQ(steps, (std::vector<std::string>{"outdated", "opened", "outdated"}));
  EXPECT_EQ(f.workspace.opened, std::vector<std::string>{"http://127.0.0.1:8081/"});
  EXPECT_TRUE(f.frontEnd.alerts.empty());
}

TEST_F(LauncherServices, ASecondLauncherOfTheUserAlertsAndEnds) {
  startAndSettle();
  amb::MainLoop loop2;
  FakeFrontEnd frontEnd2;
  FakeWorkspace workspace2;
  amb::Application app2(loop2, frontEnd2, workspace2);
  auto second = f.servicesFor(app2);
  testing::internal::CaptureStderr();
  second->applicationDidFinishLaunching();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(frontEnd2.alerts, std::vector<std::string>{"Ambrevo: Ambrevo is already running"});
  EXPECT_TRUE(loop2.quitting());
  EXPECT_EQ(app2.exitStatus(), 1);
  EXPECT_TRUE(workspace2.opened.empty());
  // The first one and its services are untouched.
  EXPECT_TRUE(f.services().started());
  for (auto& [name, p] : f.services().processes()) EXPECT_TRUE(p->isRunning()) << name;
  EXPECT_FALSE(std::filesystem::exists(f.record("nginx.sig")));

  // Once the first has ended, a new one runs.
  std::shared_ptr<amb::Services> third;
  {
    f.services().stopAll();
    std::weak_ptr<amb::Services> first = f.services_;
    f.services_.reset();
    f.app.setDelegate(std::weak_ptr<amb::AppDelegate>());
    // The lock goes with the first launcher, which its readiness thread may still hold a moment.
    ASSERT_TRUE(f.loop.runUntil([&] { return first.expired(); }, std::chrono::seconds(30)));
  }
  amb::MainLoop loop3;
  FakeFrontEnd frontEnd3;
  amb::Application app3(loop3, frontEnd3, workspace2);
  third = f.servicesFor(app3);
  third->applicationDidFinishLaunching();
  EXPECT_TRUE(frontEnd3.alerts.empty());
  EXPECT_FALSE(loop3.quitting());
  loop3.quit();
}

// A second launcher of the user with another cache folder (so another run folder and lock there)
// but the same data folder: its start finds the data folder's lock taken, says so and ends, and
// nothing of it runs beside the first one's services.
TEST_F(LauncherServices, ASecondLauncherWithAnotherCacheFolderAlertsAndEnds) {
  startAndSettle();
  const std::string nginxStarts = read_file(f.record("nginx.ready"));
  amb::MainLoop loop2;
  FakeFrontEnd frontEnd2;
  FakeWorkspace workspace2;
  amb::Application app2(loop2, frontEnd2, workspace2);
  const std::string otherCache = f.dir.path() + "/other-cache";
  auto second = std::make_shared<amb::Services>(
      app2, amb::Bundle(f.bundle), amb::UserFolders::fromVariables({{"HOME", f.home}, {"XDG_CACHE_HOME", otherCache}}),
      f.random, f.settings);
  app2.setDelegate(second);
  testing::internal::CaptureStderr();
  second->applicationDidFinishLaunching();
  EXPECT_TRUE(loop2.runUntil([&] { return loop2.quitting(); }, 30s));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(frontEnd2.alerts, std::vector<std::string>{"Ambrevo: Ambrevo is already running (another launcher uses "
                                                       "the data folder " + f.data() + ")"});
  EXPECT_EQ(app2.exitStatus(), 1);
  EXPECT_FALSE(second->started());
  EXPECT_TRUE(second->processes().empty());
  EXPECT_EQ(read_file(f.record("nginx.ready")), nginxStarts);
  EXPECT_TRUE(f.services().started());
  for (auto& [name, p] : f.services().processes()) EXPECT_TRUE(p->isRunning()) << name;
  EXPECT_FALSE(std::filesystem::exists(f.record("nginx.sig")));
}

// The lock lies in the run folder: a launcher whose run folder others can change says so by name
// and ends, as one whose lock is taken does.
TEST_F(LauncherServices, ALauncherWhoseRunFolderOthersCanChangeAlertsAndEnds) {
  const std::string run = f.cache() + "/run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0777);
  testing::internal::CaptureStderr();
  f.services().applicationDidFinishLaunching();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.frontEnd.alerts, std::vector<std::string>{"Ambrevo: The folder " + run +
                                                        " can be changed by other accounts (mode 0777). Check what "
                                                        "it holds and make it private (chmod 700), then start "
                                                        "again."});
  EXPECT_TRUE(f.loop.quitting());
  EXPECT_EQ(f.app.exitStatus(), 1);
  EXPECT_FALSE(std::filesystem::exists(run + "/ambrevo.lock"));
}

// Processes a test starts as an earlier launcher's services or as strangers; whatever is left of
// them is killed when the test ends, however it ends.
class Spawned {
 public:
  ~Spawned() {
    for (auto& child : children_) child->killGroup();
  }
  pid_t operator()(const std::string& program, std::vector<std::string> args) {
    children_.push_back(std::make_unique<amb::ChildProcess>(program, std::move(args)));
    children_.back()->launch();
    return children_.back()->pid();
  }

 private:
  std::vector<std::unique_ptr<amb::ChildProcess>> children_;
};

// Writes the record by which a launcher finds a service it started: the process id and its
// start time, shifted by `startShift` to name a process that has since ended.
void recordAs(LauncherFixture& f, const std::string& name, pid_t pid, long long startShift = 0) {
  auto info = amb::ProcessTable::read(pid);
  ASSERT_TRUE(info.has_value());
  f.dir.write("home/.cache/Ambrevo/run/service-" + name + ".pid",
              std::to_string(pid) + " " + std::to_string(info->startTime + startShift) + "\n");
}

// A program that runs far longer than any test can take; the test ends it.
const char kLongSleep[] = "100000";

// A launcher that ended without stopping its services (killed): the next start stops them,
// and nothing that merely took over a recorded process id.
TEST_F(LauncherServices, ServicesLeftByAnEarlierLauncherAreStoppedAndNothingElse) {
  f.services().prepareDirectories();
  const std::string run = f.cache() + "/run";
  Spawned spawn;
  // Left behind: nginx (with a worker that ignores its first signal) and helvane.
  f.addFakeHelper("nginx", "old-nginx", /*ignoreSignals=*/true);
  f.addFakeHelper("helvane", "old-mcp");
  const pid_t oldNginx = spawn(f.helpers + "/nginx", {});
  const pid_t oldMcp = spawn(f.helpers + "/helvane", {});
  ASSERT_TRUE(WaitUntil([&] { return f.helperReady("old-nginx") && f.helperReady("old-mcp"); }));
  const pid_t oldWorker = std::stoi(read_file(f.record("old-nginx.worker")));
  recordAs(f, "nginx", oldNginx);
  recordAs(f, "mcp", oldMcp);
  // Not ours: a program that is no helper of the bundle, and a helper whose recorded start time
  // says the id has passed to a new process since.
  const pid_t stranger = spawn("/bin/sleep", {kLongSleep});
  f.addFakeHelper("php-fpm", "newer-php");
  const pid_t newer = spawn(f.helpers + "/php-fpm", {});
  ASSERT_TRUE(WaitUntil([&] { return f.helperReady("newer-php"); }));
  recordAs(f, "php", stranger);
  recordAs(f, "brastel", newer, -1);
  addFourHelpers(f);

  startAndSettle();
  EXPECT_EQ(read_file(f.record("old-mcp.sig")), "TERM\n");
  EXPECT_TRUE(process_gone(oldNginx));
  EXPECT_TRUE(process_gone(oldWorker)) << "the worker of the earlier nginx survived";
  EXPECT_TRUE(process_gone(oldMcp));
  EXPECT_FALSE(process_gone(stranger));
  EXPECT_FALSE(process_gone(newer));
  EXPECT_FALSE(std::filesystem::exists(f.record("newer-php.sig")));
  // The records now name this start's services.
  EXPECT_EQ(read_file(run + "/service-nginx.pid").substr(0, read_file(run + "/service-nginx.pid").find(' ')),
            std::to_string(f.services().processes().at("nginx")->pid()));
}

// The services of a launcher that was killed are found again by a launcher of a copy of the
// bundle in another folder (and so by the first bundle's launcher after that one): they run
// programs of the services' names, of this user, with the recorded start times.
TEST_F(LauncherServices, ServicesLeftByALauncherOfAnotherBundleFolderAreStopped) {
  f.services().prepareDirectories();
  const std::string other = f.dir.path() + "/elsewhere/Ambrevo.app/Contents/Helpers";
  std::filesystem::create_directories(other);
  const std::map<std::string, std::string> executables = {
      {"brastel", "brastel"}, {"mcp", "helvane"}, {"php", "php-fpm"}, {"nginx", "nginx"}};
  for (const auto& [name, executable] : executables) {
    f.addFakeHelper(executable, "old-" + name);
    std::filesystem::copy_file(f.helpers + "/" + executable, other + "/" + executable);
  }
  addFourHelpers(f);
  Spawned spawn;
  std::map<std::string, pid_t> old;
  for (const auto& [name, executable] : executables) old[name] = spawn(other + "/" + executable, {});
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& [name, executable] : executables)
      if (!f.helperReady("old-" + name)) return false;
    return true;
  }));
  for (const auto& [name, pid] : old) recordAs(f, name, pid);

  startAndSettle();
  EXPECT_TRUE(f.frontEnd.alerts.empty()) << ::testing::PrintToString(f.frontEnd.alerts);
  for (const auto& [name, pid] : old) {
    EXPECT_TRUE(process_gone(pid)) << name << " of the other bundle still runs";
    EXPECT_EQ(read_file(f.record("old-" + name + ".sig")), name == "nginx" || name == "php" ? "QUIT\n" : "TERM\n")
        << name;
    // The record now names this start's service.
    const std::string now = std::to_string(f.services().processes().at(name)->pid()) + " ";
    EXPECT_EQ(read_file(f.cache() + "/run/service-" + name + ".pid").rfind(now, 0), 0u) << name;
  }
}

// A process that was recorded as an earlier start's service but is not recognised as one (here it
// runs another program) is neither signalled nor forgotten: its record stays, and when a service
// port is in use the alert names it.
TEST_F(LauncherServices, AnEarlierStartsProcessThatCannotBeStoppedIsNamedWhenAPortIsInUse) {
  int port = 0;
  const int held = ambtest::listen_loopback(port, 1);
  ASSERT_GE(held, 0);
  f.settings.servicePorts = {port};
  f.services().prepareDirectories();
  Spawned spawn;
  const pid_t stranger = spawn("/bin/sleep", {kLongSleep});
  recordAs(f, "nginx", stranger);
  const std::string record = f.cache() + "/run/service-nginx.pid";
  const std::string recorded = read_file(record);
  const std::string id = std::to_string(stranger);
  expectStartFails(f, "Port " + std::to_string(port) +
                          " is in use. Processes of an earlier start of Ambrevo still run and cannot be stopped by "
                          "this launcher (process ids " +
                          id + "): check them (\"ps -o pid,user,args -p " + id +
                          "\") and end them, then choose Start Services.");
  ::close(held);
  EXPECT_FALSE(process_gone(stranger));
  EXPECT_EQ(read_file(record), recorded);
}

// The tool server writes its log to its own file, which it rotates, and a copy of every line to
// standard output: the copy is not kept, so the captured log grows only by what the tool server
// prints on standard error. A configuration without a log file keeps standard output.
TEST_F(LauncherServices, TheToolServersCapturedLogStaysSmall) {
  const std::string rec = f.record("mcp");
  std::string script =
      "#!/bin/sh\n"
      "trap 'exit 0' TERM\n"
      "i=0; while [ $i -lt 3000 ]; do echo \"2026-01-01 00:00:00.000 [REQ-$i] POST /mcp 401\"; i=$((i+1)); done\n"
      "echo 'log file error: a warning on standard error' >&2\n"
      "echo $$ >> '" + rec + ".ready'\n"
      "while :; do sleep 0.05; done\n";
  ::chmod(f.dir.write("Ambrevo.app/Contents/Helpers/helvane", script).c_str(), 0755);
  const std::string log = f.logs() + "/helvane-stdout.log";

  startAndSettle();
  f.services().stopAll();
  EXPECT_EQ(read_file(log), "log file error: a warning on standard error\n");

  // Without a log file of its own, standard output is the tool server's only log.
  std::string config = read_file(f.config("helvane.json"));
  const std::string file = "\"file\": \"" + f.logs() + "/helvane.log\"";
  ASSERT_NE(config.find(file), std::string::npos) << config;
  config.replace(config.find(file), file.size(), "\"file\": \"\"");
  f.services().writeAlways(f.config("helvane.json"), config);
  startAndSettle();
  f.services().stopAll();
  EXPECT_NE(read_file(log).find("[REQ-2999] POST /mcp 401\n"), std::string::npos);
}

TEST_F(LauncherServices, OpenActions) {
  auto& s = f.services();
  s.openBrowser();
  s.applicationShouldHandleReopen(true);
  s.openData();
  s.openLogs();
  s.openPassword();
  EXPECT_EQ(f.workspace.opened,
            (std::vector<std::string>{"http://127.0.0.1:8081/", "http://127.0.0.1:8081/", f.data(), f.logs(),
                                      f.config("initial-admin-password.txt")}));
  f.workspace.opened.clear();

  // A missing configuration file is made first, then opened.
  s.openAgentConfig();
  EXPECT_EQ(f.workspace.opened, std::vector<std::string>{f.config("helvane.json")});
  EXPECT_TRUE(std::filesystem::exists(f.config("mcp-token.txt")));

  // The workspace refuses: the front end's editor opens the file; its failure is shown with the
  // file's path.
  f.workspace.result = false;
  f.workspace.opened.clear();
  s.openAgentConfig();
  EXPECT_EQ(f.frontEnd.edited, std::vector<std::string>{f.config("helvane.json")});
  EXPECT_TRUE(f.frontEnd.alerts.empty());
  LauncherFixture g;
  g.workspace.result = false;
  g.frontEnd.editFailure = "Command failed: /usr/bin/editor (exit 1)";
  testing::internal::CaptureStderr();
  g.services().openRAGConfig();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g.frontEnd.alerts, std::vector<std::string>{"Ambrevo: Cannot open brastel.conf: Command failed: "
                                                        "/usr/bin/editor (exit 1) (the file is " +
                                                        g.config("brastel.conf") + ")"});
  EXPECT_TRUE(std::filesystem::exists(g.config("brastel.conf")));

  // The file cannot be made: the alert names it.
  LauncherFixture h;
  h.writeTemplate("no placeholder");
  testing::internal::CaptureStderr();
  h.services().openRAGConfig();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.frontEnd.alerts, std::vector<std::string>{"Ambrevo: Cannot open brastel.conf: Invalid bundled RAG "
                                                        "config template (the file is " +
                                                        h.config("brastel.conf") + ")"});
}

TEST_F(LauncherServices, QuitStopsTheServicesAndEndsTheLoop) {
  startAndSettle();
  pid_t nginx = f.services().processes().at("nginx")->pid();
  f.services().quit();
  EXPECT_TRUE(f.loop.quitting());
  EXPECT_TRUE(process_gone(nginx));
  EXPECT_FALSE(f.services().started());
}

}  // namespace
}  // namespace ambtest
