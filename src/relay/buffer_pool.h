// Relay buffers: 32 KiB each, kept in a small per-thread pool and taken only while a copy
// direction has data in hand, so that idle connections hold no buffer at all.
#pragma once

#include <cstddef>

inline constexpr size_t kRelayBufferSize = 32 * 1024;

// A buffer from the calling thread's pool (or a new one); never null. Each relay runs on one
// thread, so pools are never shared.
char* TakeRelayBuffer();
// Gives a buffer back to the calling thread's pool, or frees it when the pool is full.
void GiveRelayBuffer(char* buffer);
