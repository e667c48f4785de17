// Socket settings that reach the peers: no-delay and keep-alive (15 s idle, 15 s between
// probes) on relayed connections; address reuse on listeners and the system's largest queue.
// Urgent data stays in line (SO_OOBINLINE): a byte the peer sent as urgent is relayed as the
// byte it is, in its place, rather than taken out of the stream or dropped.
// Relayed connections also report with every read how much they still hold (TCP_INQ), which
// the reads of loop/socket_io.h pass on.
#pragma once

// Also makes the socket non-blocking for the relay. Failures are ignored: a connection that
// cannot take an option still relays.
void SetConnectionOptions(int fd);

// The connection options, set once on a listening socket: the connections it accepts inherit
// them (Linux copies a listener's socket options to each accepted socket), which saves five
// system calls per connection. Failures are ignored, as above.
void SetListenerOptions(int fd);

// The largest accept queue the system allows (net.core.somaxconn).
int LargestBacklog();
