// Which local account is at the other end of a TCP connection, as the kernel reports it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace brastel::http {

// Whether a bound socket address is a loopback one: 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
bool is_loopback_address(const sockaddr_storage& address);

// The uid that owns the socket at the other end of the connected TCP socket `fd`, when that socket
// is on this machine and still open: one exact sock_diag lookup by the connection's addresses and
// ports. Nothing when the kernel cannot say: no such socket, or one already closed by its owner
// (the kernel then no longer keeps whose it was).
std::optional<uid_t> peer_owner(int fd);

// "127.0.0.1:40000" or "[::1]:40000" for the peer of `fd`; "unknown peer" when it has none.
std::string describe_peer(int fd);

}  // namespace brastel::http
