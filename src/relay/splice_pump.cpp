#include "relay/splice_pump.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

// One spare pipe per thread. More would only hold descriptors: a thread's relays use a pipe one
// at a time except while a write waits, and a pipe costs two descriptors of the 20,000 or so a
// daemon may have.
SplicePipe& Spare() {
  thread_local SplicePipe pipe;
  return pipe;
}

// A direction whose destination has stopped reading holds its pipe while the write waits, for
// as long as the peer stalls. Uncapped, thousands of stalled relays would hold two descriptors
// each beyond their sockets and starve accept; past the cap, directions copy through a buffer.
constexpr int kMaxPipesInUse = 16;

int& PipesInUse() {
  thread_local int count = 0;
  return count;
}

// The kernel gives a user past its pipe page allowance (fs.pipe-user-pages-soft) pipes of a
// page or two, through which a splice would move a few KiB per call: such a pipe is no pipe.
constexpr int kSmallestUsefulPipe = 64 * 1024;

SplicePipe MakePipe() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return SplicePipe();
  // Refused past the allowance: the pipe keeps what it has.
  fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
  if (fcntl(fds[1], F_GETPIPE_SZ) < kSmallestUsefulPipe) {
    ::close(fds[0]);
    ::close(fds[1]);
    return SplicePipe();
  }
  return SplicePipe{fds[0], fds[1]};
}

}  // namespace

SplicePipe TakeSplicePipe() {
  SplicePipe pipe;
  if (PipesInUse() >= kMaxPipesInUse) return pipe;
  std::swap(pipe, Spare());
  if (!pipe) pipe = MakePipe();
  if (pipe) ++PipesInUse();
  return pipe;
}

void GiveSplicePipe(SplicePipe& pipe, bool empty) {
  if (!pipe) return;
  --PipesInUse();
  if (empty && !Spare()) {
    Spare() = pipe;
  } else {
    ::close(pipe.read);
    ::close(pipe.write);
  }
  pipe = SplicePipe();
}

void PrepareSplicePipe() {
  if (!Spare()) Spare() = MakePipe();
}
