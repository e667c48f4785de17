// Socket settings that reach the peers: no-delay and keep-alive (15 s idle, 15 s between
// probes) on relayed connections; address reuse on listeners and the system's largest queue.
// Urgent data stays in line (SO_OOBINLINE): a byte the peer sent as urgent is relayed as the
// byte it is, in its place, rather than taken out of the stream or dropped.
// Relayed connections also report with every read how much they still hold (TCP_INQ), which
// the relay uses to wait without a read that only says "would block".
#pragma once

#include <sys/types.h>

#include <cstddef>

// Also makes the socket non-blocking for the relay. Failures are ignored: a connection that
// cannot take an option still relays.
void SetConnectionOptions(int fd);

// The connection options, set once on a listening socket: the connections it accepts inherit
// them (Linux copies a listener's socket options to each accepted socket), which saves five
// system calls per connection. Failures are ignored, as above.
void SetListenerOptions(int fd);

// The largest accept queue the system allows (net.core.somaxconn).
int LargestBacklog();

// recv(2) on a socket with the connection options: drained is set when the read left the socket
// empty, its end of stream not yet reported included (from TCP_INQ; false on a socket without
// it). Returns what recvmsg returns, errno as it left it.
ssize_t ReceiveNoting(int fd, char* data, size_t size, bool& drained);

// recvmsg(2) with flags (MSG_PEEK, say); left is what TCP_INQ reports the socket still holds
// after it (with MSG_PEEK: all it holds), -1 when it does not tell.
ssize_t ReceiveCounting(int fd, char* data, size_t size, int flags, int& left);
