// Loopback sockets for end-to-end tests: listeners on ports the system picks, connections,
// bounded reads, and an echo backend in a thread of its own.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

// A socket descriptor closed on scope exit.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { Reset(); }
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int PortOf(int fd);

// A loopback listener on a port chosen by the system; an invalid socket when that fails.
Socket Listen(int backlog = 128, const char* address = "127.0.0.1");

// A port that was free a moment ago, for the daemon to listen on.
int FreePort();

// A connection to address:port; an invalid socket when it is refused. A receive buffer of
// `receiveBuffer` bytes, when given, is set before the connect, so that the window the peer
// sees is that small from the start (a slow reader's).
Socket Connect(int port, const char* address = "127.0.0.1", int receiveBuffer = 0);

bool SendAll(int fd, const char* data, size_t size);

// Reads until end of stream, an error, `want` bytes, or 10 s without progress. Returns what came.
std::string Receive(int fd, size_t want = SIZE_MAX);

// True once the peer has ended the stream (end of stream or reset) within 10 s.
bool SeesEnd(int fd);

std::string RandomBytes(size_t size, unsigned seed);

// An echo server on loopback: every connection gets back what it sends, and is closed when its
// client ends its side and has its echo. One poll loop in a thread of its own that never waits
// on a single client: one that stops reading is no longer read from, the others go on.
class EchoBackend {
 public:
  EchoBackend();
  ~EchoBackend() {
    stop_ = true;
    thread_.join();
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }
  // Bytes read from all connections so far: what the tunnels let through to the backend.
  size_t Received() const { return received_; }

 private:
  void Loop();

  Socket listener_;
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

// A loopback tunnel's name in status messages: "<127.0.0.1:listenPort -> 127.0.0.1:connectPort>".
std::string TunnelLabel(int listenPort, int connectPort);

// True once something listens on the TCP port (IPv4 or IPv6), read from /proc/net.
bool IsListening(int port);

// Waits up to 10 s for IsListening.
bool WaitListening(int port);
