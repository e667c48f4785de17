// Gives freed heap memory back to the system once load falls. glibc keeps what its arenas free
// (one per thread that allocated, up to eight per CPU): after a flood of connections ends, the
// process would otherwise stay at its peak size for good.
#pragma once

#include <cstddef>

// How much freed memory the heap may hold before it is given back.
inline constexpr size_t kHeldFreeLimit = 16 << 20;

// The lowest figures since the watch began or last trimmed: the heap's freed memory, and the
// process's resident size (0 where it cannot be read).
struct FreedMemoryWatch {
  size_t lowest = 0;
  size_t lowestResident = 0;
};

// A watch whose baseline is the heap as it is now.
FreedMemoryWatch WatchFreedMemory();

// One look; true when it trimmed. A watch is for one thread at a time.
bool ReturnFreedMemory(FreedMemoryWatch& watch);

// Takes the baseline now, then starts a thread that looks at the heap every 5 s and trims it
// once more than kHeldFreeLimit has been freed (and not taken again) since the baseline or the
// last trim. Call it before any tunnel serves: memory a flood in the first seconds takes and
// frees would otherwise count as the baseline, and never be given back. A thread the system
// refuses leaves memory as glibc keeps it; nothing else changes.
void StartMemoryReturn();
