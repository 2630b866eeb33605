#include <exception>
#include <iostream>

#include "brastel/config.h"
#include "brastel/http/server.h"

int main(int argc, char** argv) {
  try {
    const std::optional<brastel::Config> config = brastel::load_settings(argc, argv, std::cout);
    if (!config) return 0;
    brastel::http::Server server(config->listen, config->port,
                                 [](const brastel::http::Request&) {
                                   brastel::http::Response response;
                                   response.status = 404;
                                   response.body = "{\"detail\":\"Unknown endpoint\",\"error\":\"not_found\"}";
                                   return response;
                                 },
                                 config->max_request_bytes);
    server.run();
  } catch (const std::exception& e) {
    std::cerr << "brastel fatal: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
