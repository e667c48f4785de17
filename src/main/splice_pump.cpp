#include "main/splice_pump.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

// One spare pipe per thread. More would only hold descriptors: a thread's relays use a pipe one
// at a time except while a write waits, and a pipe costs two descriptors of the 20,000 or so a
// daemon may have.
SplicePipe& spare() {
  thread_local SplicePipe pipe;
  return pipe;
}

// A direction whose destination has stopped reading holds its pipe while the write waits, for
// as long as the peer stalls. Uncapped, thousands of stalled relays would hold two descriptors
// each beyond their sockets and starve accept; past the cap, directions copy through a buffer.
constexpr int kMaxPipesInUse = 16;

int& pipesInUse() {
  thread_local int count = 0;
  return count;
}

SplicePipe makePipe() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return SplicePipe();
  return SplicePipe{fds[0], fds[1]};
}

}  // namespace

SplicePipe TakeSplicePipe() {
  SplicePipe pipe;
  if (pipesInUse() >= kMaxPipesInUse) return pipe;
  std::swap(pipe, spare());
  if (!pipe) pipe = makePipe();
  if (pipe) ++pipesInUse();
  return pipe;
}

void GiveSplicePipe(SplicePipe& pipe, bool empty) {
  if (!pipe) return;
  --pipesInUse();
  if (empty && !spare()) {
    spare() = pipe;
  } else {
    ::close(pipe.read);
    ::close(pipe.write);
  }
  pipe = SplicePipe();
}

void PrepareSplicePipe() {
  if (!spare()) spare() = makePipe();
}
