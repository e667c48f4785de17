// Relay buffers: 32 KiB each, kept in a small per-thread pool and taken only while a copy
// direction has data in hand, so that idle connections hold no buffer at all.
#pragma once

#include <cstddef>

inline constexpr size_t kRelayBufferSize = 32 * 1024;

// One buffer taken from the calling thread's pool; returned to the pool of the thread that
// drops it. Each relay runs on one thread, so pools are never shared.
class PooledBuffer {
 public:
  PooledBuffer();
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  char* Data() const { return data_; }
  static constexpr size_t Size() { return kRelayBufferSize; }

 private:
  char* data_;
};
