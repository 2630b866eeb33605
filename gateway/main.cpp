// ostrakel: runs a stdio MCP server per session and serves it as a stateful Streamable-HTTP endpoint.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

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
#include "gateway/GatewayLog.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  // Messages of a megabyte and more get pages of their own, which go back to the system as soon
  // as they are freed, and a thread's heap gives back what is free at its end. Left to adapt, the
  // allocator raises both thresholds after the first large message is freed and then keeps every
  // later one in the heaps of the threads that handled them, for good (hundreds of megabytes after
  // a few rounds of sessions with large messages).
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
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
    logger = std::make_unique<TGatewayLogger>(config->LogLevel, config->LogFile);
    application = std::make_unique<TGatewayHttpApplication>(*config, *logger);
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
