#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "launcher/platform/port_check.h"
#include "testsupport/net.h"

namespace ambtest {
namespace {

// A listener on the port at the given address; V6ONLY decides whether "::" takes IPv4 too.
int listenOn(int family, const char* address, int port, bool v6only) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1, only = v6only ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t size;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a->sin_addr);
    size = sizeof *a;
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    size = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool haveIpv6Loopback() {
  const int fd = listenOn(AF_INET6, "::1", 0, true);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A program on any address a browser may reach as "localhost" takes the port; one that was only
// connected to, or has gone, does not.
TEST(LauncherPortCheck, AListenerOnAnyLoopbackOrEveryAddressTakesThePort) {
  struct Case {
    const char* name;
    int family;
    const char* address;
    bool v6only;
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1", false},
      {"0.0.0.0", AF_INET, "0.0.0.0", false},
      {"::1 alone", AF_INET6, "::1", true},
      {":: for IPv6 alone", AF_INET6, "::", true},
      {":: for both", AF_INET6, "::", false},
  };
  const bool ipv6 = haveIpv6Loopback();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.family == AF_INET6 && !ipv6) continue;
    const int port = free_port();
    EXPECT_TRUE(amb::loopbackPortIsFree(port));
    const int fd = listenOn(c.family, c.address, port, c.v6only);
    if (fd < 0) continue;  // the port was taken meanwhile by some other program
    EXPECT_FALSE(amb::loopbackPortIsFree(port));
    ::close(fd);
    EXPECT_TRUE(amb::loopbackPortIsFree(port));
  }
}

}  // namespace
}  // namespace ambtest
