#include "runtime/ProcessTable.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/ChildProcess.h"
#include "runtime/Tick.h"
#include "testsupport/tempdir.h"
#include "testsupport/wait.h"

namespace {

bool Lists(const std::vector<TProcessEntry>& entries, pid_t pid) {
  return std::any_of(entries.begin(), entries.end(), [&](const TProcessEntry& e) { return e.pid == pid; });
}

// A child that started a grandchild, which started a great-grandchild: the children files name
// the direct children only, the descendants reach down the whole tree, parents first; an ended
// child that was not yet released (a zombie) is still listed.
TEST(ProcessTable, ChildrenAndDescendantsWithoutTheWholeTable) {
  ambtest::TempDir dir;
  const std::string outer = dir.file("outer.pid");
  const std::string inner = dir.file("inner.pid");
  TChildProcess child;
  TChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "sh -c 'sleep 300 & echo $! > " + inner + "; wait' & echo $! > " + outer + "; wait"};
  spec.stdinMode = csNull;
  spec.stdoutMode = csNull;
  spec.stderrMode = csNull;
  child.Start(spec);
  auto pidIn = [](const std::string& path) {
    try {
      const std::string text = ambtest::read_file(path);
      return text.find('\n') == std::string::npos ? 0 : std::stoi(text);
    } catch (const std::exception&) {
      return 0;  // not written yet
    }
  };
  ASSERT_TRUE(ambtest::WaitUntil([&] { return pidIn(outer) > 0 && pidIn(inner) > 0; }));
  const pid_t grandchild = pidIn(outer);
  const pid_t greatGrandchild = pidIn(inner);

  const std::optional<std::vector<pid_t>> own = ReadChildPids(getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_NE(std::find(own->begin(), own->end(), child.Pid()), own->end());
  EXPECT_EQ(std::find(own->begin(), own->end(), grandchild), own->end());
  EXPECT_EQ(ReadChildPids(child.Pid()), std::vector<pid_t>{grandchild});

  std::vector<TProcessEntry> tree;
  ASSERT_TRUE(ambtest::WaitUntil([&] {
    tree = ReadDescendants(child.Pid());
    return tree.size() == 2;
  }));
  EXPECT_EQ(tree[0].pid, grandchild);
  EXPECT_EQ(tree[0].ppid, child.Pid());
  EXPECT_EQ(tree[1].pid, greatGrandchild);
  EXPECT_EQ(tree[1].ppid, grandchild);
  EXPECT_FALSE(tree[1].Zombie());
  const std::vector<TProcessEntry> mine = ReadDescendants(getpid());
  EXPECT_TRUE(Lists(mine, child.Pid()) && Lists(mine, grandchild) && Lists(mine, greatGrandchild));

  ASSERT_EQ(kill(-child.Pid(), SIGKILL) == 0 || kill(child.Pid(), SIGKILL) == 0, true);
  kill(greatGrandchild, SIGKILL);
  kill(grandchild, SIGKILL);
  ASSERT_TRUE(child.Wait(10000));
  // Ended but held by its TChildProcess: a zombie child, still listed as one.
  const std::vector<TProcessEntry> after = ReadDescendants(getpid());
  const auto it = std::find_if(after.begin(), after.end(), [&](const TProcessEntry& e) { return e.pid == child.Pid(); });
  ASSERT_NE(it, after.end());
  EXPECT_TRUE(it->Zombie());

  EXPECT_TRUE(ReadChildPids(999999999)->empty());
  EXPECT_TRUE(ReadDescendants(999999999).empty());
}

// A process that carries an entry is never said to lack it, also while it is between two programs:
// looked at from the moment its start returns (the exec under way), the answer is "not yet" until
// the new program's environment is in place, then "holds". A process started with another
// environment, or with none at all, lacks it; so does one that has ended.
TEST(ProcessTable, AnEnvironmentIsNeverMisreadDuringAnExec) {
  auto start = [](std::vector<std::string> env, TChildProcess& child) {
    TChildSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"30"};
    spec.env = std::move(env);
    spec.stdinMode = spec.stdoutMode = spec.stderrMode = csNull;
    child.Start(spec);
  };
  constexpr int kTrials = 200;
  int lacked = 0;
  int notYet = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    TChildProcess child;
    start({"A=1", "MARK=job.7", "Z=2"}, child);
    const uint64_t deadline = TickMs() + 10000;
    TEnvironmentMatch m;
    while ((m = MatchProcessEnvironment(child.Pid(), "MARK=job.7")) != TEnvironmentMatch::kHolds &&
           TickMs() < deadline) {
      (m == TEnvironmentMatch::kLacks ? lacked : notYet) += 1;
    }
    ASSERT_EQ(m, TEnvironmentMatch::kHolds);
  }
  EXPECT_EQ(lacked, 0) << "said to lack the entry " << lacked << " times in " << kTrials << " starts (" << notYet
                       << " answers were 'not yet')";

  TChildProcess other;
  start({"MARK=job.70"}, other);
  TChildProcess bare;
  start({}, bare);
  for (TChildProcess* child : {&other, &bare}) {
    // Once its program runs, for good.
    ASSERT_TRUE(ambtest::WaitUntil(
        [&] { return MatchProcessEnvironment(child->Pid(), "MARK=job.7") != TEnvironmentMatch::kNotYet; }));
    EXPECT_EQ(MatchProcessEnvironment(child->Pid(), "MARK=job.7"), TEnvironmentMatch::kLacks);
  }
  ASSERT_TRUE(other.Signal(SIGKILL));
  ASSERT_TRUE(other.Wait(10000));  // a zombie now, held by its object
  EXPECT_EQ(MatchProcessEnvironment(other.Pid(), "MARK=job.70"), TEnvironmentMatch::kLacks);
  EXPECT_EQ(MatchProcessEnvironment(999999999, "MARK=job.7"), TEnvironmentMatch::kLacks);
}

}  // namespace
