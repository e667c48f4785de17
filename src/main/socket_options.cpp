#include "main/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>

namespace {

constexpr int kKeepAliveSeconds = 15;

}  // namespace

void SetConnectionOptions(TcpSocket& socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int fd = socket.native_handle();
  int seconds = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  socket.non_blocking(true, ignored);
}

int LargestBacklog() {
  static const int backlog = [] {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    long value = 0;
    if (in >> value && value > 0 && value <= 0x7fffffff) return static_cast<int>(value);
    return SOMAXCONN;
  }();
  return backlog;
}
