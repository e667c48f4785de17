// Plain TCP dialing of a backend endpoint within a time limit: the name is resolved by the
// system's resolver and every address it yields is tried in turn, all within the one limit.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "common/error.h"

// timeoutSeconds > 0 limits the whole dial; 0 leaves only the system's own connect time-out;
// < 0 fails at once with a time-out. On success the socket is connected, still blocking;
// on failure the error text reads "dial tcp <endpoint>: <cause>".
asio::awaitable<std::pair<Error, asio::ip::tcp::socket>> DialPlain(std::string endpoint,
                                                                   int32_t timeoutSeconds);
