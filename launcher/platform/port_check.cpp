#include "launcher/platform/port_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace amb {

namespace {

enum class Bound { yes, taken, noSuchFamily };

// A failure with EAFNOSUPPORT on socket creation or EADDRNOTAVAIL on bind means the family or
// address is absent. Every other failure counts as taken.
Bound tryBind(int family, const sockaddr* addr, socklen_t size) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno == EAFNOSUPPORT ? Bound::noSuchFamily : Bound::taken;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Only ::1 itself: its IPv4 twin is checked on its own.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  Bound result = Bound::yes;
  if (::bind(fd, addr, size) != 0) result = errno == EADDRNOTAVAIL ? Bound::noSuchFamily : Bound::taken;
  ::close(fd);
  return result;
}

}  // namespace

bool loopbackPortIsFree(int port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(port));
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The IPv4 loopback must bind, or the port is reported busy.
  if (tryBind(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4) != Bound::yes) return false;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  v6.sin6_addr = in6addr_loopback;
  return tryBind(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6) != Bound::taken;
}

}  // namespace amb
