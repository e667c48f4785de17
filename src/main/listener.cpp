#include "main/listener.h"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>
#include <cerrno>

#include "main/endpoint.h"
#include "main/lookups.h"
#include "main/socket_options.h"

namespace {

using asio::ip::tcp;

Error ListenError(const std::string& endpoint, const std::string& cause) {
  return Error("listen tcp " + endpoint + ": " + cause);
}

// A literal address as it is; an empty host as every local address; a name through the system's
// resolver, taking its first address.
Error LocalAddress(const std::string& endpoint, const std::string& host, const std::string& port,
                   tcp::endpoint& out) {
  std::error_code ec;
  uint16_t number = 0;
  if (Error err = ParsePort(endpoint, port, number)) return err;
  if (host.empty()) {
    out = tcp::endpoint(asio::ip::address_v6::any(), number);
    return Error();
  }
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    out = tcp::endpoint(literal, number);
    return Error();
  }
  LookupAnswer answer = LookupNow(host, port, true);
  if (answer.error) return Error("lookup " + host + ": " + answer.error.message());
  if (answer.addresses.empty()) return Error("lookup " + host + ": no such host");
  out = answer.addresses.front();
  return Error();
}

std::error_code OpenAndListen(const tcp::endpoint& local, bool dualStack, TcpAcceptor& acceptor) {
  std::error_code ec;
  acceptor.open(local.protocol(), ec);
  if (ec) return ec;
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(TcpAcceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(local, ec);
  if (!ec) SetListenerOptions(acceptor);
  if (!ec) acceptor.listen(LargestBacklog(), ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

ListenAddress ResolveListenAddress(const std::string& endpoint) {
  ListenAddress address;
  std::string host, port;
  address.err = SplitHostPort(endpoint, host, port);
  if (!address.err) address.err = LocalAddress(endpoint, host, port, address.local);
  address.anyHost = host.empty();
  return address;
}

Error ListenOn(const std::string& endpoint, const ListenAddress& address, TcpAcceptor& acceptor) {
  if (address.err) return ListenError(endpoint, address.err.Text());
  tcp::endpoint local = address.local;
  std::error_code ec = OpenAndListen(local, address.anyHost, acceptor);
  // A system without IPv6 still listens on every IPv4 address.
  if (ec && address.anyHost && ec != asio::error::address_in_use) {
    local = tcp::endpoint(asio::ip::address_v4::any(), local.port());
    ec = OpenAndListen(local, false, acceptor);
  }
  if (ec) return ListenError(endpoint, ec.message());
  return Error();
}

Error ListenPlain(const std::string& endpoint, TcpAcceptor& acceptor) {
  return ListenOn(endpoint, ResolveListenAddress(endpoint), acceptor);
}

std::chrono::milliseconds AcceptBackoff::After(const std::error_code& ec) {
  using std::chrono::milliseconds;
  if (!ec) {
    next_ = milliseconds(0);
    return next_;
  }
  int e = ec.value();
  bool systemError = ec.category() == asio::error::get_system_category() ||
                     ec.category() == std::system_category();
  bool exhausted = systemError && (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
  if (!exhausted) return milliseconds(0);
  next_ = next_.count() == 0 ? milliseconds(5) : std::min(next_ * 2, milliseconds(1000));
  return next_;
}
