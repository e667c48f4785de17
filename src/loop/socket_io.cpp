#include "loop/socket_io.h"

// The kernel's own tcp_info: the C library's lacks the acknowledged-bytes count.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

ssize_t ReceiveReportingLeft(int fd, char* data, size_t size, int flags, int& left) {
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
    if (c->cmsg_level != IPPROTO_TCP || c->cmsg_type != TCP_CM_INQ) continue;
    std::memcpy(&left, CMSG_DATA(c), sizeof left);
  }
  return got;
}

ssize_t ReceiveReportingEmpty(int fd, char* data, size_t size, bool& leftEmpty) {
  int left = -1;
  ssize_t got = ReceiveReportingLeft(fd, data, size, 0, left);
  leftEmpty = got > 0 && left == 0;
  return got;
}

namespace {

// The connection's TCP state; false when it cannot be had.
bool Info(int fd, tcp_info& info) {
  info = {};
  socklen_t size = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0;
}

// TCP_CLOSE, as the kernel numbers its states (include/net/tcp_states.h).
constexpr int kClosed = 7;

}  // namespace

int UnacknowledgedBytes(int fd) {
  tcp_info info;
  if (fd < 0 || !Info(fd, info) || info.tcpi_state == kClosed) return 0;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

uint64_t AcknowledgedBytes(int fd) {
  tcp_info info;
  if (fd < 0 || !Info(fd, info)) return 0;
  return info.tcpi_bytes_acked;
}
