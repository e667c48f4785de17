#include "loop/socket_options.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>

namespace {

constexpr int kKeepAliveSeconds = 15;

void SetOptions(int fd) {
  int on = 1;
  int seconds = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
}

}  // namespace

void SetConnectionOptions(int fd) {
  SetOptions(fd);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void SetListenerOptions(int fd) {
  SetOptions(fd);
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

ssize_t ReceiveCounting(int fd, char* data, size_t size, int flags, int& left) {
  left = -1;
  iovec io{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got = ::recvmsg(fd, &msg, flags);
  if (got <= 0) return got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
    std::memcpy(&left, CMSG_DATA(c), sizeof left);
  }
  return got;
}

ssize_t ReceiveNoting(int fd, char* data, size_t size, bool& drained) {
  int left = -1;
  ssize_t got = ReceiveCounting(fd, data, size, 0, left);
  drained = got > 0 && left == 0;
  return got;
}
