// Plain TCP listeners: the endpoint text resolved to one local address, address reuse, the
// system's largest accept queue; and the pause after accept failures that would only repeat.
#pragma once

#include <chrono>
#include <string>
#include <system_error>

#include "common/error.h"
#include "main/net.h"

// The local address of a listen endpoint ("host:port", "[v6]:port" or ":port" for all local
// addresses, both IPv4 and IPv6 where the system has them): a literal as it is, a host name
// through the system's resolver, its first address. Resolving may block for as long as the
// resolver takes: it is done before the tunnel serves, never on a thread that serves.
struct ListenAddress {
  asio::ip::tcp::endpoint local;
  bool anyHost = false;  // ":port": every local address
  Error err;             // why there is none: a bad endpoint or a failed lookup
};
ListenAddress ResolveListenAddress(const std::string& endpoint);

// Opens, binds and listens on the address found for the endpoint. The error text reads
// "listen tcp <endpoint>: <cause>" (the lookup's error included), and the acceptor is left
// closed.
Error ListenOn(const std::string& endpoint, const ListenAddress& address, TcpAcceptor& acceptor);

// Both of the above, in the calling thread.
Error ListenPlain(const std::string& endpoint, TcpAcceptor& acceptor);

// Waits before the next accept after errors caused by a lack of descriptors or memory, which
// repeat until something is freed: 5 ms doubling up to 1 s, back to none after a success.
// Other errors (an aborted connection, say) are accepted again at once.
class AcceptBackoff {
 public:
  // The pause to take after this accept result (zero for none).
  std::chrono::milliseconds After(const std::error_code& ec);

 private:
  std::chrono::milliseconds next_{0};
};
