// How a relay ends: every ending, the time limit that starts with its phase, and what each
// peer gets. The relay (relay/relay.cpp) and the connection before it (service/connection.cpp)
// act on this table and on nothing else.
//
// | ending                  | when                                        | limit, from                         | the peers get                                   |
// |-------------------------|---------------------------------------------|-------------------------------------|-------------------------------------------------|
// | clean end passed on     | a peer ends cleanly (TCP end on plain, close_notify on TLS), all it sent written | -            | the other peer a half-close (shutdown / close_notify); the other lane goes on |
// | both ended              | both lanes have passed their ends on        | -                                   | both a clean close                              |
// | half-close linger       | one lane has ended, the other moves nothing | kHalfCloseLinger, from the half-close, again after each progress | both a failure (a cut) |
// | failure                 | a reset, a failed read or write, a fatal alert, a TCP end without close_notify, an error event, however it arrives (also after the lane out of that stream has ended) | - | the failed stream is closed at once |
// | failure drain           | after a failure, what was read from the failed peer goes to the other, which takes it | kFailureDrainLimit, from the failure | the other peer a failure (a reset on plain, no close_notify on TLS) once it has taken what was written to it, or at the limit |
// | handshake deadline      | a TLS client's handshake, or a TLS dial, not done | kHandshakeLimit, from the accept, through the dial | the client a close (and, in a dial, the warning of a failed dial) |
// | dial time limit         | the connect side's "timeout" (> 0) passes during the dial | the timeout, from the start of the dial | the warning of a failed dial, the client a close |
//
// A failure never reaches the other peer as a clean end, and an expiry is always a cut.
#pragma once

#include "loop/event_loop.h"

// After one side's half-close has been passed on, how long the other direction may move no
// byte before the relay is cut: a peer that never reads or never closes must not hold it for
// ever.
extern const Clock::duration kHalfCloseLinger;
// How long a failure waits for the other peer to take what was written to it.
extern const Clock::duration kFailureDrainLimit;
// How long after the accept a TLS client may take to finish its handshake, and a TLS dial
// without a time limit of its own its handshake (nginx's default for the same limit, 60 s).
extern const Clock::duration kHandshakeLimit;
