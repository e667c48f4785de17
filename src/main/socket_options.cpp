/*
 * Sets one group of TCP options on connections and listeners alike, and reads the system's accept
 * queue limit. The setsockopt results are dropped, so one refused option does not stop the rest.
 */
#include "main/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>

namespace {

constexpr int kKeepAliveSeconds = 15;

void setOptions(int fd) {
  int on = 1;
  int seconds = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

}  // namespace

void SetConnectionOptions(TcpSocket& socket) {
  setOptions(socket.native_handle());
  std::error_code ignored;
  socket.non_blocking(true, ignored);
}

void SetListenerOptions(TcpAcceptor& acceptor) {
  setOptions(acceptor.native_handle());
}

int LargestBacklog() {
  // Read once per process, so later changes to the system setting go unseen.
  static const int backlog = [] {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    long value = 0;
    // The upper bound keeps the cast to int exact.
    if (in >> value && value > 0 && value <= 0x7fffffff) return static_cast<int>(value);
    return SOMAXCONN;
  }();
  return backlog;
}
