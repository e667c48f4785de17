#include "main/splice_pump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "main/copy_pump.h"

namespace {

// One chunk per splice: the default pipe capacity, 16 pages.
constexpr size_t kSpliceChunk = 64 * 1024;

struct Pipe {
  int read = -1;
  int write = -1;
  explicit operator bool() const { return read >= 0; }
};

// One spare pipe per thread. More would only hold descriptors: a thread's relays use a pipe one
// at a time except while a write waits, and a pipe costs two descriptors of the 20,000 or so a
// daemon may have.
Pipe& spare() {
  thread_local Pipe pipe;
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

Pipe makePipe() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return Pipe();
  return Pipe{fds[0], fds[1]};
}

class PooledPipe {
 public:
  PooledPipe() {
    if (pipesInUse() >= kMaxPipesInUse) return;
    std::swap(pipe_, spare());
    if (!pipe_) pipe_ = makePipe();
    if (pipe_) ++pipesInUse();
  }
  ~PooledPipe() {
    // A pipe still holding bytes (the direction ended mid-way) is not handed on.
    if (!pipe_) return;
    --pipesInUse();
    if (held == 0 && !spare()) {
      spare() = pipe_;
      return;
    }
    ::close(pipe_.read);
    ::close(pipe_.write);
  }
  PooledPipe(const PooledPipe&) = delete;
  PooledPipe& operator=(const PooledPipe&) = delete;

  const Pipe& Get() const { return pipe_; }
  size_t held = 0;

 private:
  Pipe pipe_;
};

bool wouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace

void PrepareSplicePipe() {
  if (!spare()) spare() = makePipe();
}

Task<Pump> pumpStream(PlainStream& from, PlainStream& to) {
  PooledPipe pipe;
  if (!pipe.Get()) co_return co_await pumpCopy(from, to);
  // Descriptors are looked up afresh after every suspension: the other direction may have closed
  // a socket meanwhile (leaving -1), and a cached number could by then name another connection.
  for (int reads = 1;; ++reads) {
    ssize_t n = ::splice(from.Socket().native_handle(), nullptr, pipe.Get().write, nullptr,
                         kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    // The pipe is empty here, so "would block" can only be the socket's.
    if (n < 0 && wouldBlock()) co_return Pump::kMore;
    if (n == 0) co_return Pump::kEnd;
    if (n < 0) co_return Pump::kFailed;
    pipe.held = static_cast<size_t>(n);
    while (pipe.held > 0) {
      ssize_t m = ::splice(pipe.Get().read, nullptr, to.Socket().native_handle(), nullptr,
                           pipe.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0 && wouldBlock()) {
        auto [ec] = co_await to.Socket().async_wait(TcpSocket::wait_write, useTuple);
        if (ec) co_return Pump::kFailed;
        continue;
      }
      if (m <= 0) co_return Pump::kFailed;
      pipe.held -= static_cast<size_t>(m);
    }
    if (reads % kReadsPerTurn == 0) co_await asio::post(useAwaitable);
  }
}
