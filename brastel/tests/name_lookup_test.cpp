/*
 * Tests lookup_by, which resolves a host and service through an injected Resolver by a deadline.
 * It reports a LookupOutcome and returns an AddressList that the tests see non-null only with
 * found. BlockingResolver holds each call until released, so a lookup can outlive its deadline
 * while its helper thread keeps running against the shared State. The tests check that numeric
 * hosts skip the resolver, that deadlines end the wait, and that abandoned lookups are capped at
 * kMaxLookupsInFlight until the resolver returns.
 */
#include "brastel/http/name_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "testsupport/wait.h"

namespace brastel::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A resolver whose lookups block until released (the state outlives the test for abandoned
// helper threads), then answer 127.0.0.2 or fail.
struct BlockingResolver {
  // Held through a shared_ptr that each returned Resolver copies, so threads still inside a call
  // keep it alive after the BlockingResolver is gone.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    bool fail = false;
    // Atomic because resolver threads increment it outside the mutex while the test reads it.
    std::atomic<int> calls{0};
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  Resolver fn() const {
    return [state = state](const std::string&, const std::string& service, const addrinfo& hints, addrinfo** list) {
      ++state->calls;
      std::unique_lock<std::mutex> lock(state->mutex);
      // The 20 s cap ends an unreleased call even if release never comes, so no helper thread
      // waits forever.
      state->cv.wait_for(lock, 20s, [&] { return state->released; });
      if (state->fail) return EAI_NONAME;
      addrinfo numeric = hints;
      numeric.ai_flags = AI_NUMERICHOST;
      return ::getaddrinfo("127.0.0.2", service.c_str(), &numeric, list);
    };
  }
  void release(bool fail = false) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->released = true;
      state->fail = fail;
    }
    state->cv.notify_all();
  }
  // Releasing with fail set on destruction ends any still-waiting call with EAI_NONAME instead of
  // after 20 s.
  ~BlockingResolver() { release(true); }
};

// Reads only the first entry, and treats any family other than AF_INET as IPv6.
std::string address_of(const addrinfo* ai) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ai->ai_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

TEST(NameLookup, NumericAddressesNeedNoResolver) {
  BlockingResolver resolver;
  for (const char* host : {"127.0.0.1", "::1"}) {
    LookupOutcome outcome = LookupOutcome::failed;
    const AddressList list = lookup_by(host, "80", Clock::now() + 10s, outcome, resolver.fn());
    EXPECT_EQ(outcome, LookupOutcome::found);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(address_of(list.get()), host);
  }
  EXPECT_EQ(resolver.state->calls, 0);
}

TEST(NameLookup, AResolverThatDoesNotAnswerEndsAtTheDeadline) {
  BlockingResolver resolver;
  LookupOutcome outcome = LookupOutcome::found;
  const auto start = Clock::now();
  // A 200 ms deadline against a resolver that would block for up to 20 s.
  EXPECT_EQ(lookup_by("slow.example", "80", start + 200ms, outcome, resolver.fn()), nullptr);
  EXPECT_EQ(outcome, LookupOutcome::timed_out);
  EXPECT_LT(Clock::now() - start, 10s);  // not the resolver's 20 s

  // Answered in time: its addresses, or its failure.
  BlockingResolver answering;
  // Released before the lookup, so the resolver call returns at once.
  answering.release();
  AddressList list = lookup_by("fast.example", "80", Clock::now() + 10s, outcome, answering.fn());
  EXPECT_EQ(outcome, LookupOutcome::found);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(address_of(list.get()), "127.0.0.2");
  BlockingResolver failing;
  failing.release(true);
  EXPECT_EQ(lookup_by("none.example", "80", Clock::now() + 10s, outcome, failing.fn()), nullptr);
  EXPECT_EQ(outcome, LookupOutcome::failed);
}

TEST(NameLookup, AbandonedLookupsAreBoundedAndEndWhenTheResolverReturns) {
  BlockingResolver resolver;
  LookupOutcome outcome = LookupOutcome::found;
  // Abandoned lookups pile up until the bound (fewer when threads of other tests still wait).
  std::size_t started = 0;
  // Runs at most kMaxLookupsInFlight + 1 times; each 1 ms lookup times out and leaves its helper
  // blocked in the resolver, until the cap answers busy.
  for (; started <= kMaxLookupsInFlight; ++started) {
    lookup_by("slow.example", "80", Clock::now() + 1ms, outcome, resolver.fn());
    if (outcome == LookupOutcome::busy) break;
    ASSERT_EQ(outcome, LookupOutcome::timed_out) << started;
  }
  EXPECT_EQ(outcome, LookupOutcome::busy);
  EXPECT_LE(started, kMaxLookupsInFlight);
  // Every helper thread still waits on the resolver, and no more are started however long a
  // caller would wait.
  EXPECT_TRUE(ambtest::WaitUntil([&] { return resolver.state->calls == static_cast<int>(started); }, 20s));
  const auto start = Clock::now();
  // Even with a 10 s deadline, a lookup over the cap returns busy at once and calls the resolver
  // no more.
  EXPECT_EQ(lookup_by("slow.example", "80", Clock::now() + 10s, outcome, resolver.fn()), nullptr);
  EXPECT_EQ(outcome, LookupOutcome::busy);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(resolver.state->calls, static_cast<int>(started));

  // Once the resolver returns, the threads end and lookups go on.
  resolver.release();
  // Helper threads end only after release, so the lookup is retried until a slot frees and one is
  // found.
  EXPECT_TRUE(ambtest::WaitUntil(
      [&] {
        const AddressList list = lookup_by("slow.example", "80", Clock::now() + 10s, outcome, resolver.fn());
        return outcome == LookupOutcome::found && list != nullptr;
      },
      20s));
}

}  // namespace
}  // namespace brastel::http
