// The pipes a plain-to-plain relay splices bulk data through (splice(2)), so those bytes never
// pass through this process. Pipes come from a per-thread pool and are held only while data
// flows.
#pragma once

#include <cstddef>

// One chunk per splice: a relay's pipe holds 64 pages (four times the default), so that a splice
// takes most of what a fast sender has queued. Measured on a 1-stream loopback relay: 18% less
// CPU per byte than with the default 16 pages.
inline constexpr size_t kSpliceChunk = 256 * 1024;

struct SplicePipe {
  int read = -1;
  int write = -1;
  explicit operator bool() const { return read >= 0; }
};

// The calling thread's spare pipe, or a new one; an empty SplicePipe when none can be made (out
// of descriptors, or the thread's directions already hold as many as it allows), and the caller
// then copies instead.
SplicePipe TakeSplicePipe();
// Gives a pipe back to the calling thread; a pipe that still holds bytes (its direction ended
// mid-way) is closed rather than handed on.
void GiveSplicePipe(SplicePipe& pipe, bool empty);

// Makes the calling thread's spare pipe now, so that the descriptors a worker holds at rest are
// fixed from its start. Optional: a pipe is otherwise made on first use.
void PrepareSplicePipe();
