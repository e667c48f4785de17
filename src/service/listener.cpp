#include "service/listener.h"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "service/endpoint.h"
#include "service/lookups.h"
#include "loop/socket_options.h"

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

// One socket on `local`, bound; listening too when `listen` is set. With `shared`, other
// sockets of the same process may bind the same address (SO_REUSEPORT), and the kernel hands
// each new connection to one of them.
std::error_code OpenOne(const tcp::endpoint& local, bool dualStack, bool shared, bool listen,
                        TcpAcceptor& acceptor) {
  std::error_code ec;
  acceptor.open(local.protocol(), ec);
  if (ec) return ec;
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(TcpAcceptor::reuse_address(true), ec);
  int on = 1;
  if (!ec && shared &&
      ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    ec = std::error_code(errno, asio::error::get_system_category());
  if (!ec) acceptor.bind(local, ec);
  if (!ec) SetListenerOptions(acceptor);
  if (!ec && listen) acceptor.listen(LargestBacklog(), ec);
  if (!ec && listen) acceptor.non_blocking(true, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// The tunnel's listening sockets: `acceptor`, and up to `copies` more on the same address
// (fewer where the system refuses one), one for each other worker, so that each accepts and
// serves its own connections and a new connection wakes one worker only.
std::error_code OpenAndListen(const tcp::endpoint& local, bool dualStack, TcpAcceptor& acceptor,
                              size_t copies, std::vector<int>& copied) {
  // Sharing an address must not let a tunnel listen where another socket, this process's or
  // any other's, listens already: a socket of its own, not shared, tries the address first, and
  // fails as a single listener would. Tunnels start on several threads at once: one at a time
  // from that try until their sockets listen.
  static std::mutex oneAtATime;
  std::lock_guard lock(oneAtATime);
  std::error_code ec = OpenOne(local, dualStack, false, false, acceptor);
  if (ec) return ec;
  acceptor.close(ec);
  ec = OpenOne(local, dualStack, true, true, acceptor);
  if (ec) return ec;
  // A port chosen by the system (0) is the first socket's.
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) bound = local;
  while (copied.size() < copies) {
    TcpAcceptor copy(acceptor.get_executor());
    if (OpenOne(bound, dualStack, true, true, copy)) break;
    int fd = copy.release(ec);
    if (ec) break;
    copied.push_back(fd);
  }
  return {};
}

bool OutOfResources(const std::error_code& ec) {
  int e = ec.value();
  bool systemError = ec.category() == asio::error::get_system_category() ||
                     ec.category() == std::system_category();
  return systemError && (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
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

Error ListenOn(const std::string& endpoint, const ListenAddress& address, TcpAcceptor& acceptor,
               size_t copies, std::vector<int>* copied) {
  if (address.err) return ListenError(endpoint, address.err.Text());
  std::vector<int> none;
  std::vector<int>& out = copied ? *copied : none;
  if (!copied) copies = 0;
  tcp::endpoint local = address.local;
  std::error_code ec = OpenAndListen(local, address.anyHost, acceptor, copies, out);
  // A system without IPv6 still listens on every IPv4 address.
  if (ec && address.anyHost && ec != asio::error::address_in_use) {
    local = tcp::endpoint(asio::ip::address_v4::any(), local.port());
    ec = OpenAndListen(local, false, acceptor, copies, out);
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
  if (!OutOfResources(ec)) return milliseconds(0);
  next_ = next_.count() == 0 ? milliseconds(5) : std::min(next_ * 2, milliseconds(1000));
  return next_;
}

SharedAcceptBackoff::Step SharedAcceptBackoff::Failed(const std::error_code& ec,
                                                      Clock::time_point now) {
  // Other errors belong to one connection each, and one loop alone sees each of them.
  if (!OutOfResources(ec)) return Step{};
  std::lock_guard lock(mutex_);
  if (now < pausedUntil_) return Step{false, pausedUntil_};
  pausedUntil_ = now + backoff_.After(ec);
  backingOff_.store(true, std::memory_order_relaxed);
  return Step{true, pausedUntil_};
}

void SharedAcceptBackoff::Reset() {
  std::lock_guard lock(mutex_);
  backoff_.After(std::error_code());
  pausedUntil_ = Clock::time_point();
  backingOff_.store(false, std::memory_order_relaxed);
}
