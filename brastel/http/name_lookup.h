// Host names resolved by a deadline. The system resolver waits as long as its own configuration
// says (30 s and more for a name server that does not answer) and cannot be interrupted, so a
// lookup runs on a helper thread that the caller stops waiting for at its deadline; the thread
// ends by itself when the resolver returns. A numeric address is read at once, without a thread.
#pragma once

#include <netdb.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace brastel::http {

// The addresses of a lookup, released with freeaddrinfo.
struct AddressListFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListFree>;

// A blocking lookup as getaddrinfo makes it (the seam for tests): 0 and the list, or an error code.
using Resolver = std::function<int(const std::string& host, const std::string& service, const addrinfo& hints,
                                   addrinfo** list)>;

enum class LookupOutcome { found, failed, timed_out, busy };

// Lookups whose helper thread has not ended yet, the abandoned ones included, may number at most
// this many; a lookup beyond them fails at once (`busy`) rather than start one more thread.
inline constexpr std::size_t kMaxLookupsInFlight = 64;

// The stream-socket addresses of host and service, looked up by `deadline`. Empty unless `outcome`
// is `found`.
AddressList lookup_by(const std::string& host, const std::string& service,
                      std::chrono::steady_clock::time_point deadline, LookupOutcome& outcome,
                      const Resolver& resolver = {});

}  // namespace brastel::http
