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

SplicePipe makePipe() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return SplicePipe();
  return SplicePipe{fds[0], fds[1]};
}

}  // namespace

SplicePipe TakeSplicePipe() {
  SplicePipe pipe;
  std::swap(pipe, spare());
  if (!pipe) pipe = makePipe();
  return pipe;
}

void GiveSplicePipe(SplicePipe& pipe, bool empty) {
  if (!pipe) return;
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
