// Whether a TCP port on the loopback addresses is free for a server to listen on.
#pragma once

namespace amb {

// True when a socket could bind the port on 127.0.0.1 and on ::1 just now (with the address
// reuse that servers set, so connections still closing do not count). A program listening on
// that port on either loopback address, or on every IPv4 or IPv6 address, makes it false: a
// browser that resolves "localhost" to ::1 first would reach that program. Without IPv6 on the
// machine only 127.0.0.1 is checked.
bool loopbackPortIsFree(int port);

}  // namespace amb
