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
//   half-close linger   one lane has ended, and neither   kHalfCloseLinger (the     both a failure
//                       peer sends or takes a byte (a     half-close, and again     (a cut)
//                       slow reader draining a full       after each byte sent or
//                       buffer is not idle)               taken)
//   failure             a reset, a failed read or write,  none                      the failed
//                       a fatal alert, a TCP end without                            stream is
//                       close_notify, an error event,                               closed once
//                       however it arrives (also after                              what it still
//                       the lane out of it has ended)                               held is read;
//                                                                                   the lane into
//                                                                                   it is dropped
//   failure drain       what the failed peer sent before  kFailureDrainLimit (the   the other a
//                       it failed (read, or still held    failure, and again        failure once
//                       by its stream: an answer before   after each byte taken)    it has taken
//                       a reset) goes to the other, until                           it, or at the
//                       that one has taken it                                       limit
//   no handshake        a TLS client's first byte can     none                      the client a
//                       start none (neither a handshake                             failed
//                       record nor the older hello form),                           handshake, at
//                       or it ends before its first                                 once
//                       record is whole
//   handshake deadline  a TLS client's handshake not      kHandshakeLimit (the      the client a
//                       done, the backend dialled at the  accept)                   reset (a cut);
//                       accept or waiting for it                                    a backend
//                                                                                   dialled
//                                                                                   already too
//                       a TLS dial not done               kHandshakeLimit (the      the dial
//                                                         accept, through the       warning, the
//                                                         dial)                     client a close
//   dial time limit     the connect side's "timeout"      the timeout (the start    the dial
//                       (> 0) passes during the dial      of the dial)              warning, the
//                                                                                   client a close
//
// A limit counts what the waiting peer did: only a peer that takes (and sends) nothing for the
// whole limit is cut. It is checked once per limit, so a cut comes within two.
// A failure reaches the other peer as a failure (a reset on plain, no close_notify on TLS),
// never as a clean end, and an expiry is always a cut.
#pragma once

#include "loop/event_loop.h"

// After one side's half-close has been passed on, how long neither peer may send or take a
// byte before the relay is cut: a peer that never reads or never closes must not hold it for
// ever.
extern const Clock::duration kHalfCloseLinger;
// How long a failure waits for the other peer to take a byte of what is written to it.
extern const Clock::duration kFailureDrainLimit;
// How long after the accept a TLS client may take to finish its handshake, and a TLS dial
// without a time limit of its own its handshake (nginx's default for the same limit, 60 s).
extern const Clock::duration kHandshakeLimit;
