// The relay of one connection: two copy directions (lanes, relay/lane.h) on the connection's
// own thread, driven by the events of both streams. Its endings are those of
// relay/endings.h. On a TLS listener whose client has not finished its handshake, the
// handshake is the first phase; the lanes start once it is done, so that no lane's SSL call
// takes in bytes while the other waits for them on the socket.
//
// Idle connections are most of a tunnel's connections, so an idle relay holds no buffer: a
// lane takes one only while its source has data.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "loop/event_loop.h"
#include "relay/endings.h"

struct RelayLimits {
  Clock::duration linger = kHalfCloseLinger;
  Clock::duration drain = kFailureDrainLimit;
};

// Relays between client and backend, which it takes over (their streams on `loop`, whose
// thread calls this),
// until both directions have ended or one has failed; then closes backend and client and calls
// done. A TLS client whose handshake is not done is handshaken first; one that has not
// finished by `handshakeDeadline` is closed as a failed one is. Returns at once.
// Client and Backend are PlainStream or TlsStream.
template <class Client, class Backend>
void pipeAndClose(EventLoop& loop, std::unique_ptr<Client> client, std::unique_ptr<Backend> backend,
                  std::function<void()> done = {}, RelayLimits limits = {},
                  std::optional<Clock::time_point> handshakeDeadline = std::nullopt);
