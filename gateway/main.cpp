// ostrakel: runs a stdio MCP server per session and serves it as a stateful Streamable-HTTP endpoint.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/GatewayConfig.h"
#include "gateway/GatewayHttpServer.h"
#include "gateway/GatewayLimits.h"
#include "gateway/GatewayLog.h"
#include "runtime/ChildProcess.h"
#include "runtime/HttpServer.h"
#include "runtime/MemoryRelease.h"

using namespace ostrakel;

namespace {

std::mutex gAppLock;
TGatewayHttpApplication* gApp = nullptr;
TGatewayLogger* gLogger = nullptr;

// Ctrl+C, SIGTERM or a closed terminal end the server the normal way, so every child is stopped:
// children run in process groups of their own and would otherwise outlive the gateway (one that
// ignores the end of its input, or whatever it started, for ever).
void SignalLoop(sigset_t signals) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    std::lock_guard<std::mutex> guard(gAppLock);
    if (gApp == nullptr) continue;
    const char* name = sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "SIGTERM";
    if (gLogger != nullptr) gLogger->Info(std::string("Stopping on ") + name + ".");
    gApp->Stop();
  }
}

// The caps, with the session cap lowered where the descriptor limit (raised as far as it goes)
// cannot hold all sessions beside all connections.
TGatewayLimits DescriptorFittedLimits(TGatewayLogger& logger) {
  rlimit limit{};
  const TGatewayLimits defaults;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return defaults;
  const int connections = DefaultMaxConnections();
  TGatewayLimits fitted = FitToDescriptorLimit(defaults, static_cast<uint64_t>(limit.rlim_cur), connections);
  if (fitted.Sessions < defaults.Sessions) {
    logger.Error("Descriptor limit " + std::to_string(limit.rlim_cur) + ": at most " +
                 std::to_string(fitted.Sessions) + " sessions beside " + std::to_string(connections) +
                 " connections; raise the limit (ulimit -n) for more.");
  }
  return fitted;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  // Without this, hundreds of megabytes stayed after a few rounds of sessions with large messages.
  FixAllocatorThresholds();
  // Small blocks go back into their heap as they are freed, not onto the allocator's quick lists.
  // A session's many small messages live in the heap of the thread that read them; freed from the
  // lists, they would merge into that heap's free end only when it is trimmed, and trimming never
  // shrinks the heap of another thread than the first: tens of megabytes stayed for good.
  ::mallopt(M_MXFAST, 0);
  // A child that closes its stdin must show up as a failed write, not end the gateway.
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread exists, so that only the signal thread takes them; children are
  // started with an empty mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto config = std::make_unique<TGatewayConfig>();
  std::unique_ptr<TGatewayLogger> logger;
  std::unique_ptr<TGatewayHttpApplication> application;
  int exitCode = 0;
  try {
    config->Load(arguments);
    if (config->ShowHelp) {
      TGatewayConfig::PrintHelp();
      return 0;
    }
    if (config->ShowVersion) {
      TGatewayConfig::PrintVersion();
      return 0;
    }
    // Every session holds descriptors, and so does every connection: the usual soft limit of
    // 1,024 runs out before the caps are reached. Children get the limit this process was given.
    RaiseDescriptorLimit();
    logger = std::make_unique<TGatewayLogger>(config->LogLevel, config->LogFile);
    application = std::make_unique<TGatewayHttpApplication>(*config, *logger, DescriptorFittedLimits(*logger));
    {
      std::lock_guard<std::mutex> guard(gAppLock);
      gApp = application.get();
      gLogger = logger.get();
    }
    std::thread(SignalLoop, signals).detach();
    application->Run();
  } catch (const EGatewayConfig& e) {
    std::fprintf(stderr, "Konfigurationsfehler: %s\nMit --help werden die Optionen angezeigt.\n", e.what());
    exitCode = 2;
  } catch (const std::exception& e) {
    if (logger) {
      logger->Error(std::string("Fatal: ") + e.what());
    } else {
      std::fprintf(stderr, "Fatal: %s\n", e.what());
    }
    exitCode = 1;
  }
  {
    std::lock_guard<std::mutex> guard(gAppLock);
    gApp = nullptr;
    gLogger = nullptr;
  }
  application.reset();
  logger.reset();
  config.reset();
  return exitCode;
}
