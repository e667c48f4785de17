// Gives freed heap memory back to the system once load falls. glibc keeps what its arenas free
// (one per thread that allocated, up to eight per CPU): after a flood of connections ends, the
// process would otherwise stay at its peak size for good.
#pragma once

#include <cstddef>

// How much freed memory the heap may hold before it is given back.
inline constexpr size_t kHeldFreeLimit = 16 << 20;

// Starts a thread that looks at the heap every 5 s and trims it once more than kHeldFreeLimit
// has been freed (and not taken again) since the last trim. A thread the system refuses leaves
// memory as glibc keeps it; nothing else changes.
void StartMemoryReturn();

// One look, from one thread only; true when it trimmed.
bool ReturnFreedMemory();
