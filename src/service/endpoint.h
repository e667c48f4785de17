// Endpoint texts of the tunnels: "host:port", with brackets around a host that holds a colon,
// and the split back into host and port that listening and dialing start from.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

// "[address]:port" when the address contains a colon, else "address:port"; nothing else is
// checked or changed (an empty address gives ":port").
std::string FormEndpoint(const std::string& address, int32_t port);

// Splits "host:port" or "[host]:port" as formed above. A stray bracket, a missing port or
// too many colons are errors naming the endpoint; the port text is not checked here.
Error SplitHostPort(const std::string& endpoint, std::string& host, std::string& port);

// The port text as a TCP port number (decimal, 0 to 65535), or an error naming the endpoint.
Error ParsePort(const std::string& endpoint, const std::string& port, uint16_t& out);
