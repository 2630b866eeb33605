// The tool server's program entry: picks the configuration file, loads it, runs the server until
// SIGTERM or SIGINT and shuts it down in order.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "helvane/McpHttpServer.h"
#include "helvane/ServerConfig.h"

namespace {

// Guards gApp between the signal thread and main. The outermost lock of the program: the shutdown
// runs under it and takes the HTTP server's, the process runner's, the terminal sessions' and the
// logger's locks inside it.
std::mutex gAppLock;
TMcpServerApplication* gApp = nullptr;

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

// Waits for SIGTERM or SIGINT (blocked in every thread) and shuts the server down.
void SignalLoop(sigset_t signals) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    std::lock_guard<std::mutex> guard(gAppLock);
    if (!gApp) return;
    gApp->Logger().Write(sig == SIGINT ? "Stopping on SIGINT." : "Stopping on SIGTERM.");
    gApp->Shutdown();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must not kill the server (replies, job stdin).
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocked before any thread exists, so every thread inherits the mask; child processes are started
  // with an empty mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    TServerConfig config;
    const std::string path = ConfigurationPath(argc, argv);
    config.LoadFromFile(path);
    bool idle = true;
    {
      TMcpServerApplication app(config);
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
