// The tool server's program entry: picks the configuration file, loads it, runs the server until
// SIGTERM or SIGINT and shuts it down in order.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "helvane/McpHttpServer.h"
#include "helvane/ServerConfig.h"
#include "helvane/process/DescendantSweep.h"
#include "runtime/ChildProcess.h"
#include "runtime/MemoryRelease.h"

namespace {

// Guards gApp between the signal thread and main. The outermost lock of the program: the shutdown
// runs under it and takes the HTTP server's, the process runner's, the terminal sessions' and the
// logger's locks inside it.
std::mutex gAppLock;
TMcpServerApplication* gApp = nullptr;
uint32_t gSweepGraceMs = 0;  // processes.termination_grace_ms; set before the signal thread starts

const char kUsage[] =
    "Usage: helvane [CONFIGURATION-FILE]\n"
    "\n"
    "Runs the MCP tool server with the settings of the given JSON file (relative paths in it are\n"
    "taken against the file's folder); a file that does not exist is an error.\n"
    "Without an argument it reads helvane.json beside the executable, else the one in the\n"
    "executable's parent folder, and when neither exists it starts from built-in defaults:\n"
    "127.0.0.1:8765, bearer token \"swap-this\", workspace/ and helvane.log in the current folder.\n"
    "\n"
    "  -h, --help   print this text and exit\n"
    "\n"
    "The settings and the tools are described in README.md at the top of the source tree\n"
    "(section \"helvane (MCP tool server)\").\n";

std::string CurrentFolder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string("/") : cwd.string();
}

std::string ExecutableFolder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return CurrentFolder();
  const std::string exe(buf, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == 0 ? "/" : exe.substr(0, slash);
}

// A path given on the command line must name something: a mistyped one would otherwise start a
// server from the built-in defaults (and their well-known token). Anything else that is wrong
// with it the configuration load reports.
bool GivenPathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

std::string ConfigurationPath(int argc, char** argv) {
  if (argc > 1) return NormalizeAbsolutePath(CurrentFolder(), argv[1]);
  const std::string folder = ExecutableFolder();
  const std::string beside = NormalizeAbsolutePath(folder, "helvane.json");
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return beside;
  return NormalizeAbsolutePath(folder, "../helvane.json");
}

const char* ExceptionClass(const std::exception& e) {
  if (dynamic_cast<const EServerConfig*>(&e)) return "EServerConfig";
  if (dynamic_cast<const EHttpServer*>(&e)) return "EHttpServer";
  return "Exception";
}

// After the tools have stopped their jobs and terminals: what a finished job left running would
// otherwise outlive the server. While the application exists this process is still the subreaper
// of its jobs' descendants, so their orphans come here rather than to init.
void EndRemainingProcesses(TMcpServerApplication& app) {
  const TDescendantSweep::TOutcome o = TDescendantSweep::EndAll(gSweepGraceMs);
  if (o.terminated + o.killed == 0) return;
  char line[160];
  std::snprintf(line, sizeof line, "Ended remaining processes: %zu sent SIGTERM, %zu sent SIGKILL.", o.terminated,
                o.killed);
  try {
    app.Logger().Write(line);
  } catch (...) {
    // A log that cannot be written must not keep the server from ending.
  }
}

// Waits for SIGTERM or SIGINT (blocked in every thread) and shuts the server down.
void SignalLoop(sigset_t signals) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    std::lock_guard<std::mutex> guard(gAppLock);
    if (!gApp) return;
    gApp->Logger().Write(sig == SIGINT ? "Stopping on SIGINT." : "Stopping on SIGTERM.");
    gApp->Shutdown();
    EndRemainingProcesses(*gApp);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Large request bodies must not stay in the connection threads' heaps once answered, nor cost a
  // fresh mapping each while requests come.
  FixAllocatorThresholds();
  // A peer that goes away must not kill the server (replies, job stdin).
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocked before any thread exists, so every thread inherits the mask; child processes are started
  // with an empty mask. SIGCHLD is blocked too, and so kept pending for the reaper of adopted
  // children, which reads it from a signalfd instead of looking for ended children on a timer.
  sigset_t blocked = signals;
  sigaddset(&blocked, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  try {
    TServerConfig config;
    const std::string path = ConfigurationPath(argc, argv);
    if (argc > 1 && !GivenPathExists(path)) {
      std::fprintf(stderr, "helvane: configuration file not found: %s\n(run helvane --help for the usage)\n",
                   path.c_str());
      return 1;
    }
    config.LoadFromFile(path);
    gSweepGraceMs = config.processes.termination_grace_ms;
    // Jobs, terminals, connections and the log each take descriptors; the programs the server
    // starts keep the limit it was given.
    RaiseDescriptorLimit();
    bool idle = true;
    {
      TMcpServerApplication app(config);
      if (config.authentication.bearer_token == kBuiltInBearerToken) {
        app.Logger().Write(std::string("Warning: the bearer token is the built-in \"") + kBuiltInBearerToken +
                           "\", which any local program may know; set authentication.bearer_token in the "
                           "configuration file.");
      }
      {
        std::lock_guard<std::mutex> guard(gAppLock);
        gApp = &app;
      }
      std::thread(SignalLoop, signals).detach();
      try {
        idle = app.Run();
      } catch (...) {
        std::lock_guard<std::mutex> guard(gAppLock);
        gApp = nullptr;
        throw;
      }
      {
        std::lock_guard<std::mutex> guard(gAppLock);
        gApp = nullptr;
        // Run also ends without a signal (accepting failed for good): the same shutdown then (a
        // second Shutdown does nothing), and the same last step.
        app.Shutdown();
        EndRemainingProcesses(app);
      }
      if (!idle) {
        // Requests still running would use the application after it is freed: their jobs'
        // process trees are already stopped, so end the process here.
        app.Logger().Write("Requests still running at shutdown; exiting.");
        std::fflush(nullptr);
        ::_exit(0);
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "helvane: %s: %s\n", ExceptionClass(e), e.what());
    return 1;
  }
}
