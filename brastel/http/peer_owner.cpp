#include "brastel/http/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>

#include "brastel/http/descriptor.h"

namespace brastel::http {

namespace {

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 one it stands for.
sockaddr_storage unmapped(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) return address;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return address;
  sockaddr_storage result{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(result);
  v4.sin_family = AF_INET;
  v4.sin_port = v6.sin6_port;
  std::memcpy(&v4.sin_addr, &v6.sin6_addr.s6_addr[12], 4);
  return result;
}

// The socket's own address (`peer` false) or its peer's, with mapped IPv4 addresses unmapped.
bool endpoint(int fd, bool peer, sockaddr_storage& address) {
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return false;
  address = unmapped(address);
  return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

// Fills one side of the lookup key: port and address, both in network byte order.
void put_endpoint(const sockaddr_storage& address, __be16& port, __be32 (&words)[4]) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    port = v4.sin_port;
    std::memcpy(words, &v4.sin_addr, 4);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = v6.sin6_port;
    std::memcpy(words, &v6.sin6_addr, 16);
  }
}

}  // namespace

bool is_loopback_address(const sockaddr_storage& address) {
  const sockaddr_storage plain = unmapped(address);
  if (plain.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(plain).sin_addr.s_addr) >> 24) == 127;
  }
  if (plain.ss_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(plain).sin6_addr);
  return false;
}

std::optional<uid_t> peer_owner(int fd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  if (!endpoint(fd, false, local) || !endpoint(fd, true, remote) || local.ss_family != remote.ss_family) {
    return std::nullopt;
  }
  // The socket at the other end has the peer's address as its own and ours as its peer.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = static_cast<__u8>(local.ss_family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  put_endpoint(remote, request.id.idiag_sport, request.id.idiag_src);
  put_endpoint(local, request.id.idiag_dport, request.id.idiag_dst);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const Descriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.fd() < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(diag.fd(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof message)) return std::nullopt;

  // One reply to an exact lookup: the socket's description, or an error (ENOENT when there is none).
  alignas(nlmsghdr) char buffer[8192];
  ssize_t received;
  do {
    received = ::recv(diag.fd(), buffer, sizeof buffer, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return std::nullopt;
  const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
  if (!NLMSG_OK(reply, static_cast<unsigned>(received)) || reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
  // A socket its owner has closed lingers as a time-wait entry, which reports uid 0 and no inode:
  // that is not root, it is no one the kernel can name.
  if (found->idiag_state == TCP_TIME_WAIT || (found->idiag_uid == 0 && found->idiag_inode == 0)) return std::nullopt;
  return static_cast<uid_t>(found->idiag_uid);
}

std::string describe_peer(int fd) {
  sockaddr_storage address{};
  if (!endpoint(fd, true, address)) return "unknown peer";
  char text[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
    return std::string(text) + ":" + std::to_string(port);
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  port = ntohs(v6.sin6_port);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

}  // namespace brastel::http
