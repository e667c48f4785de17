// The relay's ending limits of the short-limits build: seconds rather than a minute, so that
// the tests of what an expiry does need not wait for the shipped values (which one test checks
// on the real build).
#include "relay/endings.h"

#include <chrono>

const Clock::duration kHalfCloseLinger = std::chrono::seconds(2);
const Clock::duration kFailureDrainLimit = std::chrono::seconds(2);
const Clock::duration kHandshakeLimit = std::chrono::seconds(3);
