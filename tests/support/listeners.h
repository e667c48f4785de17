// The TCP ports a process listens on, asked of the kernel's socket diagnostics (netlink) for
// listening sockets only: unlike /proc/net/tcp, the answer costs the same on a machine with tens
// of thousands of connections in TIME_WAIT.
#pragma once

#include <sys/types.h>

#include <set>

// The ports of the IPv4 and IPv6 TCP sockets that process `pid` holds in the listening state;
// empty when the process or the kernel cannot be asked.
std::set<int> ListeningPortsOf(pid_t pid);
