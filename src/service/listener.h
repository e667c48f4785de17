// Plain TCP listeners: the endpoint text resolved to one local address, address reuse, the
// system's largest accept queue, a socket per worker on one address.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "loop/socket.h"

// The local address of a listen endpoint ("host:port", "[v6]:port" or ":port" for all local
// addresses, both IPv4 and IPv6 where the system has them): a literal as it is, a host name
// through the system's resolver, its first address. Resolving may block for as long as the
// resolver takes: it is done before the tunnel serves, never on a thread that serves.
struct ListenAddress {
  SocketAddress local;
  bool anyHost = false;  // ":port": every local address
  Error err;             // why there is none: a bad endpoint or a failed lookup
};
ListenAddress ResolveListenAddress(const std::string& endpoint);

// Opens, binds and listens on the address found for the endpoint. The error text reads
// "listen tcp <endpoint>: <cause>" (the lookup's error included), and `listener` is left
// closed. With copies, up to that many more sockets listen on the same address (SO_REUSEPORT;
// fewer where the system refuses one), so that other threads accept from their own; their
// descriptors are the caller's to close, and none is left when it fails. The address is first
// tried by a socket that does not share it: where anything listens already, the tunnel fails
// as a single listener would.
// Listening sockets are non-blocking.
Error ListenOn(const std::string& endpoint, const ListenAddress& address, Fd& listener,
               size_t copies = 0, std::vector<Fd>* copied = nullptr);

// Both of the above, in the calling thread.
Error ListenPlain(const std::string& endpoint, Fd& listener);

// The port a socket is bound to (0 when that cannot be told).
uint16_t LocalPort(int fd);
