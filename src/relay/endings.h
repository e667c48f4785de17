// How a relay ends: every ending, the time limit that starts with its phase, and what each
// peer gets. The relay (relay/relay.cpp) and the connection before it (service/connection.cpp)
// act on this table and on nothing else.
//
//   ending              when                              limit (from)              the peers get
//   ------------------  --------------------------------  ------------------------  --------------
//   clean end passed    a peer ends cleanly (a TCP end    none                      the other a
//   on                  on plain, close_notify on TLS),                             half-close
//                       all it sent written                                         (shutdown, or
//                                                                                   close_notify);
//                                                                                   the other lane
//                                                                                   goes on
//   both ended          both lanes have passed their      none                      both a clean
//                       ends on                                                     close
//   half-close linger   one lane has ended, the other     kHalfCloseLinger (the     both a failure
//                       moves nothing                     half-close, and again     (a cut)
//                                                         after each progress)
//   failure             a reset, a failed read or write,  none                      the failed
//                       a fatal alert, a TCP end without                            stream is
//                       close_notify, an error event,                               closed at once
//                       however it arrives (also after
//                       the lane out of it has ended)
//   failure drain       what was read from the failed     kFailureDrainLimit (the   the other a
//                       peer goes to the other, until     failure)                  failure once
//                       that one has taken it                                       it has taken
//                                                                                   it, or at the
//                                                                                   limit
//   handshake deadline  a TLS client's handshake, or a    kHandshakeLimit (the      the client a
//                       TLS dial, not done                accept, through the       close; in a
//                                                         dial)                     dial, the dial
//                                                                                   warning too
//   dial time limit     the connect side's "timeout"      the timeout (the start    the dial
//                       (> 0) passes during the dial      of the dial)              warning, the
//                                                                                   client a close
//
// A failure reaches the other peer as a failure (a reset on plain, no close_notify on TLS),
// never as a clean end, and an expiry is always a cut.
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
