// TCP sockets as the loop's users need them: addresses (IPv4 and IPv6, with scope), an owned
// descriptor, and the texts of the system's errors as the messages show them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;

  int Family() const { return storage.ss_family; }
  uint16_t Port() const;
  void SetPort(uint16_t port);
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* Get() { return reinterpret_cast<sockaddr*>(&storage); }

  static SocketAddress AnyV6(uint16_t port);
  static SocketAddress AnyV4(uint16_t port);
  static SocketAddress LoopbackV4(uint16_t port);
  static SocketAddress LoopbackV6(uint16_t port);
  // A literal IPv4 (dotted quad only) or IPv6 address (a scope "%name" or "%number" allowed);
  // false for anything else, host names included.
  static bool FromLiteral(const std::string& host, uint16_t port, SocketAddress& out);
  // What a getaddrinfo entry or getsockname gave; false when it is no IPv4 or IPv6 address.
  static bool FromSockaddr(const sockaddr* address, socklen_t size, SocketAddress& out);
};

// An owned descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The system's text for an errno value ("Connection refused").
std::string ErrnoText(int error);
