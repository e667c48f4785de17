#include "loop/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

uint16_t SocketAddress::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (Family() == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

void SocketAddress::SetPort(uint16_t port) {
  if (Family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
  if (Family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
}

namespace {

SocketAddress V4(uint32_t address, uint16_t port) {
  SocketAddress out;
  auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(address);
  out.size = sizeof(sockaddr_in);
  return out;
}

SocketAddress V6(const in6_addr& address, uint16_t port) {
  SocketAddress out;
  auto* in = reinterpret_cast<sockaddr_in6*>(&out.storage);
  in->sin6_family = AF_INET6;
  in->sin6_port = htons(port);
  in->sin6_addr = address;
  out.size = sizeof(sockaddr_in6);
  return out;
}

}  // namespace

SocketAddress SocketAddress::AnyV6(uint16_t port) {
  return V6(in6addr_any, port);
}
SocketAddress SocketAddress::AnyV4(uint16_t port) {
  return V4(INADDR_ANY, port);
}
SocketAddress SocketAddress::LoopbackV4(uint16_t port) {
  return V4(INADDR_LOOPBACK, port);
}
SocketAddress SocketAddress::LoopbackV6(uint16_t port) {
  return V6(in6addr_loopback, port);
}

bool SocketAddress::FromLiteral(const std::string& host, uint16_t port, SocketAddress& out) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    out = V4(ntohl(v4.s_addr), port);
    return true;
  }
  if (host.find(':') == std::string::npos) return false;
  // getaddrinfo, numeric only, for the scope of a link-local address.
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  bool ok = FromSockaddr(list->ai_addr, list->ai_addrlen, out);
  ::freeaddrinfo(list);
  if (ok) out.SetPort(port);
  return ok;
}

bool SocketAddress::FromSockaddr(const sockaddr* address, socklen_t size, SocketAddress& out) {
  if (!address) return false;
  if (address->sa_family == AF_INET && size >= socklen_t(sizeof(sockaddr_in))) {
    out = SocketAddress();
    std::memcpy(&out.storage, address, sizeof(sockaddr_in));
    out.size = sizeof(sockaddr_in);
    return true;
  }
  if (address->sa_family == AF_INET6 && size >= socklen_t(sizeof(sockaddr_in6))) {
    out = SocketAddress();
    std::memcpy(&out.storage, address, sizeof(sockaddr_in6));
    out.size = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU strerror_r, which returns the text (maybe not in buffer).
  return ::strerror_r(error, buffer, sizeof buffer);
}
