#include <exception>
#include <iostream>
#include <memory>
#include <optional>

#include "brastel/app.h"
#include "brastel/config.h"
#include "brastel/http/server.h"

int main(int argc, char** argv) {
  try {
    const std::optional<brastel::Config> config = brastel::load_settings(argc, argv, std::cout);
    if (!config) return 0;
    // Empty transports: both clients send through the daemon's own HTTP client.
    brastel::App app(*config, {}, {});
    brastel::http::Server server(
        config->listen, config->port, [&app](const brastel::http::Request& request) { return app.handle(request); },
        config->max_request_bytes);
    server.allow_other_accounts = config->allow_other_accounts;
    server.run();
  } catch (const std::exception& e) {
    std::cerr << "brastel fatal: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
