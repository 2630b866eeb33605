#include "helvane/process/ProcessRunner.h"
#include "helvane/process/ProcessJobText.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helvane/ServerLog.h"
#include "helvane/process/AdoptedChildReaper.h"
#include "helvane/process/ProcessTree.h"
#include "helvane/tests/process_probes.h"
#include "runtime/ChildProcess.h"
#include "runtime/Tick.h"
#include "testsupport/tempdir.h"

namespace {

TProcessRunnerSettings QuietSettings() {
  TProcessRunnerSettings s;
  s.mirrorOutput = false;
  s.terminationGraceMs = 200;
  return s;
}

using proctest::process_gone;
using proctest::ReadIfPresent;
using proctest::WaitUntil;

class ProcessRunnerTest : public ::testing::Test {
 protected:
  ProcessRunnerTest() : logger_(dir_.file("helvane.log"), 0) {}

  TProcessRunResult Shell(TProcessRunner& runner, const std::string& command, uint32_t waitMs = 10000,
                          uint32_t timeoutMs = 0, uint32_t idleMs = 0, uint32_t capture = 1 << 20,
                          const std::string& stdinText = "", bool guard = true, const std::string& jobId = "") {
    return runner.ExecuteShell(command, "sh", dir_.path(), stdinText, timeoutMs, idleMs, capture, waitMs, "REQ-1",
                               jobId.empty() ? "job" + std::to_string(++counter_) : jobId, guard);
  }

  ambtest::TempDir dir_;
  TServerLogger logger_;
  int counter_ = 0;
};

TEST_F(ProcessRunnerTest, FinishedJobKeepsItsResult) {
  TProcessRunner runner(logger_, QuietSettings());
  TProcessJobSpec spec;
  spec.executable = "echo";
  spec.arguments = {"done"};
  spec.workingFolder = dir_.path();
  spec.captureLimit = 1 << 20;
  spec.promptGuard = true;
  const TProcessRunResult r = runner.Execute(spec, 3000, "REQ-00000001", "Echo-1");
  EXPECT_FALSE(r.running);
  EXPECT_TRUE(r.started);
  EXPECT_GT(r.process_id, 0);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_, "done\n");
  EXPECT_EQ(r.captured_stdout_bytes, 5);
  EXPECT_TRUE(r.error.empty());

  TProcessRunResult again;
  ASSERT_TRUE(runner.Status(" echo-1 ", 0, again));  // trimmed, any letter case
  EXPECT_EQ(again.job_id, "Echo-1");
  EXPECT_EQ(again.stdout_, "done\n");
  EXPECT_FALSE(runner.Status("echo-2", 0, again));

  // The exit line follows the final state, which the caller may already hold.
  std::string log;
  EXPECT_TRUE(WaitUntil([&] {
    log = ambtest::read_file(dir_.file("helvane.log"));
    return log.find("process exit job_id=Echo-1 pid=") != std::string::npos;
  })) << log;
  EXPECT_NE(log.find("REQ-00000001 process start job_id=Echo-1 cwd=\"" + dir_.path() +
                     "\" timeout_ms=unlimited idle_timeout_ms=unlimited command=\"echo\" \"done\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("REQ-00000001 process stdout: done"), std::string::npos) << log;
}

TEST_F(ProcessRunnerTest, ExitCodesIncludingSignalDeaths) {
  struct Case {
    std::string command;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -SEGV $$", 128 + SIGSEGV},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  TProcessRunner runner(logger_, QuietSettings());
  for (const Case& c : cases) {
    const TProcessRunResult r = Shell(runner, c.command);
    EXPECT_FALSE(r.running) << c.command;
    EXPECT_EQ(r.exit_code, c.exitCode) << c.command;
    EXPECT_TRUE(r.error.empty()) << c.command;
    EXPECT_FALSE(r.timed_out || r.cancelled) << c.command;
  }
}

TEST_F(ProcessRunnerTest, StartFailuresAreReportedInTheResult) {
  TProcessRunner runner(logger_, QuietSettings());
  TProcessJobSpec spec;
  spec.executable = "no-such-program-here";
  spec.workingFolder = dir_.path();
  spec.captureLimit = 1024;
  const TProcessRunResult missing = runner.Execute(spec, 3000, "REQ-1", "m1");
  EXPECT_FALSE(missing.running);
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_EQ(missing.error.rfind("EChildProcess: ", 0), 0u) << missing.error;

  spec.executable = "true";
  spec.workingFolder = dir_.file("absent");
  const TProcessRunResult badCwd = runner.Execute(spec, 3000, "REQ-1", "m2");
  EXPECT_FALSE(badCwd.running);
  EXPECT_FALSE(badCwd.error.empty());
}

TEST_F(ProcessRunnerTest, LongRunIsWaitedForLater) {
  TProcessRunner runner(logger_, QuietSettings());
  const TProcessRunResult r = Shell(runner, "sleep 0.4; echo late", 50);
  EXPECT_TRUE(r.running);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_GT(r.process_id, 0);

  TProcessRunResult polled;
  ASSERT_TRUE(runner.Wait(r.job_id, 0, 0, polled));
  EXPECT_TRUE(polled.running);
  ASSERT_TRUE(runner.Wait(r.job_id, 10000, 0, polled));
  EXPECT_FALSE(polled.running);
  EXPECT_EQ(polled.exit_code, 0);
  EXPECT_EQ(polled.stdout_, "late\n");
}

// Output that arrives shortly after an interim publish, followed by silence, is still shown while
// the job runs.
TEST_F(ProcessRunnerTest, StatusOfARunningJobShowsItsLatestOutput) {
  TProcessRunner runner(logger_, QuietSettings());
  const TProcessRunResult r = runner.StartShell("printf 'banner\\n'; sleep 0.05; printf 'listening\\n'; sleep 1000",
                                                "sh", dir_.path(), "", 0, 0, 1024, "REQ-1", "srv");
  ASSERT_TRUE(r.running);
  TProcessRunResult status;
  EXPECT_TRUE(WaitUntil([&] {
    return runner.Status("srv", 0, status) && status.stdout_ == "banner\nlistening\n";
  }, std::chrono::milliseconds(3000))) << status.stdout_;
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.captured_stdout_bytes, 17);
  runner.Cancel("srv");
}

TEST_F(ProcessRunnerTest, TotalAndIdleLimits) {
  TProcessRunner runner(logger_, QuietSettings());  // grace 200 ms

  const uint64_t t0 = TickMs();
  const TProcessRunResult total = Shell(runner, "sleep 10", 10000, 100);
  EXPECT_TRUE(total.timed_out);
  EXPECT_EQ(total.exit_code, 128 + SIGTERM);  // SIGTERM at once was enough
  EXPECT_LT(TickMs() - t0, 5000u);
  EXPECT_EQ(total.requested_timeout_ms, 100u);

  // Ignoring SIGTERM only delays the end until the grace period has passed.
  const TProcessRunResult stubborn = Shell(runner, "trap '' TERM; sleep 10", 10000, 100);
  EXPECT_TRUE(stubborn.timed_out);
  EXPECT_EQ(stubborn.exit_code, 128 + SIGKILL);
  EXPECT_GE(stubborn.duration_ms, 300);

  const TProcessRunResult idle = Shell(runner, "echo first; sleep 10", 10000, 0, 150);
  EXPECT_TRUE(idle.idle_timed_out);
  EXPECT_FALSE(idle.timed_out);
  EXPECT_EQ(idle.stdout_, "first\n");

  const std::string log = ambtest::read_file(dir_.file("helvane.log"));
  EXPECT_NE(log.find("process total timeout after "), std::string::npos);
  EXPECT_NE(log.find("process forcing process-tree termination"), std::string::npos);
  EXPECT_NE(log.find("process idle timeout after "), std::string::npos);
}

TEST_F(ProcessRunnerTest, CaptureLimitIsSharedByBothStreams) {
  TProcessRunner runner(logger_, QuietSettings());
  const TProcessRunResult r =
      Shell(runner, "printf 0123456789; sleep 0.1; printf abcdefghij >&2", 10000, 0, 0, 15);
  EXPECT_TRUE(r.capture_truncated);
  EXPECT_EQ(r.stdout_, "0123456789");
  EXPECT_EQ(r.stderr_, "abcde");
  EXPECT_EQ(r.captured_stdout_bytes + r.captured_stderr_bytes, 15);
}

TEST_F(ProcessRunnerTest, StandardInput) {
  TProcessRunner runner(logger_, QuietSettings());
  const TProcessRunResult echo = Shell(runner, "cat", 10000, 0, 0, 1 << 20, "hello\nworld");
  EXPECT_EQ(echo.stdout_, "hello\nworld");
  EXPECT_EQ(echo.exit_code, 0);

  // The child writes 1 MiB before it reads anything: writing its 1 MiB of input first would block
  // both sides for ever.
  const std::string big(1 << 20, 'i');
  const TProcessRunResult crossed =
      Shell(runner, "head -c 1048576 /dev/zero; wc -c", 20000, 15000, 0, 4 << 20, big);
  EXPECT_FALSE(crossed.timed_out);
  EXPECT_EQ(crossed.exit_code, 0);
  EXPECT_EQ(crossed.stdout_.size(), (1u << 20) + 8u);
  EXPECT_EQ(crossed.stdout_.substr(1 << 20), "1048576\n");

  // A silent child that takes its input slowly is not idle while it still takes it.
  const TProcessRunResult slow = Shell(runner,
                                       "for i in 1 2 3 4 5 6 7 8 9 10; do dd bs=65536 count=1 iflag=fullblock "
                                       "status=none of=/dev/null; sleep 0.1; done; echo taken",
                                       20000, 0, 600, 1 << 20, std::string(10 * 65536, 's'));
  EXPECT_FALSE(slow.idle_timed_out);
  EXPECT_EQ(slow.stdout_, "taken\n");

  // A child that never reads and exits: the broken pipe is not the job's failure.
  const TProcessRunResult ignored = Shell(runner, "exec 0<&-; echo bye", 10000, 0, 0, 1 << 20, big);
  EXPECT_TRUE(ignored.error.empty()) << ignored.error;
  EXPECT_EQ(ignored.exit_code, 0);
  EXPECT_EQ(ignored.stdout_, "bye\n");
}

TEST_F(ProcessRunnerTest, PromptLoopIsStopped) {
  TProcessRunner runner(logger_, QuietSettings());
  const std::string loop = "while :; do printf '>>> \\n'; read -r line; sleep 0.01; done";
  const TProcessRunResult r = Shell(runner, loop, 10000, 8000);
  EXPECT_TRUE(r.interactive_input_detected);
  EXPECT_EQ(r.interactive_prompt, ">>>");
  EXPECT_FALSE(r.timed_out);

  // Without the guard only the time limit stops it.
  const TProcessRunResult unguarded = Shell(runner, loop, 10000, 400, 0, 1 << 20, "", false);
  EXPECT_FALSE(unguarded.interactive_input_detected);
  EXPECT_TRUE(unguarded.timed_out);

  TProcessRunnerSettings off = QuietSettings();
  off.detectPromptLoops = false;
  TProcessRunner disabled(logger_, off);
  const TProcessRunResult serverOff = Shell(disabled, loop, 10000, 400);
  EXPECT_FALSE(serverOff.interactive_input_detected);
}

// Lines that look like prompts are a loop only while the same prompt keeps arriving: a command that
// printed a block of them and went on with other work, or ended, is reported as it ended.
TEST_F(ProcessRunnerTest, PromptLikeOutputOfAFinishedCommandIsNoLoop) {
  std::string page;
  for (int i = 0; i < 14; ++i) page += "<div>\n";
  for (int i = 0; i < 14; ++i) page += "</div>\n";
  dir_.write("page.html", page);
  std::string nested;
  for (int i = 0; i < 5; ++i) nested += "<div>\n";
  for (int i = 0; i < 20; ++i) nested += "</div>\n";
  dir_.write("nested.html", nested);
  struct Case {
    const char* name;
    std::string command;
    bool loop;
    std::string prompt;  // of a loop
    int exitCode;        // of a command that ended on its own
  };
  const Case cases[] = {
      {"html then more", "cat page.html; echo after", false, "", 0},
      {"prompts then exit", "for i in $(seq 20); do echo '$ '; done", false, "", 0},
      {"prompts on stderr then exit 4", "for i in $(seq 20); do echo 'ok?' >&2; done; exit 4", false, "", 4},
      {"html, a pause, more work", "cat nested.html; sleep 3; echo FINISHED", false, "", 0},
      {"questions, a pause, more work",
       "for i in $(seq 1 15); do echo 'Are you sure?'; done; sleep 2; echo FINISHED", false, "", 0},
      {"repl on closed input", "while :; do echo '> '; read -r x; done", true, ">", -1},
      {"html then a loop", "cat page.html; while :; do echo 'sql> '; read -r x; done", true, "sql>", -1},
      {"slower loop", "while :; do printf 'Continue? '; read -r x; sleep 0.02; done", true, "Continue?", -1},
  };
  TProcessRunner runner(logger_, QuietSettings());
  for (const Case& c : cases) {
    const TProcessRunResult r = Shell(runner, c.command, 10000, 8000);
    EXPECT_FALSE(r.running) << c.name;
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.interactive_input_detected, c.loop) << c.name;
    EXPECT_EQ(r.interactive_prompt, c.prompt) << c.name;
    if (!c.loop) {
      EXPECT_EQ(r.exit_code, c.exitCode) << c.name;
      if (c.command.find("FINISHED") != std::string::npos) {
        EXPECT_NE(r.stdout_.find("FINISHED\n"), std::string::npos) << c.name;
      }
    }
  }
  const TProcessRunResult html = Shell(runner, cases[0].command);
  EXPECT_EQ(html.stdout_, page + "after\n");

}

TEST_F(ProcessRunnerTest, CancelKillsTheWholeTree) {
  TProcessRunner runner(logger_, QuietSettings());
  const std::string pidFile = dir_.file("grandchild.pid");
  const TProcessRunResult started =
      runner.StartShell("sleep 1000 & echo $! > " + pidFile + "; wait", "auto", dir_.path(), "", 0, 0, 1024,
                        "REQ-2", "tree");
  ASSERT_TRUE(started.running);
  ASSERT_TRUE(WaitUntil([&] { return ReadIfPresent(pidFile).find('\n') != std::string::npos; }));
  const pid_t grandchild = std::stoi(ambtest::read_file(pidFile));
  ASSERT_FALSE(process_gone(grandchild));

  const TProcessCancelResult c = runner.Cancel(" TREE ");
  EXPECT_EQ(c.job_id, "TREE");
  EXPECT_TRUE(c.found);
  EXPECT_TRUE(c.cancellation_requested);
  EXPECT_TRUE(c.termination_attempted);
  EXPECT_TRUE(c.termination_succeeded);
  EXPECT_EQ(c.process_id, started.process_id);

  TProcessRunResult done;
  ASSERT_TRUE(runner.Wait("tree", 10000, 0, done));
  EXPECT_FALSE(done.running);
  EXPECT_TRUE(done.cancelled);
  EXPECT_TRUE(WaitUntil([&] { return process_gone(grandchild); }));

  // A finished job is not signalled again: its process id may belong to someone else by now.
  const TProcessCancelResult late = runner.Cancel("tree");
  EXPECT_TRUE(late.found);
  EXPECT_FALSE(late.termination_attempted);

  const TProcessCancelResult unknown = runner.Cancel("nobody");
  EXPECT_FALSE(unknown.found);
  EXPECT_FALSE(unknown.cancellation_requested);

  // The cancel line has no request prefix; an unknown id is not logged at all.
  const std::string log = ambtest::read_file(dir_.file("helvane.log"));
  EXPECT_NE(log.find(" process cancel job_id=TREE pid=" + std::to_string(started.process_id) +
                     " attempted=True succeeded=True\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" process cancel job_id=tree pid=" + std::to_string(started.process_id) +
                     " attempted=False succeeded=False\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("REQ-2 process cancel job_id"), std::string::npos) << log;
  EXPECT_EQ(log.find("nobody"), std::string::npos) << log;
}

// Descendants that leave the job's process group (GNU timeout makes a group of its own) or its
// session (setsid, here also deaf to SIGTERM) belong to the job all the same: a cancel, the time
// limits and the runner's destruction end them with it.
TEST_F(ProcessRunnerTest, StoppingAJobEndsDescendantsOutsideItsGroup) {
  enum Stop { kCancel, kTimeout, kIdle, kDestroy };
  struct Case {
    const char* name;
    Stop stop;
    std::string command;      // holds a sleep of the unique length `sleeper`
    std::vector<std::string> watched;  // command lines that must all be gone afterwards
  };
  std::vector<Case> cases;
  int slot = 0;
  auto add = [&](const char* name, Stop stop, bool setsidCase) {
    const std::string n = proctest::UniqueSleepSeconds(slot++);
    if (setsidCase) {
      cases.push_back({name, stop, "setsid bash -c 'trap \"\" TERM; sleep " + n + "' & wait",
                       {"sleep " + n}});
    } else {
      cases.push_back({name, stop, "timeout 600 sleep " + n, {"timeout 600 sleep " + n, "sleep " + n}});
    }
  };
  add("timeout, cancel", kCancel, false);
  add("setsid, cancel", kCancel, true);
  add("timeout, time limit", kTimeout, false);
  add("setsid, time limit", kTimeout, true);
  add("timeout, idle limit", kIdle, false);
  add("timeout, destroyed runner", kDestroy, false);
  add("setsid, destroyed runner", kDestroy, true);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_unique<TProcessRunner>(logger_, QuietSettings());  // grace 200 ms
    const uint32_t timeoutMs = c.stop == kTimeout ? 400 : 0;
    const uint32_t idleMs = c.stop == kIdle ? 400 : 0;
    const TProcessRunResult started = runner->StartShell(c.command, "sh", dir_.path(), "", timeoutMs, idleMs, 1024,
                                                         "REQ-1", "tree" + std::to_string(++counter_));
    ASSERT_TRUE(started.running);
    for (const std::string& w : c.watched) {
      ASSERT_TRUE(WaitUntil([&] { return !proctest::ProcessesRunning(w).empty(); })) << w;
    }
    if (c.stop == kCancel) {
      EXPECT_TRUE(runner->Cancel(started.job_id).termination_succeeded);
    }
    if (c.stop == kDestroy) {
      runner.reset();
    } else {
      TProcessRunResult done;
      ASSERT_TRUE(runner->Wait(started.job_id, 20000, 0, done));
      EXPECT_FALSE(done.running);
      EXPECT_EQ(done.cancelled, c.stop == kCancel);
      EXPECT_EQ(done.timed_out, c.stop == kTimeout);
      EXPECT_EQ(done.idle_timed_out, c.stop == kIdle);
    }
    for (const std::string& w : c.watched) {
      EXPECT_TRUE(WaitUntil([&] { return proctest::ProcessesRunning(w).empty(); })) << w;
      for (const pid_t left : proctest::ProcessesRunning(w)) kill(left, SIGKILL);
    }
  }
}

// A process a job started on purpose to outlive it keeps running once the job has ended on its
// own; when it ends later, the server (its new parent) releases it.
TEST_F(ProcessRunnerTest, ProcessLeftBehindByAFinishedJobKeepsRunningAndIsReaped) {
  TProcessRunner runner(logger_, QuietSettings());
  const std::string n = proctest::UniqueSleepSeconds(10);
  const TProcessRunResult r = Shell(runner, "setsid sleep " + n + " >/dev/null 2>&1 & echo started");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_, "started\n");
  std::vector<pid_t> left;
  ASSERT_TRUE(WaitUntil([&] { return (left = proctest::ProcessesRunning("sleep " + n)).size() == 1; }));
  // Still there a while after the job's end (the job's walks have long had the chance to touch it).
  TProcessRunResult other = Shell(runner, "sleep 0.5");
  EXPECT_EQ(other.exit_code, 0);
  ASSERT_FALSE(process_gone(left[0]));

  kill(left[0], SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return !proctest::ProcessListed(left[0]); }, std::chrono::seconds(10)));
}

TEST_F(ProcessRunnerTest, JobIds) {
  struct Case {
    std::string jobId;
    std::string requestId;
    std::string expected;  // empty: fails with error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a:b", "REQ-1", "a:b", ""},
      {"  x.y_z-1  ", "REQ-1", "x.y_z-1", ""},
      {"", "REQ-00000007", "REQ-00000007", ""},
      {"   ", "", "job-00000000000ABCDE", ""},
      {"a b", "REQ-1", "", "job_id contains an invalid character"},
      {"caf\xc3\xa9", "REQ-1", "", "job_id contains an invalid character"},
      {std::string(128, 'k'), "", std::string(128, 'k'), ""},
      {std::string(129, 'k'), "", "", "job_id must not exceed 128 characters"},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(TProcessRunner::NormalizeJobId(c.jobId, c.requestId, 0xABCDE), c.expected);
    } else {
      try {
        TProcessRunner::NormalizeJobId(c.jobId, c.requestId, 0xABCDE);
        ADD_FAILURE() << "accepted " << c.jobId;
      } catch (const EProcessRunner& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

TEST_F(ProcessRunnerTest, DuplicateIdsAndTheJobLimit) {
  TProcessRunnerSettings s = QuietSettings();
  s.maximumTrackedJobs = 1;  // raised to 8
  TProcessRunner runner(logger_, s);
  Shell(runner, "true", 10000, 0, 0, 1024, "", true, "Build");
  try {
    Shell(runner, "true", 10000, 0, 0, 1024, "", true, "build");
    ADD_FAILURE() << "duplicate id accepted";
  } catch (const EProcessRunner& e) {
    EXPECT_EQ(std::string(e.what()), "A process job already uses job_id build");
  }

  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) {
    const TProcessRunResult r = runner.StartShell("sleep 1000", "sh", dir_.path(), "", 0, 0, 1024, "REQ-3",
                                                  "long" + std::to_string(i));
    ASSERT_TRUE(r.running);
    ids.push_back(r.job_id);
  }
  // Eight tracked jobs: "Build" has finished, so the ninth prunes it.
  EXPECT_NO_THROW(runner.StartShell("sleep 1000", "sh", dir_.path(), "", 0, 0, 1024, "REQ-3", "ninth"));
  TProcessRunResult gone;
  EXPECT_FALSE(runner.Status("Build", 0, gone));
  try {
    runner.StartShell("sleep 1000", "sh", dir_.path(), "", 0, 0, 1024, "REQ-3", "tenth");
    ADD_FAILURE() << "table overfilled";
  } catch (const EProcessRunner& e) {
    EXPECT_EQ(std::string(e.what()), "Maximum number of tracked process jobs reached");
  }
}

// Callers that start jobs at the same time while the table is full of finished jobs all find room
// as long as finished jobs can be dropped; the cap itself still holds.
TEST_F(ProcessRunnerTest, ConcurrentStartsMakeRoomFromFinishedJobs) {
  auto threads = [] {
    DIR* tasks = opendir("/proc/self/task");
    int n = 0;
    while (const dirent* d = readdir(tasks)) n += d->d_name[0] != '.';
    closedir(tasks);
    return n;
  };
  TProcessRunnerSettings s = QuietSettings();
  s.maximumTrackedJobs = 8;
  TProcessRunner runner(logger_, s);
  const int idle = threads();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(Shell(runner, "true").exit_code, 0);
  // Every worker thread has ended, so all eight jobs can be dropped.
  ASSERT_TRUE(WaitUntil([&] { return threads() == idle; }));

  // Rounds of eight callers released at once onto a table of eight finished jobs.
  constexpr int kCallers = 8;
  constexpr int kRounds = 10;
  std::atomic<int> refused{0};
  for (int round = 0; round < kRounds; ++round) {
    const bool last = round == kRounds - 1;
    std::atomic<int> arrived{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        ++arrived;
        while (arrived.load() < kCallers) {
        }
        const std::string id = "r" + std::to_string(round) + "-" + std::to_string(t);
        try {
          // The last round's jobs keep running: they hold the table full for the check below.
          const TProcessRunResult r = last ? runner.StartShell("sleep 1000", "sh", dir_.path(), "", 0, 0, 1024,
                                                               "REQ-1", id)
                                           : runner.ExecuteShell("true", "sh", dir_.path(), "", 0, 0, 1024, 10000,
                                                                 "REQ-1", id, false);
          EXPECT_EQ(r.running, last) << id;
        } catch (const EProcessRunner& e) {
          ++refused;
          ADD_FAILURE() << id << ": " << e.what();
        }
      });
    }
    for (std::thread& c : callers) c.join();
    if (!last) {
      ASSERT_TRUE(WaitUntil([&] { return threads() == idle; }));
    }
  }
  EXPECT_EQ(refused.load(), 0);
  try {
    runner.StartShell("sleep 1000", "sh", dir_.path(), "", 0, 0, 1024, "REQ-1", "ninth");
    ADD_FAILURE() << "table overfilled";
  } catch (const EProcessRunner& e) {
    EXPECT_EQ(std::string(e.what()), "Maximum number of tracked process jobs reached");
  }
}

TEST_F(ProcessRunnerTest, EnvironmentAndDescriptors) {
  TProcessRunner runner(logger_, QuietSettings());
  const TProcessRunResult env = Shell(runner, "echo $CI $TERM $PAGER $GIT_TERMINAL_PROMPT $DEBIAN_FRONTEND");
  EXPECT_EQ(env.stdout_, "1 dumb cat 0 noninteractive\n");

  // A descriptor of the server that is not close-on-exec must still not reach the job.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const TProcessRunResult listed = Shell(runner, "for f in /proc/$$/fd/*; do echo ${f##*/}; done");
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(listed.stdout_, "0\n1\n2\n3\n");  // 3 is the listed folder itself, open while it is read
}

TEST(ProcessRunnerHelpers, JobEnvironmentReplacesEveryEntryOfAName) {
  const std::vector<std::string> env =
      ProcessJobEnvironment({"HOME=/h", "TERM=xterm", "TERM=vt100", "CIX=keep", "PAGER=less"});
  std::vector<std::string> terms;
  for (const std::string& e : env) {
    if (e.rfind("TERM=", 0) == 0) terms.push_back(e);
  }
  EXPECT_EQ(terms, std::vector<std::string>{"TERM=dumb"});
  EXPECT_EQ(env.front(), "HOME=/h");
  EXPECT_NE(std::find(env.begin(), env.end(), "CIX=keep"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "SSH_ASKPASS_REQUIRE=never"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "GCM_INTERACTIVE=Never"), env.end());
  EXPECT_EQ(env.size(), 2u + 10u);
}

TEST(ProcessRunnerHelpers, PrefixedMirrorLines) {
  std::string pending;
  EXPECT_EQ(PrefixedMirrorLines(pending, "x\r\ny", "j1", "stdout", false), "[j1 stdout] x\n");
  EXPECT_EQ(pending, "y");
  EXPECT_EQ(PrefixedMirrorLines(pending, "", "j1", "stdout", true), "[j1 stdout] y\n");
  EXPECT_EQ(pending, "");

  // A CR at the end waits for a possible LF; CR alone and LF alone end lines too.
  EXPECT_EQ(PrefixedMirrorLines(pending, "a\r", "j", "stderr", false), "");
  EXPECT_EQ(PrefixedMirrorLines(pending, "\nb\rc\n\n", "j", "stderr", false),
            "[j stderr] a\n[j stderr] b\n[j stderr] c\n[j stderr] \n");
  EXPECT_EQ(PrefixedMirrorLines(pending, "d\r", "j", "stderr", true), "[j stderr] d\n");

  // A very long partial line is written at once.
  const std::string longLine(16384, 'z');
  EXPECT_EQ(PrefixedMirrorLines(pending, longLine, "j", "stdout", false), "[j stdout] " + longLine + "\n");
  EXPECT_EQ(pending, "");
}

TEST(ProcessRunnerHelpers, ShellAndQuoting) {
  EXPECT_EQ(TProcessRunner::ShellPath(" BASH "), "/bin/bash");
  for (const char* other : {"auto", "sh", "cmd", "powershell", "pwsh", ""}) {
    EXPECT_EQ(TProcessRunner::ShellPath(other), "/bin/sh") << other;
  }
  EXPECT_EQ(QuoteProcessArgument("say \"hi\""), "\"say \\\"hi\\\"\"");
}

TEST(ProcessRunnerLogging, UnwritableLogNeverEndsAJob) {
  ambtest::TempDir dir;
  dir.write("not-a-folder", "x");
  TServerLogger logger(dir.file("not-a-folder/helvane.log"), 0);  // cannot be created
  TProcessRunnerSettings s = QuietSettings();
  TProcessRunner runner(logger, s);
  const TProcessRunResult r =
      runner.ExecuteShell("echo out; echo err >&2", "sh", dir.path(), "", 0, 0, 1024, 10000, "REQ-1", "j", true);
  EXPECT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_, "out\n");
  EXPECT_EQ(r.stderr_, "err\n");
}

TEST(ProcessRunnerLifecycle, DestroyingTheRunnerEndsItsJobs) {
  ambtest::TempDir dir;
  TServerLogger logger("", 0);
  pid_t pid = 0;
  {
    TProcessRunner runner(logger, QuietSettings());
    const TProcessRunResult r =
        runner.StartShell("trap '' TERM; sleep 1000", "sh", dir.path(), "", 0, 0, 1024, "REQ-1", "bg");
    ASSERT_TRUE(r.running);
    pid = r.process_id;
  }
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace

namespace {

TEST(ProcessRunnerSessions, DetachFromTerminalDecidesTheSession) {
  ambtest::TempDir dir;
  TServerLogger logger("", 0);
  for (const bool detach : {true, false}) {
    TProcessRunnerSettings s = QuietSettings();
    s.detachFromTerminal = detach;
    TProcessRunner runner(logger, s);
    // Field 6 of /proc/<pid>/stat is the session id ("(sh)" holds no blank).
    const TProcessRunResult r = runner.ExecuteShell("echo $$ $(cut -d' ' -f6 /proc/$$/stat)", "sh", dir.path(), "",
                                                    0, 0, 1024, 10000, "REQ-1", "s", true);
    const std::string pid = std::to_string(r.process_id);
    if (detach) {
      EXPECT_EQ(r.stdout_, pid + " " + pid + "\n");
    } else {
      EXPECT_EQ(r.stdout_, pid + " " + std::to_string(getsid(0)) + "\n");
    }

    // Without a group of its own, a cancel still reaches the child itself.
    const TProcessRunResult bg = runner.StartShell("exec sleep 1000", "sh", dir.path(), "", 0, 0, 1024, "REQ-2", "bg");
    const TProcessCancelResult c = runner.Cancel("bg");
    EXPECT_TRUE(c.termination_succeeded) << detach;
    TProcessRunResult done;
    ASSERT_TRUE(runner.Wait("bg", 10000, 0, done));
    EXPECT_TRUE(done.cancelled);
    EXPECT_EQ(done.exit_code, 128 + SIGKILL);
    EXPECT_TRUE(process_gone(bg.process_id));
  }
}

}  // namespace

namespace {

// A snapshot carries every published field; only the outputs are cut to tails, and only when asked.
TEST(ManagedProcessJob, SnapshotKeepsEveryFieldAndCutsOnlyTheOutputs) {
  TManagedProcessJob job("J", "REQ-1");
  TProcessRunResult p;
  p.job_id = "J";
  p.process_id = 41;
  p.started = true;
  p.exit_code = 7;
  p.stdout_ = "abcdef";
  p.stderr_ = "xy";
  p.timed_out = true;
  p.idle_timed_out = true;
  p.interactive_input_detected = true;
  p.interactive_prompt = ">>>";
  p.cancelled = true;
  p.capture_truncated = true;
  p.captured_stdout_bytes = 6;
  p.captured_stderr_bytes = 2;
  p.requested_timeout_ms = 11;
  p.requested_idle_timeout_ms = 12;
  p.duration_ms = 13;
  p.error = "E: e";
  job.Publish(p, true);

  struct Case {
    uint32_t maxChars;
    std::string out;
    std::string err;
    bool cut;
  };
  for (const Case& c : {Case{0, "abcdef", "xy", false}, Case{2, "ef", "xy", true}, Case{1, "f", "y", true},
                        Case{6, "abcdef", "xy", false}}) {
    const TProcessRunResult r = job.Snapshot(c.maxChars);
    EXPECT_EQ(r.stdout_, c.out) << c.maxChars;
    EXPECT_EQ(r.stderr_, c.err) << c.maxChars;
    EXPECT_EQ(r.response_output_truncated, c.cut) << c.maxChars;
    EXPECT_EQ(r.job_id, "J");
    EXPECT_EQ(r.process_id, 41);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.running);
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_TRUE(r.timed_out && r.idle_timed_out && r.interactive_input_detected && r.cancelled &&
                r.capture_truncated);
    EXPECT_EQ(r.interactive_prompt, ">>>");
    EXPECT_EQ(r.captured_stdout_bytes, 6);
    EXPECT_EQ(r.captured_stderr_bytes, 2);
    EXPECT_EQ(r.requested_timeout_ms, 11u);
    EXPECT_EQ(r.requested_idle_timeout_ms, 12u);
    EXPECT_EQ(r.duration_ms, 13);
    EXPECT_EQ(r.error, "E: e");
  }

  // An interim publish reads as running.
  job.Publish(p, false);
  EXPECT_TRUE(job.Snapshot(0).running);
}

}  // namespace

namespace {

// The shell ended at once, but what it started still runs in its group: signalling the job's tree
// still reaches it, since the ended child keeps its group id reserved while it is attached.
TEST(ManagedProcessJob, SignalTreeReachesTheGroupAfterTheChildEnded) {
  ambtest::TempDir dir;
  const std::string pidFile = dir.file("sleeper.pid");
  TChildProcess child;
  TChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "sleep 1000 & echo $! > " + pidFile};
  spec.stdinMode = csNull;
  spec.stdoutMode = csNull;
  spec.stderrMode = csNull;
  spec.newSession = true;
  child.Start(spec);
  ASSERT_TRUE(child.Wait(10000));
  const pid_t sleeper = std::stoi(ambtest::read_file(pidFile));
  ASSERT_FALSE(process_gone(sleeper));

  TManagedProcessJob job("g", "REQ-1");
  job.AttachChild(&child, nullptr);
  EXPECT_FALSE(job.ChildRunning());
  EXPECT_TRUE(job.SignalTree(true));
  EXPECT_TRUE(WaitUntil([&] { return process_gone(sleeper); }));
  if (!process_gone(sleeper)) kill(sleeper, SIGKILL);

  job.DetachChild();
  EXPECT_FALSE(job.SignalTree(true));  // nothing attached, nothing signalled
}

}  // namespace

namespace {

// A job's shell that starts "setsid cmd &" and ends at once leaves a process that is the job's only
// by its marker, and that execs (setsid, then cmd) just as the shell ends. A walk that reads its
// environment in the midst of an exec must not write it off: a look begun after the shell's end
// finds it alive, every time. Here the process execs a hundred times in a row before it settles,
// so that walks meet it between two programs.
TEST(ProcessTree, AProcessSeenInTheMidstOfAnExecStaysTheJobs) {
  std::shared_ptr<TAdoptedChildReaper> reaper = TAdoptedChildReaper::Acquire();  // orphans come here
  ambtest::TempDir dir;
  const std::string marker = "HELVANE_JOB=tree-test." + std::to_string(getpid());
  const std::string sleeper = "sleep " + proctest::UniqueSleepSeconds(30);
  const std::string chain =
      dir.write("chain.sh", "if [ \"$1\" -gt 0 ]; then exec /bin/sh \"$0\" $(($1 - 1)); fi; exec " + sleeper + "\n");
  constexpr int kTrials = 100;
  int missed = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    TChildProcess child;
    TChildSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "setsid /bin/sh " + chain + " 100 &"};
    spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", marker};
    spec.stdinMode = spec.stdoutMode = spec.stderrMode = csNull;
    spec.newSession = true;
    child.Start(spec);
    TProcessTree tree(child.Pid(), marker);
    ASSERT_TRUE(child.Wait(10000));
    // Looks while it execs, then one once it has settled.
    bool alive = true;
    while (alive && proctest::ProcessesRunning(sleeper).empty()) alive = tree.AnyAlive(TickMs() + 1);
    if (!alive || !tree.AnyAlive(TickMs() + 1)) ++missed;
    ASSERT_TRUE(WaitUntil([&] { return !proctest::ProcessesRunning(sleeper).empty(); }));
    for (const pid_t left : proctest::ProcessesRunning(sleeper)) kill(left, SIGKILL);
  }
  EXPECT_EQ(missed, 0) << "the process was missed in " << missed << " of " << kTrials << " trials";
}

}  // namespace
