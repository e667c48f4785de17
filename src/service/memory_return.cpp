#include "service/memory_return.h"

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>

namespace {

constexpr auto kLookEvery = std::chrono::seconds(5);

}  // namespace

bool ReturnFreedMemory() {
  // Freed but held: the free chunks of every arena and the top of each heap. A trim gives their
  // pages back but leaves them free chunks, so the figure stays: what counts is how far it has
  // risen above its lowest since the last trim, memory freed and not taken again since.
  static size_t lowest = SIZE_MAX;
  size_t heldFree = ::mallinfo2().fordblks;
  if (heldFree < lowest) lowest = heldFree;
  if (heldFree - lowest <= kHeldFreeLimit) return false;
  ::malloc_trim(0);
  lowest = heldFree;
  return true;
}

void StartMemoryReturn() {
  try {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(kLookEvery);
        ReturnFreedMemory();
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}
