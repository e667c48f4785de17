#include "service/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "loop/socket_options.h"
#include "service/endpoint.h"
#include "service/lookups.h"

namespace {

Error ListenError(const std::string& endpoint, const std::string& cause) {
  return Error("listen tcp " + endpoint + ": " + cause);
}

// A literal address as it is; an empty host as every local address; a name through the system's
// resolver, taking its first address.
Error LocalAddress(const std::string& endpoint, const std::string& host, const std::string& port,
                   SocketAddress& out) {
  uint16_t number = 0;
  if (Error err = ParsePort(endpoint, port, number)) return err;
  if (host.empty()) {
    out = SocketAddress::AnyV6(number);
    return Error();
  }
  if (SocketAddress::FromLiteral(host, number, out)) return Error();
  LookupAnswer answer = LookupNow(host, port, true);
  if (!answer.error.empty()) return Error("lookup " + host + ": " + answer.error);
  if (answer.addresses.empty()) return Error("lookup " + host + ": no such host");
  out = answer.addresses.front();
  return Error();
}

// One socket on `local`, bound; listening too when `listen` is set. With `shared`, other
// sockets of the same process may bind the same address (SO_REUSEPORT), and the kernel hands
// each new connection to one of them. Returns 0 or the errno value of the step that failed.
int OpenOne(const SocketAddress& local, bool dualStack, bool shared, bool listen, Fd& out) {
  out.Reset(::socket(local.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!out) return errno;
  int fd = out.Get();
  int on = 1, off = 0;
  bool ok = true;
  if (dualStack) ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
  ok = ok && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  if (ok && shared) ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
  ok = ok && ::bind(fd, local.Get(), local.size) == 0;
  if (ok) SetListenerOptions(fd);
  if (ok && listen) ok = ::listen(fd, LargestBacklog()) == 0;
  if (ok) return 0;
  int error = errno;
  out.Reset();
  return error;
}

// The tunnel's listening sockets: `listener`, and up to `copies` more on the same address
// (fewer where the system refuses one), one for each other worker, so that each accepts and
// serves its own connections and a new connection wakes one worker only.
int OpenAndListen(const SocketAddress& local, bool dualStack, Fd& listener, size_t copies,
                  std::vector<Fd>& copied) {
  // Sharing an address must not let a tunnel listen where another socket, this process's or
  // any other's, listens already: a socket of its own, not shared, tries the address first, and
  // fails as a single listener would. Tunnels start on several threads at once: one at a time
  // from that try until their sockets listen.
  static std::mutex oneAtATime;
  std::lock_guard lock(oneAtATime);
  if (int error = OpenOne(local, dualStack, false, false, listener)) return error;
  listener.Reset();
  if (int error = OpenOne(local, dualStack, true, true, listener)) return error;
  // A port chosen by the system (0) is the first socket's.
  SocketAddress bound = local;
  bound.SetPort(LocalPort(listener.Get()));
  while (copied.size() < copies) {
    Fd copy;
    if (OpenOne(bound, dualStack, true, true, copy)) break;
    copied.push_back(std::move(copy));
  }
  return 0;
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

Error ListenOn(const std::string& endpoint, const ListenAddress& address, Fd& listener,
               size_t copies, std::vector<Fd>* copied) {
  if (address.err) return ListenError(endpoint, address.err.Text());
  std::vector<Fd> none;
  std::vector<Fd>& out = copied ? *copied : none;
  if (!copied) copies = 0;
  SocketAddress local = address.local;
  int error = OpenAndListen(local, address.anyHost, listener, copies, out);
  // A system without IPv6 still listens on every IPv4 address.
  if (error && address.anyHost && error != EADDRINUSE) {
    local = SocketAddress::AnyV4(local.Port());
    error = OpenAndListen(local, false, listener, copies, out);
  }
  if (error) return ListenError(endpoint, ErrnoText(error));
  return Error();
}

Error ListenPlain(const std::string& endpoint, Fd& listener) {
  return ListenOn(endpoint, ResolveListenAddress(endpoint), listener);
}

uint16_t LocalPort(int fd) {
  SocketAddress bound;
  socklen_t size = sizeof bound.storage;
  if (::getsockname(fd, bound.Get(), &size) != 0) return 0;
  bound.size = size;
  return bound.Port();
}
