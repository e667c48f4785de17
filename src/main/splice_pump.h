// The copy step of a plain-to-plain relay: splice(2) through a pipe, so the bytes never pass
// through this process. Pipes come from a per-thread pool and are held only while data flows.
#pragma once

#include "main/copy_pump.h"
#include "main/net.h"
#include "main/plain_stream.h"

// As pumpCopy, for two plain streams. Falls back to pumpCopy when no pipe can be had (out of
// descriptors, or the thread's directions already hold as many as it allows), so a relay never
// fails for want of one.
Task<Pump> pumpStream(PlainStream& from, PlainStream& to);

// Makes the calling thread's spare pipe now, so that the descriptors a worker holds at rest are
// fixed from its start. Optional: a pipe is otherwise made on first use.
void PrepareSplicePipe();
