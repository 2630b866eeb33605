#include <malloc.h>

#include <exception>
#include <iostream>
#include <memory>
#include <optional>

#include "brastel/app.h"
#include "brastel/config.h"
#include "brastel/http/server.h"

namespace {

// Blocks at least this large get mappings of their own, returned to the system when freed. By
// default the allocator raises this bound to the largest block freed so far (up to 32 MiB), after
// which large buffers (outside servers' replies, request bodies) come from the arenas of the many
// connection threads, and each arena keeps the most it ever held: a burst of large replies would
// leave hundreds of MiB behind for good. Trimming after a burst does not help there: malloc_trim
// leaves the free top of a thread's arena alone, and the adapted trim threshold lets it grow to
// twice the largest block freed. Large blocks being mapped afresh costs CPU where a buffer grows by
// copying into ever larger ones, so large buffers are sized once where their size is known.
constexpr int kOwnMappingBytes = 256 << 10;

}  // namespace

int main(int argc, char** argv) {
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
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
