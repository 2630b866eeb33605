#include "runtime/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "runtime/Tick.h"
#include "testsupport/elf_program.h"
#include "testsupport/tempdir.h"

namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TChildSpec Shell(const std::string& script) {
  TChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  return spec;
}

bool ProcessAlive(pid_t pid) {
  // A zombie counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (content.empty()) return false;
  const size_t close = content.rfind(')');
  return close != std::string::npos && content.size() > close + 2 && content[close + 2] != 'Z';
}

TEST(ChildProcess, PassesArgumentsEnvironmentAndWorkingFolder) {
  ambtest::TempDir dir;
  TChildSpec spec = Shell(R"SH(printf '%s|%s|%s|' "$1" "$GREETING" "$(pwd)"; printf err >&2; exit 7)SH");
  spec.args.push_back("argv0");
  spec.args.push_back("one two \"three\"");
  spec.env = std::vector<std::string>{"GREETING=hello", "PATH=/usr/bin:/bin"};
  spec.cwd = dir.path();
  spec.stdinMode = csNull;
  TChildProcess child;
  child.Start(spec);
  EXPECT_GT(child.Pid(), 0);
  EXPECT_EQ(child.StdinFd(), -1);
  EXPECT_EQ(ReadAll(child.StdoutFd()), "one two \"three\"|hello|" + dir.path() + "|");
  EXPECT_EQ(ReadAll(child.StderrFd()), "err");
  ASSERT_TRUE(child.Wait(10000));
  EXPECT_TRUE(child.Exited());
  EXPECT_EQ(child.ExitCode(), 7);
  EXPECT_EQ(child.ExitStatus(), 7);
  EXPECT_FALSE(child.IsRunning());
  EXPECT_FALSE(child.Signal(SIGTERM));  // reaped: never signalled again
}

TEST(ChildProcess, FeedsStdinAndSeesEndOfInput) {
  TChildSpec spec;
  spec.program = "cat";  // found on PATH
  spec.stderrMode = csNull;
  TChildProcess child;
  child.Start(spec);
  const std::string big(200000, 'x');  // larger than a pipe buffer
  std::string out;
  std::thread reader([&] { out = ReadAll(child.StdoutFd()); });
  EXPECT_TRUE(child.WriteStdin(big.data(), big.size()));
  child.CloseStdin();
  reader.join();
  EXPECT_EQ(out, big);
  EXPECT_TRUE(child.Wait(10000));
  EXPECT_EQ(child.ExitCode(), 0);
}

TEST(ChildProcess, WriteToAChildThatClosedItsInputFails) {
  ::signal(SIGPIPE, SIG_IGN);
  TChildProcess child;
  TChildSpec spec = Shell("exec 0<&-; exit 0");
  spec.stdoutMode = csNull;
  spec.stderrMode = csNull;
  child.Start(spec);
  ASSERT_TRUE(child.Wait(10000));
  EXPECT_FALSE(child.WriteStdin("abc", 3));
}

TEST(ChildProcess, ReportsStartFailures) {
  ambtest::TempDir dir;
  const std::string plain = dir.write("plain.txt", "not a program");
  ::chmod(plain.c_str(), 0644);
  // Scripts that exist, whose interpreter does not.
  const std::string script = dir.write("run.sh", "#!/nonexistent/bin/interp -e\necho hi\n");
  ::chmod(script.c_str(), 0755);
  const std::string relative = dir.write("rel.sh", "#! ./missing-interp\n");
  ::chmod(relative.c_str(), 0755);
  const std::string binary = dir.write("binary", "\x7f" "ELF not really");
  ::chmod(binary.c_str(), 0755);
  // Files that exist and lack something else: a script with Windows line ends, whose interpreter
  // is "/bin/sh\r"; a program whose loader is missing; a script whose interpreter is such a program,
  // or is itself a script with a missing interpreter.
  const std::string crlf = dir.write("crlf.sh", "#!/bin/sh\r\necho hi\r\n");
  ::chmod(crlf.c_str(), 0755);
  const std::string noLoader = dir.file("no-loader");
  ASSERT_TRUE(ambtest::copy_program_with_loader("/bin/true", noLoader, "/nonexistent/ld.so"));
  const std::string onNoLoader = dir.write("on-no-loader.sh", "#!" + noLoader + "\n");
  ::chmod(onNoLoader.c_str(), 0755);
  const std::string onScript = dir.write("on-script.sh", "#!" + script + "\n");
  ::chmod(onScript.c_str(), 0755);
  const std::string crlfNote = " (the \"#!\" line ends in a carriage return, as in a file with Windows line ends)";
  struct Case {
    std::string program;
    std::string cwd;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/prog", "", "cannot start /nonexistent/prog: No such file or directory"},
      {"no-such-program-anywhere", "", "cannot start no-such-program-anywhere: No such file or directory"},
      {plain, "", "cannot start " + plain + ": Permission denied"},
      {"/bin/true", "/nonexistent/folder", "cannot start /bin/true: working folder not found: /nonexistent/folder"},
      {script, "", "cannot start " + script + ": its interpreter /nonexistent/bin/interp was not found"},
      // A relative program and a relative interpreter are found from the working folder.
      {"./run.sh", dir.path(), "cannot start ./run.sh: its interpreter /nonexistent/bin/interp was not found"},
      {"./rel.sh", dir.path(), "cannot start ./rel.sh: its interpreter ./missing-interp was not found"},
      // A file that is no script keeps the system's answer.
      {binary, "", "cannot start " + binary + ": Exec format error"},
      {crlf, "", "cannot start " + crlf + ": its interpreter /bin/sh\\r was not found" + crlfNote},
      {"./crlf.sh", dir.path(), "cannot start ./crlf.sh: its interpreter /bin/sh\\r was not found" + crlfNote},
      {noLoader, "", "cannot start " + noLoader + ": its dynamic loader /nonexistent/ld.so was not found"},
      {onNoLoader, "", "cannot start " + onNoLoader + ": its interpreter " + noLoader +
                           " cannot start: its dynamic loader /nonexistent/ld.so was not found"},
      {onScript, "", "cannot start " + onScript + ": its interpreter " + script +
                         " cannot start: its interpreter /nonexistent/bin/interp was not found"},
  };
  for (const auto& c : cases) {
    TChildProcess child;
    TChildSpec spec;
    spec.program = c.program;
    spec.cwd = c.cwd;
    try {
      child.Start(spec);
      ADD_FAILURE() << c.program << " started";
    } catch (const EChildProcess& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(child.Started());
  }
}

TEST(ChildProcess, SignalDeathIsNotSuccess) {
  TChildProcess child;
  TChildSpec spec = Shell("kill -SEGV $$");
  spec.stdinMode = spec.stdoutMode = spec.stderrMode = csNull;
  child.Start(spec);
  ASSERT_TRUE(child.Wait(10000));
  EXPECT_TRUE(child.Signaled());
  EXPECT_FALSE(child.Exited());
  EXPECT_EQ(child.TermSignal(), SIGSEGV);
  EXPECT_EQ(child.ExitCode(), 128 + SIGSEGV);
}

TEST(ChildProcess, WaitTimesOutWhileRunning) {
  TChildProcess child;
  TChildSpec spec = Shell("sleep 5");
  spec.stdinMode = spec.stdoutMode = spec.stderrMode = csNull;
  spec.newProcessGroup = true;
  child.Start(spec);
  const uint64_t start = TickMs();
  EXPECT_FALSE(child.Wait(50));
  EXPECT_GE(TickMs() - start, 50u);
  EXPECT_TRUE(child.IsRunning());
  EXPECT_EQ(child.ExitCode(), -1);
  EXPECT_TRUE(child.Signal(SIGTERM));
  EXPECT_TRUE(child.Wait(10000));
  EXPECT_EQ(child.ExitCode(), 128 + SIGTERM);
}

TEST(ChildProcess, GroupSignalReachesGrandchildrenAfterTheLeaderEnded) {
  for (const bool session : {true, false}) {
    ambtest::TempDir dir;
    const std::string pidFile = dir.file("grandchild.pid");
    TChildProcess child;
    // The shell leaves a grandchild behind and exits at once.
    TChildSpec spec = Shell("sleep 30 >/dev/null 2>&1 & echo $! > '" + pidFile + "'; echo $(ps -o sid= -p $$) $(ps -o pgid= -p $$)");
    spec.stdinMode = spec.stderrMode = csNull;
    spec.newSession = session;
    spec.newProcessGroup = !session;
    child.Start(spec);
    ASSERT_TRUE(child.LeadsGroup());
    const std::string ids = ReadAll(child.StdoutFd());
    ASSERT_TRUE(child.Wait(10000));
    const std::string pid = std::to_string(child.Pid());
    EXPECT_EQ(ids, (session ? pid : std::to_string(getsid(0))) + " " + pid + "\n");
    const pid_t grandchild = std::stoi(ambtest::read_file(pidFile));
    ASSERT_TRUE(ProcessAlive(grandchild));
    EXPECT_TRUE(child.SignalGroup(SIGKILL));
    const uint64_t start = TickMs();
    while (ProcessAlive(grandchild) && TickMs() - start < 5000) SleepMs(10);
    EXPECT_FALSE(ProcessAlive(grandchild));
  }
}

bool IsZombie(pid_t pid) {
  const std::string content = ambtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = content.rfind(')');
  return close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z';
}

TEST(ChildProcess, AnEndedChildKeepsItsIdUntilTheObjectGoes) {
  pid_t pid;
  {
    TChildProcess child;
    TChildSpec spec = Shell("exit 4");
    spec.stdinMode = spec.stdoutMode = spec.stderrMode = csNull;
    spec.newSession = true;
    child.Start(spec);
    pid = child.Pid();
    ASSERT_TRUE(child.Wait(10000));
    EXPECT_EQ(child.ExitCode(), 4);
    // Still held: neither the id nor the group id can be reused while the object lives.
    EXPECT_TRUE(IsZombie(pid));
    EXPECT_FALSE(child.Signal(SIGTERM));
  }
  EXPECT_EQ(::kill(pid, 0), -1);  // released with the object
}

TEST(ChildProcess, GroupSignalIsRefusedOnceTheIdWasReleasedElsewhere) {
  ambtest::TempDir dir;
  const std::string pidFile = dir.file("grandchild.pid");
  TChildProcess child;
  TChildSpec spec = Shell("sleep 30 >/dev/null 2>&1 & echo $! > '" + pidFile + "'");
  spec.stdinMode = spec.stdoutMode = spec.stderrMode = csNull;
  spec.newSession = true;
  child.Start(spec);
  // Reaped behind the object's back: the id is free for anyone, though the group still has a member.
  int status = 0;
  ASSERT_EQ(::waitpid(child.Pid(), &status, 0), child.Pid());
  const pid_t grandchild = std::stoi(ambtest::read_file(pidFile));
  EXPECT_FALSE(child.IsRunning());
  EXPECT_FALSE(child.SignalGroup(SIGKILL));
  SleepMs(50);
  EXPECT_TRUE(ProcessAlive(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(ChildProcess, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    TChildProcess child;
    TChildSpec spec = Shell("sleep 30");
    spec.stdinMode = spec.stdoutMode = spec.stderrMode = csNull;
    spec.newSession = true;
    child.Start(spec);
    pid = child.Pid();
  }
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped, not a zombie
}

TEST(ChildProcess, NoDescriptorBeyondTheStandardStreamsIsInherited) {
  // A descriptor of this process without close-on-exec.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  TChildProcess child;
  TChildSpec spec;
  spec.program = "/bin/ls";
  spec.args = {"/proc/self/fd"};
  spec.stdinMode = csNull;
  child.Start(spec);
  EXPECT_EQ(ReadAll(child.StdoutFd()), "0\n1\n2\n3\n");  // 3 is ls's own listing
  child.Wait(-1);
  ::close(leaky);
}

TEST(ChildProcess, IgnoredAndBlockedSignalsAreResetInTheChild) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  TChildProcess child;
  TChildSpec spec = Shell("grep -E '^(SigBlk|SigIgn)' /proc/self/status");
  spec.stdinMode = spec.stderrMode = csNull;
  child.Start(spec);
  const std::string status = ReadAll(child.StdoutFd());
  child.Wait(-1);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  // The shell itself ignores nothing it inherited; SIGPIPE (bit 13) is not ignored.
  EXPECT_EQ(status.find("SigIgn:\t0000000000001000"), std::string::npos) << status;
}

TEST(ChildProcess, RunsOnATerminalAsItsControllingTerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  TChildProcess child;
  TChildSpec spec = Shell("test -t 0 && test -t 1 && echo tty:$(ps -o tty= -p $$ | tr -d ' ')");
  spec.controllingTerminal = ::ptsname(master);
  child.Start(spec);
  EXPECT_EQ(child.StdoutFd(), -1);
  std::string out;
  const uint64_t start = TickMs();
  char buf[256];
  while (out.find('\n') == std::string::npos && TickMs() - start < 5000) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  child.Wait(10000);
  ::close(master);
  EXPECT_EQ(out.rfind("tty:pts/", 0), 0u) << out;
  EXPECT_EQ(child.ExitCode(), 0);
}

}  // namespace
