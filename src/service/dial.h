// Plain TCP dialing of a backend endpoint within a time limit: the name is resolved by the
// system's resolver and every address it yields is tried in turn, all within the one limit.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "service/net.h"

// timeoutSeconds > 0 limits the whole dial; 0 leaves only the system's own connect time-out;
// < 0 fails at once with a time-out. On success `out` (a socket of the calling context) is
// connected; on failure it is closed and the error text reads "dial tcp <endpoint>: <cause>".
Task<Error> DialPlain(std::string endpoint, int32_t timeoutSeconds, TcpSocket& out);
