// Whether a TCP port on the loopback address is free for a server to listen on.
#pragma once

namespace amb {

// True when a socket could bind 127.0.0.1:port just now (with the address reuse that servers
// set, so connections still closing do not count); a program listening on that port, on the
// loopback or on every address, makes it false.
bool loopbackPortIsFree(int port);

}  // namespace amb
