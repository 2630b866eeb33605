#include "helvane/process/AdoptedChildReaper.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helvane/tests/process_probes.h"
#include "runtime/ChildProcess.h"
#include "runtime/Tick.h"
#include "testsupport/tempdir.h"

namespace {

// The reaper releases only what this process adopted: a child a TChildProcess holds, or one some
// other part of the program holds a pidfd for, keeps its exit status for its owner however many
// passes run; an orphan that was reparented here is released.
TEST(AdoptedChildReaper, ReleasesAdoptedOrphansAndNeverAnOwnedChild) {
  std::shared_ptr<TAdoptedChildReaper> reaper = TAdoptedChildReaper::Acquire();

  TChildProcess owned;
  TChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "exit 7"};
  spec.stdinMode = csNull;
  spec.stdoutMode = csNull;
  spec.stderrMode = csNull;
  owned.Start(spec);

  // Held through a pidfd, as the terminal sessions hold their programs.
  const pid_t forked = fork();
  if (forked == 0) _exit(9);
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, forked, 0));
  ASSERT_GE(pidFd, 0);

  // An orphan: its parent ends at once, so it is reparented to this process (the subreaper).
  ambtest::TempDir dir;
  const std::string pidFile = dir.file("orphan.pid");
  TChildProcess parent;
  spec.args = {"-c", "sh -c 'exec sleep 30' & echo $! > " + pidFile};
  parent.Start(spec);
  ASSERT_TRUE(parent.Wait(10000));
  const pid_t orphan = std::stoi(ambtest::read_file(pidFile));
  // Reparented before its parent's end could be seen: here, not to init, which would release it
  // whether or not this process does.
  const std::vector<pid_t> adopted = ambtest::children_of(getpid());
  ASSERT_NE(std::find(adopted.begin(), adopted.end(), orphan), adopted.end());

  ASSERT_TRUE(proctest::WaitUntil([&] { return proctest::process_gone(owned.Pid()) && proctest::process_gone(forked); }));
  for (int pass = 0; pass < 3; ++pass) reaper->ReapPass();
  EXPECT_TRUE(proctest::ProcessListed(owned.Pid()));
  EXPECT_TRUE(proctest::ProcessListed(forked));
  EXPECT_FALSE(owned.IsRunning());
  EXPECT_EQ(owned.ExitCode(), 7);
  int status = 0;
  ASSERT_EQ(waitpid(forked, &status, 0), forked);
  EXPECT_EQ(WEXITSTATUS(status), 9);
  close(pidFd);

  // The orphan's end is released by the passes that follow it (ours or the reaper's own).
  ASSERT_EQ(kill(orphan, SIGKILL), 0);
  EXPECT_TRUE(proctest::WaitUntil([&] {
    reaper->ReapPass();
    return !proctest::ProcessListed(orphan);
  }));
}

// Passes can follow each other within a moment (one per SIGCHLD): a child that ended before its
// spawner recorded it is still left to the spawner by two passes in a row. Only a run that is done
// well before the release time can show it; a slower one (a loaded machine) tries again.
TEST(AdoptedChildReaper, PassesCloseTogetherLeaveAnUnrecordedChildToItsSpawner) {
  std::shared_ptr<TAdoptedChildReaper> reaper = TAdoptedChildReaper::Acquire();
  bool checked = false;
  for (int attempt = 0; attempt < 20 && !checked; ++attempt) {
    const uint64_t begin = TickMs();
    // A spawner that has not recorded its child yet: nothing here claims it.
    const pid_t child = fork();
    if (child == 0) _exit(3);
    ASSERT_GT(child, 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    reaper->ReapPass();
    reaper->ReapPass();
    int status = 0;
    const bool recorded = waitpid(child, &status, WNOHANG) == child;
    if (TickMs() - begin >= 50) continue;  // too slow to tell: another pass may have waited long enough
    checked = true;
    EXPECT_TRUE(recorded);
    if (recorded) {
      EXPECT_EQ(WEXITSTATUS(status), 3);
    }
  }
  if (!checked) GTEST_SKIP() << "the machine is too slow for two passes in a moment";
}

}  // namespace
