// TLS dialing of a tunnel's backend: the TCP connect and the client handshake, both within the
// one time limit of the connect side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "service/net.h"
#include "tls/client_context.h"
#include "relay/tls_stream.h"

// timeoutSeconds as for DialPlain (0: no limit of our own; < 0: fails at once). On success
// `out` holds the stream, its handshake done; on failure the error text reads
// "dial tcp <endpoint>: <cause>" for the TCP part and "dial tls <endpoint>: <cause>" for the
// handshake ("Failed to verify server certificate" for a backend that is not pinned).
Task<Error> DialTls(const ClientContext& context, const std::string& endpoint,
                    int32_t timeoutSeconds, std::optional<TlsStream>& out);
