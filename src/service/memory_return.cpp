#include "service/memory_return.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace {

constexpr auto kLookEvery = std::chrono::seconds(5);

// Freed but held: the free chunks of every arena and the top of each heap. A trim gives their
// pages back but leaves them free chunks, so the figure stays: what counts is how far it has
// risen above its lowest since the last trim, memory freed and not taken again since. It walks
// every free chunk, each arena under its lock.
size_t HeldFree() {
  return ::mallinfo2().fordblks;
}

// The resident size in bytes, without any allocator lock; 0 when it cannot be read.
size_t Resident() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* end = nullptr;
  std::strtoull(text, &end, 10);  // the total size; the resident pages come second
  unsigned long long pages = std::strtoull(end, nullptr, 10);
  return static_cast<size_t>(pages) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

FreedMemoryWatch WatchFreedMemory() {
  return FreedMemoryWatch{HeldFree(), Resident()};
}

bool ReturnFreedMemory(FreedMemoryWatch& watch) {
  // The walk holds each arena's lock for as long as it takes to count its free chunks, some
  // milliseconds after a flood, which leaves many behind even once they are trimmed. A process
  // that has not grown resident by more than the limit has nothing worth a walk to give back.
  size_t resident = Resident();
  if (resident != 0 && watch.lowestResident != 0) {
    if (resident < watch.lowestResident) watch.lowestResident = resident;
    if (resident - watch.lowestResident <= kHeldFreeLimit) return false;
  }
  size_t heldFree = HeldFree();
  if (heldFree < watch.lowest) watch.lowest = heldFree;
  if (heldFree - watch.lowest <= kHeldFreeLimit) return false;
  ::malloc_trim(0);
  watch.lowest = heldFree;
  watch.lowestResident = Resident();
  return true;
}

void StartMemoryReturn() {
  FreedMemoryWatch watch = WatchFreedMemory();
  try {
    std::thread([watch]() mutable {
      for (;;) {
        std::this_thread::sleep_for(kLookEvery);
        ReturnFreedMemory(watch);
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}
