#include "brastel/http/name_lookup.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace brastel::http {

namespace {

// Helper threads not yet ended. Trivially destroyed, so an abandoned thread may still count down
// after main has returned.
std::atomic<std::size_t> lookups_in_flight{0};

// What a helper thread hands back; shared by the thread and the caller, so that whichever of them
// is last frees it (and the addresses nobody took).
struct Pending {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;     // guarded by mutex
  int error = 0;         // guarded by mutex
  AddressList list;      // guarded by mutex
};

int system_lookup(const std::string& host, const std::string& service, const addrinfo& hints, addrinfo** list) {
  return ::getaddrinfo(host.c_str(), service.c_str(), &hints, list);
}

}  // namespace

AddressList lookup_by(const std::string& host, const std::string& service,
                      std::chrono::steady_clock::time_point deadline, LookupOutcome& outcome,
                      const Resolver& resolver) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An address written as numbers needs no name server.
  {
    addrinfo numeric = hints;
    numeric.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &list) == 0 && list != nullptr) {
      outcome = LookupOutcome::found;
      return AddressList(list);
    }
  }

  if (lookups_in_flight.fetch_add(1) >= kMaxLookupsInFlight) {
    lookups_in_flight.fetch_sub(1);
    outcome = LookupOutcome::busy;
    return nullptr;
  }
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, host, service, hints, lookup = resolver ? resolver : Resolver(system_lookup)] {
      addrinfo* list = nullptr;
      const int error = lookup(host, service, hints, &list);
      {
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->done = true;
        pending->error = list == nullptr && error == 0 ? EAI_NONAME : error;
        pending->list.reset(list);
      }
      pending->done_cv.notify_all();
      lookups_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    lookups_in_flight.fetch_sub(1);
    outcome = LookupOutcome::busy;
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (!pending->done_cv.wait_until(lock, deadline, [&] { return pending->done; })) {
    outcome = LookupOutcome::timed_out;
    return nullptr;
  }
  outcome = pending->error == 0 ? LookupOutcome::found : LookupOutcome::failed;
  if (pending->error != 0) pending->list.reset();
  return std::move(pending->list);
}

}  // namespace brastel::http
