/*
 * Joins two views of the same sockets: the inodes behind a process's descriptors in /proc, and the
 * kernel's netlink dump of listening sockets, which gives an inode and a port for each. The inodes
 * are collected first, then filter one dump per address family, both adding to one set of ports.
 */
#include "support/listeners.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

constexpr uint32_t kListenState = 10;  // TCP_LISTEN

// The inodes of the sockets among the process's descriptors.
std::set<uint64_t> SocketInodes(pid_t pid) {
  std::set<uint64_t> inodes;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor closed since the directory was listed gives an empty target, which fails the
    // prefix test below.
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    // For "socket:[12345]", substr(8) leaves "12345]" and stoull stops at the bracket, giving
    // 12345.
    if (target.starts_with("socket:[")) inodes.insert(std::stoull(target.substr(8)));
  }
  return inodes;
}

// Adds the local ports of the listening TCP sockets of one address family whose inode is among
// `inodes`.
void AddListening(int family, const std::set<uint64_t>& inodes, std::set<int>& ports) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // A bit mask indexed by state number: 1 << 10 is 0x400, listening sockets alone.
  ask.request.idiag_states = 1u << kListenState;
  if (send(fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
    close(fd);
    return;
  }
  alignas(nlmsghdr) char buf[32768];
  for (bool done = false; !done;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        // The break leaves only the inner loop; done ends the receiving, since a dump can span
        // several datagrams.
        done = true;
        break;
      }
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (inodes.count(socket->idiag_inode)) ports.insert(ntohs(socket->id.idiag_sport));
    }
  }
  close(fd);
}

}  // namespace

std::set<int> ListeningPortsOf(pid_t pid) {
  std::set<uint64_t> inodes = SocketInodes(pid);
  std::set<int> ports;
  if (inodes.empty()) return ports;
  AddListening(AF_INET, inodes, ports);
  AddListening(AF_INET6, inodes, ports);
  return ports;
}
