#include "relay/buffer_pool.h"

#include <memory>
#include <vector>

namespace {

// Enough to serve a burst without going back to the allocator, small enough that a thread
// that once relayed many streams at once does not keep their buffers for ever.
constexpr size_t kKeepPerThread = 16;

struct Pool {
  Pool() { free.reserve(kKeepPerThread); }  // returning a buffer never allocates
  std::vector<std::unique_ptr<char[]>> free;
};

Pool& ThreadPool() {
  thread_local Pool pool;
  return pool;
}

}  // namespace

char* TakeRelayBuffer() {
  Pool& pool = ThreadPool();
  if (pool.free.empty()) return new char[kRelayBufferSize];
  char* data = pool.free.back().release();
  pool.free.pop_back();
  return data;
}

void GiveRelayBuffer(char* buffer) {
  Pool& pool = ThreadPool();
  if (pool.free.size() < kKeepPerThread)
    pool.free.emplace_back(buffer);
  else
    delete[] buffer;
}
