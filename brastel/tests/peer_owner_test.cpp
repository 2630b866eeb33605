/*
 * Tests whether a socket address counts as loopback, and whether the owner of a connected loopback
 * peer can be named, using a real listener and client inside this one process.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "brastel/http/peer_owner.h"
#include "testsupport/net.h"
#include "testsupport/wait.h"

namespace http = brastel::http;
using namespace std::chrono_literals;

namespace {

// Parses the text as IPv4 first, then IPv6; the two references view the same zeroed storage, so
// text that parses as neither keeps family 0.
sockaddr_storage address_of(const char* text) {
  sockaddr_storage address{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  if (::inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
  }
  return address;
}

TEST(PeerOwner, LoopbackAddresses) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},         {"127.1.2.3", true},      {"::1", true},
      {"::ffff:127.0.0.1", true},  {"0.0.0.0", false},       {"::", false},
      {"192.168.1.5", false},      {"::ffff:10.0.0.1", false}, {"fe80::1", false},
      {"128.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::is_loopback_address(address_of(c.address)), c.loopback) << c.address;
}

TEST(PeerOwner, NamesTheOwnerOfAnOpenPeerOnlyWhileItIsOpen) {
  int port = 0;
  const int listener = ambtest::listen_loopback(port);
  const int client = ambtest::connect_tcp(port);
  ASSERT_GE(client, 0);
  const int served = ambtest::accept_within(listener, 5000ms);
  ASSERT_GE(served, 0);
  // This process opened the client itself, so its owner is our effective uid.
  EXPECT_EQ(http::peer_owner(served), std::optional<uid_t>(::geteuid()));
  // rfind at position 0 tests for a prefix.
  EXPECT_EQ(http::describe_peer(served).rfind("127.0.0.1:", 0), 0u);

  // Once its owner has closed it, the kernel no longer says whose the socket was.
  ::close(client);
  // Polled up to 10 s rather than checked once after close.
  EXPECT_TRUE(ambtest::WaitUntil([&] { return !http::peer_owner(served).has_value(); }, 10s));
  ::close(served);
  ::close(listener);
}

}  // namespace
