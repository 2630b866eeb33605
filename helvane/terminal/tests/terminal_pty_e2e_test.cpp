// The Linux PTY backend on real pseudo-terminals and real programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "helvane/terminal/TerminalError.h"
#include "helvane/terminal/TerminalLinuxPtyBackend.h"
#include "helvane/terminal/TerminalSession.h"
#include "helvane/terminal/TerminalTranscript.h"
#include "helvane/tests/process_probes.h"
#include "testsupport/tempdir.h"
#include "testsupport/wait.h"

namespace helvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads output until it contains needle or the time-out passes; returns everything read.
std::string ReadUntil(TTerminalPtyBackend& b, const std::string& needle, std::chrono::milliseconds timeout = 10s) {
  std::string all, chunk;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && all.find(needle) == std::string::npos) {
    if (b.ReadAvailable(chunk, 8192) > 0) {
      all += chunk;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return all;
}

// Runs until the program ends, then drains, as the session's reader does.
std::string ReadToEnd(TTerminalPtyBackend& b, std::chrono::milliseconds timeout = 10s) {
  std::string all, chunk;
  const bool ended = ambtest::WaitUntil(
      [&] {
        while (b.ReadAvailable(chunk, 8192) > 0) all += chunk;
        return !b.PollRunning();
      },
      timeout, 5ms);
  EXPECT_TRUE(ended) << "the program did not end; output so far: " << all;
  while (b.ReadAvailable(chunk, 8192) > 0) all += chunk;
  return all;
}

using proctest::process_gone;

bool WaitGone(pid_t pid, std::chrono::milliseconds timeout = 5s) {
  return ambtest::WaitUntil([&] { return process_gone(pid); }, timeout);
}

// The session's program also carries this server's marker, as a job's processes do, by which
// whoever stops the server finds what the session left running.
TEST(TerminalLinuxPty, ProgramOutputAndExitCode) {
  TTerminalLinuxPtyBackend b(1000);
  b.Start("/bin/sh", {"-c", "printf 'hello %s %s.' \"$TERM\" \"$HELVANE_JOB\"; exit 3"}, "/", 80, 24);
  EXPECT_GT(b.ProcessId, 0);
  std::string out = ReadToEnd(b);
  EXPECT_NE(out.find("hello xterm-256color " + std::to_string(::getpid()) + "."), std::string::npos) << out;
  EXPECT_TRUE(b.Exited.load());
  EXPECT_EQ(b.ExitCode.load(), 3);
  b.Close();
  EXPECT_EQ(b.ExitCode.load(), 3);
}

TEST(TerminalLinuxPty, SizeAtStartAndAfterResize) {
  TTerminalLinuxPtyBackend b(1000);
  b.Start("sh", {"-c", "stty size; read x; stty size"}, "/", 30, 10);
  EXPECT_NE(ReadUntil(b, "10 30").find("10 30"), std::string::npos);
  b.Resize(50, 20);
  b.WriteData("\r");
  std::string out = ReadToEnd(b);
  EXPECT_NE(out.find("20 50"), std::string::npos) << out;
  b.Close();
}

TEST(TerminalLinuxPty, TermiosUtf8AndNoFlowControl) {
  TTerminalLinuxPtyBackend b(1000);
  b.Start("sh", {"-c", "stty -a"}, "/", 200, 10);
  std::string out = ReadToEnd(b);
  EXPECT_NE(out.find(" iutf8"), std::string::npos) << out;
  EXPECT_NE(out.find("-ixon"), std::string::npos) << out;
  b.Close();
}

TEST(TerminalLinuxPty, InterruptReachesPythonHandler) {
  TTerminalLinuxPtyBackend b(1000);
  b.Start("python3",
          {"-c",
           "import signal,sys,time\n"
           "def h(*a):\n  print('GOT SIGINT', flush=True); sys.exit(5)\n"
           "signal.signal(signal.SIGINT, h)\nprint('ready', flush=True)\ntime.sleep(30)\n"},
          "/", 80, 24);
  ASSERT_NE(ReadUntil(b, "ready").find("ready"), std::string::npos);
  b.SendSignal(tsInterrupt);
  std::string out = ReadToEnd(b);
  EXPECT_NE(out.find("GOT SIGINT"), std::string::npos) << out;
  EXPECT_EQ(b.ExitCode.load(), 5);
  b.Close();
}

TEST(TerminalLinuxPty, ProgramIgnoringTerminationIsKilledAfterGrace) {
  TTerminalLinuxPtyBackend b(300);
  b.Start("sh", {"-c", "trap '' TERM HUP; echo ready; while :; do sleep 0.05; done"}, "/", 80, 24);
  ASSERT_NE(ReadUntil(b, "ready").find("ready"), std::string::npos);
  pid_t pid = b.ProcessId;
  auto started = Clock::now();
  b.Close();
  auto took = Clock::now() - started;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(b.Exited.load());
  EXPECT_EQ(b.ExitCode.load(), 128 + SIGKILL);
  EXPECT_TRUE(process_gone(pid));
}

TEST(TerminalLinuxPty, BackgroundJobOfInteractiveShellEndsWithClose) {
  TTerminalLinuxPtyBackend b(1000);
  b.Start("bash", {"--norc", "--noprofile", "-i"}, "/", 80, 24);
  // The echoed command line shows the quotes; only the shell's output has "BG=" next to digits.
  b.WriteData("sleep 1000 & echo \"B\"\"G=$!:\"\r");
  std::string out;
  size_t at = std::string::npos;
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    out += ReadUntil(b, "\n", 50ms);
    at = out.find("BG=");
    if (at != std::string::npos && out.find(':', at) != std::string::npos) break;
  }
  ASSERT_NE(at, std::string::npos) << out;
  pid_t sleeper = std::stoi(out.substr(at + 3));
  ASSERT_FALSE(process_gone(sleeper));
  b.Close();
  EXPECT_TRUE(WaitGone(sleeper));
  EXPECT_TRUE(b.Exited.load());
}

TEST(TerminalLinuxPty, StartFailuresLeaveNothingRunning) {
  ambtest::TempDir dir;
  struct Case {
    std::string exe, cwd, error;
  } cases[] = {
      {"no-such-program-here", "/", "Could not start no-such-program-here: No such file or directory"},
      {"/bin/sh", dir.file("missing"), "Could not start /bin/sh: working directory " + dir.file("missing") +
                                           ": No such file or directory"},
      {" sh", "/", "Could not start  sh: No such file or directory"},
  };
  for (const auto& c : cases) {
    TTerminalLinuxPtyBackend b(100);
    try {
      b.Start(c.exe, {}, c.cwd, 80, 24);
      ADD_FAILURE() << c.exe;
    } catch (const ETerminalError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(b.ProcessId, 0);
  }
}

TEST(TerminalLinuxPty, WriteToProgramThatDoesNotReadIsBounded) {
  TTerminalLinuxPtyBackend b(300, {}, 300);
  b.Start("sh", {"-c", "stty raw -echo; echo ready; sleep 30"}, "/", 80, 24);
  ASSERT_NE(ReadUntil(b, "ready").find("ready"), std::string::npos);
  std::string big(1 << 20, 'x');
  auto started = Clock::now();
  int32_t n = b.WriteData(big);
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int32_t>(big.size()));
  // The input queue stays full: the next write fails rather than hangs.
  EXPECT_THROW(b.WriteData(big), ETerminalError);
  started = Clock::now();
  b.Close();
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_TRUE(b.Exited.load());
}

TEST(TerminalLinuxPty, KillEndsTheProgram) {
  TTerminalLinuxPtyBackend b(5000);
  b.Start("sh", {"-c", "echo ready; sleep 30"}, "/", 80, 24);
  ASSERT_NE(ReadUntil(b, "ready").find("ready"), std::string::npos);
  b.SendSignal(tsKill);
  auto started = Clock::now();
  b.Close();
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_EQ(b.ExitCode.load(), 128 + SIGKILL);
}

TEST(TerminalLinuxPty, ReaderSleepsUntilOutputOrWake) {
  TTerminalLinuxPtyBackend b(1000);
  b.Start("cat", {}, "/", 80, 24);
  std::atomic<int> wakes{0};
  std::atomic<bool> stop{false};
  std::atomic<size_t> bytes{0};
  std::thread reader([&] {
    std::string chunk;
    while (!stop) {
      while (b.ReadAvailable(chunk, 8192) > 0) bytes += chunk.size();
      b.WaitForActivity();
      ++wakes;
    }
  });
  // An idle program: the reader stays asleep (the old reader woke every 10 ms).
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(wakes.load(), 2);
  // Output wakes it.
  int before = wakes;
  b.WriteData("hello\r");
  EXPECT_TRUE(ambtest::WaitUntil([&] { return bytes.load() >= 12; })) << bytes.load();  // echo and cat's copy
  EXPECT_GT(wakes.load(), before);
  // So does a close that wants the reader to look at its flags. A quiet moment lets the reader
  // fall asleep again first, so that the wake counted below is the one WakeReader causes; nothing
  // signals that the reader sleeps (and were it still awake, WakeReader makes its next wait
  // return at once, which passes too).
  std::this_thread::sleep_for(50ms);
  before = wakes;
  b.WakeReader();
  EXPECT_TRUE(ambtest::WaitUntil([&] { return wakes.load() > before; }));
  stop = true;
  b.WakeReader();
  reader.join();
  b.Close();
}

TEST(TerminalLinuxPty, ReaderLearnsOfTheEndAfterTheTerminalHungUp) {
  // The program lets go of its terminal, keeps running a while, then ends: the reader neither
  // spins on the hung-up terminal nor misses the end.
  TTerminalLinuxPtyBackend b(1000);
  b.Start("sh", {"-c", "exec 0<&- 1>&- 2>&-; sleep 0.4; exit 7"}, "/", 80, 24);
  std::string chunk;
  int wakes = 0;
  bool running = true;
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    while (b.ReadAvailable(chunk, 8192) > 0) {
    }
    running = b.PollRunning();
    if (!running) break;
    b.WaitForActivity();
    ++wakes;
  }
  EXPECT_FALSE(running);
  EXPECT_EQ(b.ExitCode.load(), 7);
  EXPECT_LT(wakes, 400) << "the reader spun on the hung-up terminal";
  b.Close();
}

TEST(TerminalLinuxPty, ReaderLearnsOfTheEndWhileALeftOverWriterKeepsTheTerminalBusy) {
  // The program starts a writer that outlives it and that the reader cannot keep up with, so
  // reads never come back empty after the first wait: the end must still be noticed.
  TTerminalLinuxPtyBackend b(1000);
  b.Start("sh", {"-c", "sleep 0.3; (trap '' HUP; exec yes) & sleep 0.3; exit 5"}, "/", 80, 24);
  std::string chunk;
  bool running = true;
  auto deadline = Clock::now() + 5s;
  while (running && Clock::now() < deadline) {
    if (b.ReadAvailable(chunk, 64) > 0) {
      std::this_thread::sleep_for(200us);  // slower than the writer
    } else {
      b.WaitForActivity();
    }
    running = b.PollRunning();
  }
  EXPECT_FALSE(running) << "the end of the program was missed while output kept coming";
  EXPECT_EQ(b.ExitCode.load(), 5);
  b.Close();  // ends the writer left behind
}

TEST(TerminalSessionPty, WideCombiningAndEmojiLandWhereATerminalPutsThem) {
  // 中文x; café here with the last e erased at its column; an emoji; cursor addressing after 中.
  auto backend = std::make_unique<TTerminalLinuxPtyBackend>(1000);
  backend->Start("printf",
                 {"\\344\\270\\255\\346\\226\\207x\\n"
                  "cafe\\314\\201 here\\033[9G\\033[K\\n"
                  "\\360\\237\\230\\200!\\n"
                  "\\344\\270\\255\\033[5Gy"},
                 "/", 20, 5);
  auto transcript = std::make_unique<TTerminalTranscript>(nullptr, "w", "t", false, false, false, false, "raw");
  TTerminalSession session("w", std::move(backend), std::move(transcript), 20, 5, 65536, 100);
  ASSERT_TRUE(ambtest::WaitUntil([&] { return session.CanPrune(); }));
  TTerminalObserveResult r = session.Observe(0, 0, 6144);
  EXPECT_EQ(r.Text,
            "\xE4\xB8\xAD\xE6\x96\x87x\n"
            "cafe\xCC\x81 her\n"
            "\xF0\x9F\x98\x80!\n"
            "\xE4\xB8\xAD  y");
  EXPECT_EQ(r.Info.ExitCode, 0);
}

}  // namespace
}  // namespace helvane
