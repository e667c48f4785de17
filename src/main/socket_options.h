// Socket settings that reach the peers: no-delay and keep-alive (15 s idle, 15 s between
// probes) on relayed connections; address reuse on listeners and the system's largest queue.
// Relayed connections also report with every read how much they still hold (TCP_INQ), which
// the relay uses to wait without a read that only says "would block".
#pragma once

#include "main/net.h"

// Also makes the socket non-blocking for the relay. Failures are ignored: a connection that
// cannot take an option still relays.
void SetConnectionOptions(TcpSocket& socket);

// The connection options, set once on a listening socket: the connections it accepts inherit
// them (Linux copies a listener's socket options to each accepted socket), which saves four
// system calls per connection. Failures are ignored, as above.
void SetListenerOptions(TcpAcceptor& acceptor);

// The largest accept queue the system allows (net.core.somaxconn).
int LargestBacklog();
