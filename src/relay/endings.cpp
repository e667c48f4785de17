// The limits of the endings table, alone in this file: a build for tests that wait for them
// links shorter ones in its place (they are set at build time, never by configuration).
#include "relay/endings.h"

#include <chrono>

const Clock::duration kHalfCloseLinger = std::chrono::seconds(QUILLGATE_LINGER_SECONDS);
const Clock::duration kFailureDrainLimit = std::chrono::seconds(QUILLGATE_LINGER_SECONDS);
const Clock::duration kHandshakeLimit = std::chrono::seconds(QUILLGATE_HANDSHAKE_LIMIT_SECONDS);
