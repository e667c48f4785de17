// One accepted connection before its relay: the backend dialled (plain, or TLS with its
// client handshake) within the connect side's time limit and the handshake deadline, the
// client's own handshake first where the listener requires a client certificate, then the
// relay (relay/relay.h). Endings as relay/endings.h has them.
#pragma once

#include <memory>

#include "loop/event_loop.h"
#include "loop/socket.h"
#include "service/workers.h"

struct TunnelPlan;

// Serves one accepted client of the tunnel on `loop` (the calling thread's, the worker it was
// dealt to), in that worker's count (`share`) until it ends; its handshake deadline counts from
// `accepted`. A failed dial warns and closes the client. Returns at once.
void handleConn(EventLoop& loop, Fd client, std::shared_ptr<const TunnelPlan> plan, OpenShare share,
                Clock::time_point accepted);
