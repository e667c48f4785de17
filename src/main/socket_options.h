// Socket settings that reach the peers: no-delay and keep-alive (15 s idle, 15 s between
// probes) on relayed connections; address reuse on listeners and the system's largest queue.
#pragma once

#include "main/net.h"

// Also makes the socket non-blocking for the relay. Failures are ignored: a connection that
// cannot take an option still relays.
void SetConnectionOptions(TcpSocket& socket);

// The largest accept queue the system allows (net.core.somaxconn).
int LargestBacklog();
