#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "launcher/tests/launcher_fixture.h"

namespace ambtest {
namespace {

using namespace std::chrono_literals;

bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

class LauncherServices : public ::testing::Test {
 protected:
  void SetUp() override {
    f.addFakeHelper("brastel", "brastel");
    f.addFakeHelper("helvane", "mcp");
    f.addFakeHelper("php-fpm", "php");
    f.addFakeHelper("nginx", "nginx");
  }
  void startAndSettle() {
    f.services().startSelected();
    settle(f);
  }
  // Waits until every started fake helper has recorded its start and written its output line.
  static void settle(LauncherFixture& fx) {
    for (auto& [name, p] : fx.services().processes()) {
      std::string n = name;
      fx.loop.runUntil([&] { return std::filesystem::exists(fx.record(n + ".txt")) &&
                                    read_file(fx.record(n + ".txt")).find("stdin") != std::string::npos; }, 5s);
    }
    fx.loop.runUntil([&] { return std::filesystem::exists(fx.logs() + "/nginx-stdout.log") &&
                                  !read_file(fx.logs() + "/nginx-stdout.log").empty(); }, 5s);
  }
  LauncherFixture f;
};

TEST_F(LauncherServices, StartsFourServicesWithTheirCommandLinesAndStopsThemInOrder) {
  startAndSettle();
  auto& s = f.services();
  ASSERT_TRUE(s.started());
  EXPECT_FALSE(s.launching());
  ASSERT_EQ(s.processes().size(), 4u);

  const std::string config = f.data() + "/config";
  const std::string run = f.cache() + "/run";
  auto expectRecord = [&](const std::string& name, const std::string& args, const std::string& cwd) {
    std::string expected = "start\n" + args + "cwd " + cwd + "\nTMPDIR " + f.data() + "/tmp\nHOME " + f.home +
                           "\nstdin /dev/null\n";
    EXPECT_EQ(read_file(f.record(name + ".txt")), expected) << name;
  };
  expectRecord("brastel", "arg --config\narg " + config + "/brastel.conf\n", f.data());
  expectRecord("mcp", "arg " + config + "/helvane.json\n", f.data());
  expectRecord("php", "arg -F\narg -y\narg " + config + "/php-fpm.conf\narg --prefix\narg " + run + "/php\n", run);
  expectRecord("nginx", "arg -p\narg " + run + "/nginx/\narg -c\narg " + config + "/nginx.conf\narg -g\narg daemon off;\n",
               run);
  EXPECT_NE(read_file(f.logs() + "/nginx-stdout.log").find("output of nginx"), std::string::npos);

  // The readiness probe succeeds once and opens the browser once.
  EXPECT_TRUE(f.loop.runUntil([&] { return !f.workspace.opened.empty(); }, 5s));
  f.loop.runFor(50ms);
  EXPECT_EQ(f.workspace.opened, std::vector<std::string>{"http://127.0.0.1:8081/"});

  std::map<std::string, pid_t> pids;
  for (auto& [name, p] : s.processes()) pids[name] = p->pid();
  auto began = std::chrono::steady_clock::now();
  s.stopSelected();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_FALSE(s.started());
  EXPECT_TRUE(s.processes().empty());
  for (const char* n : {"nginx", "php"}) EXPECT_EQ(read_file(f.record(std::string(n) + ".sig")), "QUIT\n") << n;
  for (const char* n : {"mcp", "brastel"}) EXPECT_EQ(read_file(f.record(std::string(n) + ".sig")), "TERM\n") << n;
  for (auto& [name, pid] : pids) EXPECT_TRUE(processGone(pid)) << name;
  EXPECT_TRUE(f.frontEnd.alerts.empty());
}

TEST_F(LauncherServices, LogsAreAppendedAcrossStarts) {
  startAndSettle();
  f.services().stopAll();
  std::filesystem::remove(f.record("nginx.txt"));
  std::filesystem::remove(f.logs() + "/brastel.log");
  startAndSettle();
  f.loop.runUntil([&] { return read_file(f.logs() + "/nginx-stdout.log").size() > 16; }, 5s);
  f.services().stopAll();
  std::string log = read_file(f.logs() + "/nginx-stdout.log");
  EXPECT_EQ(log, "output of nginx\noutput of nginx\n");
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
    g.addFakeHelper("brastel", "brastel");
    g.addFakeHelper("helvane", "mcp");
    g.addFakeHelper("php-fpm", "php");
    g.addFakeHelper("nginx", "nginx");
    g.services().prepareDirectories();
    c.breakIt(g);
    testing::internal::CaptureStderr();
    g.services().startSelected();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.frontEnd.alerts, std::vector<std::string>{"Ambrevo: " + c.message(g)});
    EXPECT_FALSE(g.services().started());
    EXPECT_FALSE(g.services().launching());
    EXPECT_TRUE(g.services().processes().empty());
    EXPECT_FALSE(std::filesystem::exists(g.record("nginx.txt")));
  }
}

TEST_F(LauncherServices, PreparationFailureStartsNothing) {
  f.writeTemplate("no placeholder\n");
  testing::internal::CaptureStderr();
  f.services().startSelected();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.frontEnd.alerts, std::vector<std::string>{"Ambrevo: Invalid bundled RAG config template"});
  EXPECT_FALSE(f.services().started());
  EXPECT_FALSE(std::filesystem::exists(f.record("brastel.txt")));
}

TEST_F(LauncherServices, ServiceIgnoringItsSignalIsKilledWithItsWholeGroup) {
  LauncherFixture g;
  g.settings.stopWaitSteps = 30;
  g.settings.stopWaitStep = 100ms;
  g.addFakeHelper("php-fpm", "php");
  g.addFakeHelper("nginx", "nginx", /*ignoreSignals=*/true);
  g.services().startSelected();
  ASSERT_TRUE(g.loop.runUntil([&] { return std::filesystem::exists(g.record("nginx.worker")); }, 5s));
  g.loop.runFor(100ms);
  pid_t worker = std::stoi(read_file(g.record("nginx.worker")));
  pid_t master = g.services().processes().at("nginx")->pid();
  auto began = std::chrono::steady_clock::now();
  g.services().stopAll();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 3800ms);
  EXPECT_TRUE(processGone(master));
  for (int i = 0; i < 100 && !processGone(worker); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processGone(worker)) << "a worker of the service survived";
}

TEST_F(LauncherServices, WorkersOfAServiceWhoseMainProcessEndedAreKilledToo) {
  LauncherFixture g;
  g.addFakeHelper("php-fpm", "php");
  g.addFakeHelper("nginx", "nginx", /*ignoreSignals=*/true);
  g.services().startSelected();
  ASSERT_TRUE(g.loop.runUntil([&] { return std::filesystem::exists(g.record("nginx.worker")); }, 5s));
  g.loop.runFor(100ms);
  pid_t worker = std::stoi(read_file(g.record("nginx.worker")));
  pid_t master = g.services().processes().at("nginx")->pid();
  ::kill(master, SIGKILL);
  ASSERT_TRUE(g.loop.runUntil([&] { return !g.services().processes().at("nginx")->isRunning(); }, 2s));
  EXPECT_FALSE(processGone(worker));
  // Until the final kill, the ended master keeps its id, so the group id the kill is sent to
  // cannot have passed to another process group.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(master))) << "the ended master was reaped early";
  g.services().stopAll();
  for (int i = 0; i < 100 && !processGone(worker); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processGone(worker)) << "the worker outlived its service";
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
  auto dock = enabledOf(s.applicationDockMenu());
  EXPECT_TRUE(dock["Start Services"]);
  EXPECT_FALSE(dock["Stop Services"]);
  EXPECT_TRUE(dock["Restart Services"]);

  // The automatic start runs from the main queue.
  ASSERT_TRUE(f.loop.runUntil([&] { return s.started(); }, 5s));
  EXPECT_EQ(s.statusLine()->title, "Running \u00b7 localhost:8081");
  EXPECT_EQ(f.app.statusItem()->title, "AMB \u25cf");
  EXPECT_FALSE(s.startItem()->enabled);
  EXPECT_TRUE(s.stopItem()->enabled);
  EXPECT_EQ(f.frontEnd.statuses.front(), "AMB | Stopped");
  EXPECT_NE(std::find(f.frontEnd.statuses.begin(), f.frontEnd.statuses.end(), "AMB | Starting\u2026"),
            f.frontEnd.statuses.end());
  dock = enabledOf(s.applicationDockMenu());
  EXPECT_FALSE(dock["Start Services"]);
  EXPECT_TRUE(dock["Stop Services"]);
  EXPECT_TRUE(dock["Restart Services"]);

  // A service that ends on its own: the timer turns the display to Degraded.
  ::kill(s.processes().at("mcp")->pid(), SIGKILL);
  EXPECT_TRUE(f.loop.runUntil([&] { return s.statusLine()->title == "Degraded \u00b7 check logs"; }, 3s));
  EXPECT_EQ(f.app.statusItem()->title, "AMB");
  EXPECT_TRUE(s.stopItem()->enabled);

  // Start while started does nothing; restart stops and starts again.
  size_t before = f.frontEnd.statuses.size();
  s.startSelected();
  EXPECT_EQ(f.frontEnd.statuses.size(), before);
  s.restartSelected();
  EXPECT_TRUE(s.started());
  EXPECT_EQ(s.statusLine()->title, "Running \u00b7 localhost:8081");
  EXPECT_EQ(read_file(f.record("nginx.sig")), "QUIT\n");

  s.stopSelected();
  EXPECT_EQ(s.statusLine()->title, "Stopped");
  dock = enabledOf(s.applicationDockMenu());
  EXPECT_TRUE(dock["Start Services"]);
  EXPECT_FALSE(dock["Stop Services"]);
  EXPECT_TRUE(dock["Restart Services"]);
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
  EXPECT_TRUE(f.loop.runUntil([&] { return !f.frontEnd.alerts.empty(); }, 5s));
  f.loop.runFor(100ms);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.frontEnd.alerts,
            std::vector<std::string>{"Ambrevo: Ambrevo did not respond on port 8081. Check the logs."});
  EXPECT_EQ(f.web.requests(), 3);
  EXPECT_TRUE(f.services().started());
  EXPECT_TRUE(f.workspace.opened.empty());
}

TEST_F(LauncherServices, NoBrowserWhenTheWebServerEndedBeforeTheAnswer) {
  f.web.setStatus(503);
  f.settings.readinessTries = 500;
  f.settings.readinessPause = 5ms;
  startAndSettle();
  ::kill(f.services().processes().at("nginx")->pid(), SIGKILL);
  f.loop.runUntil([&] { return !f.services().processes().at("nginx")->isRunning(); }, 2s);
  int before = f.web.requests();
  f.web.setStatus(200);
  // The probe's next answer is a success; the success step finds nginx ended.
  f.loop.runUntil([&] { return f.web.requests() > before + 1; }, 2s);
  f.loop.runFor(100ms);
  EXPECT_TRUE(f.workspace.opened.empty());
  EXPECT_TRUE(f.frontEnd.alerts.empty());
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

  // The workspace refuses: the text editor is tried, and its failure is shown.
  f.workspace.result = false;
  f.settings.textEditorPath = "/bin/false";
  LauncherFixture g;
  g.workspace.result = false;
  g.settings.textEditorPath = "/bin/false";
  testing::internal::CaptureStderr();
  g.services().openRAGConfig();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g.frontEnd.alerts,
            std::vector<std::string>{"Ambrevo: Cannot open brastel.conf: Command failed: /bin/false (exit 1)"});
  EXPECT_TRUE(std::filesystem::exists(g.config("brastel.conf")));

  // The file cannot be made: the alert names it.
  LauncherFixture h;
  h.writeTemplate("no placeholder");
  testing::internal::CaptureStderr();
  h.services().openRAGConfig();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.frontEnd.alerts,
            std::vector<std::string>{"Ambrevo: Cannot open brastel.conf: Invalid bundled RAG config template"});
}

TEST_F(LauncherServices, QuitStopsTheServicesAndEndsTheLoop) {
  startAndSettle();
  pid_t nginx = f.services().processes().at("nginx")->pid();
  f.services().quit();
  EXPECT_TRUE(f.loop.quitting());
  EXPECT_TRUE(processGone(nginx));
  EXPECT_FALSE(f.services().started());
}

}  // namespace
}  // namespace ambtest
