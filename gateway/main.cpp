// ostrakel: runs a stdio MCP server per session and serves it as a stateful Streamable-HTTP endpoint.
#include <signal.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "gateway/GatewayConfig.h"
#include "gateway/GatewayHttpServer.h"
#include "gateway/GatewayLog.h"

using namespace ostrakel;

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  // A child that closes its stdin must show up as a failed write, not end the gateway.
  ::signal(SIGPIPE, SIG_IGN);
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
  application.reset();
  logger.reset();
  config.reset();
  return exitCode;
}
