// What the launcher watches once the services run: whether the web application answers, and the
// processes that the tool server's jobs started, which must not outlive the tool server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "launcher/platform/child_process.h"
#include "launcher/platform/process_table.h"
#include "launcher/tests/launcher_fixture.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace ambtest {
namespace {

using namespace std::chrono_literals;

// The web application answers with an error: Starting… until the readiness steps give up, then
// Degraded saying so (never Running), and Running once it answers after all.
TEST(LauncherWatch, RunningOnlyOnceTheWebApplicationAnswers) {
  LauncherFixture f;
  for (const auto& [executable, name] :
       {std::pair{"brastel", "brastel"}, {"helvane", "mcp"}, {"php-fpm", "php"}, {"nginx", "nginx"}})
    f.addFakeHelper(executable, name);
  std::vector<std::string> steps;
  f.settings.readinessStepRan = [&](const std::string& outcome) { steps.push_back(outcome); };
  f.settings.readinessTries = 3;
  f.settings.readinessPause = 10ms;
  f.settings.readinessRecheckInterval = 50ms;
  f.web.setStatus(500);
  auto& s = f.services();
  testing::internal::CaptureStderr();
  s.applicationDidFinishLaunching();
  ASSERT_TRUE(f.loop.runUntil([&] { return s.started(); }, 30s));
  ASSERT_TRUE(f.settle());
  ASSERT_TRUE(f.loop.runUntil([&] { return !steps.empty(); }, 10s));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(steps, std::vector<std::string>{"alerted"});
  EXPECT_EQ(s.statusLine()->title, "Degraded \u00b7 web application not answering");
  EXPECT_EQ(f.app.statusItem()->title, "AMB");
  // Still so on the next refreshes, and nothing opened.
  f.loop.runFor(300ms);
  EXPECT_EQ(s.statusLine()->title, "Degraded \u00b7 web application not answering");
  EXPECT_TRUE(f.workspace.opened.empty());
  EXPECT_EQ(std::count(f.frontEnd.statuses.begin(), f.frontEnd.statuses.end(), "AMB \u25cf | Running \u00b7 localhost:8081"),
            0);

  f.web.setStatus(200);
  ASSERT_TRUE(f.loop.runUntil([&] { return steps.size() >= 2; }, 10s));
  EXPECT_EQ(steps[1], "answered late");
  EXPECT_EQ(s.statusLine()->title, "Running \u00b7 localhost:8081");
  EXPECT_EQ(f.app.statusItem()->title, "AMB \u25cf");
  // The page was not asked for any more; the user has been told what happened.
  EXPECT_TRUE(f.workspace.opened.empty());
  EXPECT_EQ(f.frontEnd.alerts.size(), 1u);

  // A service that ends meanwhile is named before the web application.
  f.web.setStatus(500);
  s.restartSelected();
  ASSERT_TRUE(f.settle());
  ASSERT_TRUE(f.loop.runUntil([&] { return steps.size() >= 3; }, 10s));
  ::kill(s.processes().at("brastel")->pid(), SIGKILL);
  EXPECT_TRUE(f.loop.runUntil(
      [&] { return s.statusLine()->title.rfind("Degraded \u00b7 brastel stopped (killed by signal 9)", 0) == 0; }, 10s))
      << s.statusLine()->title;
  s.stopAll();
}

// A stand-in for the tool server whose job starts a process in a session of its own, carrying the
// job's marker as the tool server's jobs do, and another one without the marker (as one that
// removed it from its environment); their ids go to `<record>/mcp.job` and `<record>/mcp.unmarked`.
void addToolServerWithAJob(LauncherFixture& f) {
  const std::string rec = f.record("mcp");
  const std::string script =
      "#!/bin/sh\n"
      "trap 'exit 0' TERM\n"
      "HELVANE_JOB=$$.1 setsid sh -c 'echo $$ > \"" + rec + ".job\"; exec sleep 777' &\n"
      "setsid sh -c 'echo $$ > \"" + rec + ".unmarked\"; exec sleep 778' &\n"
      "echo $$ >> '" + rec + ".ready'\n"
      "while :; do sleep 0.05; done\n";
  ::chmod(f.dir.write("Ambrevo.app/Contents/Helpers/helvane", script).c_str(), 0755);
}

// What a job of the tool server started ends with the tool server: when it is killed from outside
// (noticed by the watch), and when the services are stopped although the tool server itself ended
// in time without stopping it; also a process without the marker, seen below the tool server while
// it ran. The launcher, as the subreaper of the services, releases them too. Another server's job
// is left alone.
TEST(LauncherWatch, AToolServersJobsEndWithIt) {
  amb::ChildProcess::becomeSubreaper();
  struct Case {
    const char* name;
    bool killFromOutside;
  };
  for (const Case& c : {Case{"killed from outside", true}, Case{"stopped", false}}) {
    SCOPED_TRACE(c.name);
    LauncherFixture f;
    f.addFakeHelper("php-fpm", "php");
    f.addFakeHelper("nginx", "nginx");
    addToolServerWithAJob(f);
    auto& s = f.services();
    s.applicationDidFinishLaunching();
    ASSERT_TRUE(f.loop.runUntil([&] { return s.started(); }, 30s));
    ASSERT_TRUE(f.settle());
    // A marker of a server whose id begins with this one's digits.
    SpawnOptions other;
    other.args = {"HELVANE_JOB=" + std::to_string(s.processes().at("mcp")->pid()) + "0.1", "sleep", "60"};
    Process bystander("/usr/bin/env", other);
    ASSERT_TRUE(WaitUntil(
        [&] { return !read_file(f.record("mcp.job")).empty() && !read_file(f.record("mcp.unmarked")).empty(); },
        10s));
    const pid_t job = std::stoi(read_file(f.record("mcp.job")));
    const pid_t unmarked = std::stoi(read_file(f.record("mcp.unmarked")));
    ASSERT_FALSE(process_gone(job));
    ASSERT_FALSE(process_gone(unmarked));
    // The launcher has looked below the tool server meanwhile.
    f.loop.runFor(600ms);
    auto released = [&] { return !std::filesystem::exists("/proc/" + std::to_string(job)) &&
                                 !std::filesystem::exists("/proc/" + std::to_string(unmarked)); };
    if (c.killFromOutside) {
      ASSERT_EQ(::kill(s.processes().at("mcp")->pid(), SIGKILL), 0);
      EXPECT_TRUE(f.loop.runUntil(released, 10s));
      EXPECT_TRUE(s.started());
    } else {
      s.stopSelected();
      EXPECT_TRUE(f.loop.runUntil(released, 10s));
    }
    EXPECT_TRUE(bystander.running());
    s.stopAll();
    ::kill(job, SIGKILL);
    ::kill(unmarked, SIGKILL);
  }
}

// A launcher that was killed left the record of its tool server, which has ended since, and a job
// of it still runs: the next start ends that job.
TEST(LauncherWatch, AStartEndsTheJobsOfAnEarlierLaunchersToolServer) {
  LauncherFixture f;
  f.addFakeHelper("php-fpm", "php");
  f.addFakeHelper("nginx", "nginx");
  auto& s = f.services();
  s.prepareDirectories();
  // The earlier tool server: starts a job in a session of its own, then ends.
  const std::string job = f.dir.file("job");
  SpawnOptions options;
  options.args = {"-c", "HELVANE_JOB=$$.1 setsid sh -c 'echo $$ > \"$0\"; exec sleep 60' '" + job +
                            "' & while [ ! -s '" + job + "' ]; do sleep 0.01; done; sleep 0.3"};
  Process server("/bin/sh", options);
  auto info = amb::ProcessTable::read(server.pid());
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(server.wait(10s).has_value());
  const pid_t jobPid = std::stoi(read_file(job));
  ASSERT_FALSE(process_gone(jobPid));
  f.dir.write("home/.cache/Ambrevo/run/service-mcp.pid",
              std::to_string(server.pid()) + " " + std::to_string(info->startTime) + "\n");

  s.startSelected();
  ASSERT_TRUE(s.started());
  EXPECT_TRUE(WaitUntil([&] { return process_gone(jobPid); }, 5s)) << "the earlier job still runs";
  EXPECT_FALSE(std::filesystem::exists(f.cache() + "/run/service-mcp.pid"));
  s.stopAll();
  ::kill(jobPid, SIGKILL);
}

}  // namespace
}  // namespace ambtest
