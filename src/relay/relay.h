// The relay of one connection: two copy directions (lanes) on the connection's own thread,
// driven by one loop that owns both streams' readiness (main/plain_stream.h).
//
// Endings: every byte read (or decrypted) is written before its lane acts on what followed it.
// A clean end (a TCP end on a plain stream, close_notify on a TLS one) is passed on as a
// half-close and the other lane goes on, bounded by a linger. A failure on either side (a
// reset, a failed read or write, a fatal alert, a TCP end without close_notify) reaches the
// other side as a failure: a reset on a plain stream, a close without close_notify on a TLS one,
// once what was written to it has been taken by its peer (or a linger has passed).
//
// On a TLS listener the server handshake is the first phase; the lanes start once it is done,
// so that no lane's SSL call takes in bytes while the other waits for them on the socket.
//
// Idle connections are most of a tunnel's connections, so an idle relay holds no task and no
// buffer: a lane takes a buffer only while its source has data, and a stream that has nothing
// for its lane holds one pending wait.
#pragma once

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "relay/buffer_pool.h"
#include "service/net.h"
#include "relay/plain_stream.h"
#include "relay/readiness_watch.h"
#include "relay/splice_pump.h"

// After one side's half-close has been passed on, how long the other direction may move no
// byte before the relay ends anyway: a peer that never closes must not hold it for ever. Also
// how long a failure waits for the other peer to take what was written to it.
inline constexpr std::chrono::seconds kHalfCloseLinger{60};

// Reads on one turn before yielding the thread to the other connections on it.
inline constexpr int kReadsPerTurn = 16;

// Why a lane stopped.
enum class LaneStop {
  kReady,         // may go on (it has not run yet, or its turn came round again)
  kWaitRead,      // its source has nothing for now
  kWaitWrite,     // its destination takes nothing for now
  kYield,         // it has read its share of this turn
  kEnded,         // its source ended cleanly and the half-close has been passed on
  kSourceFailed,  // its source failed; all it had read has been written
  kDestFailed,    // writing to its destination failed
};

// One direction: from `from` to `to`. It moves what the streams' readiness lets it move and says
// why it stopped; the relay decides what comes next.
template <class From, class To>
class Lane {
 public:
  Lane(From& from, To& to) : from_(from), to_(to) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  LaneStop Step();
  // Whether the condition the lane stopped on holds now.
  bool CanGoOn(LaneStop stop) const {
    if (stop == LaneStop::kWaitRead) return from_.ReadReady();
    if (stop == LaneStop::kWaitWrite) return to_.WriteReady();
    return stop == LaneStop::kReady;
  }
  // The source failed, found by the other lane: only what is in hand still goes.
  void SourceFailed() { end_ = End::kFailed; }
  // Bytes moved so far (the linger watches them).
  uint64_t Moved() const { return moved_; }
  // Gives back the buffer and the pipe, dropping what they hold.
  void Release();

 private:
  enum class End { kNone, kClean, kFailed };  // what the source said after the bytes in hand
  enum class Flush { kDone, kBlocked, kFailed };

  // Plain to plain, bulk data goes by splice(2): once a read fills a whole buffer, the rest of
  // that burst, and the next burst while they stay that large.
  static constexpr bool kSplice =
      std::is_same_v<From, PlainStream> && std::is_same_v<To, PlainStream>;

  static bool blocked(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }

  Flush flush();
  Flush flushPipe();
  void read();
  void readIntoBuffer();
  void readIntoPipe();
  LaneStop shutdown();
  LaneStop waiting(LaneStop stop);
  void idle();

  From& from_;
  To& to_;
  char* buffer_ = nullptr;
  const char* at_ = nullptr;  // the bytes read and not yet written
  size_t left_ = 0;
  size_t lastRead_ = 0;
  size_t burst_ = 0;  // bytes moved since the lane last waited for its source
  size_t held_ = 0;   // bytes in the pipe
  uint64_t moved_ = 0;
  SplicePipe pipe_;
  int reads_ = 0;
  End end_ = End::kNone;
  bool bulk_ = false;
};

template <class From, class To>
LaneStop Lane<From, To>::Step() {
  for (;;) {
    if (left_ > 0 || held_ > 0) {
      if (!to_.WriteReady()) return waiting(LaneStop::kWaitWrite);
      Flush done = held_ > 0 ? flushPipe() : flush();
      if (done == Flush::kBlocked) return waiting(LaneStop::kWaitWrite);
      if (done == Flush::kFailed) {
        Release();
        return LaneStop::kDestFailed;
      }
    }
    if (end_ == End::kClean) return shutdown();
    if (end_ == End::kFailed) {
      Release();
      return LaneStop::kSourceFailed;
    }
    if (!from_.ReadReady()) {
      idle();
      return waiting(LaneStop::kWaitRead);
    }
    if (reads_ >= kReadsPerTurn) {
      reads_ = 0;
      return LaneStop::kYield;
    }
    read();
  }
}

// A wait is a new turn.
template <class From, class To>
LaneStop Lane<From, To>::waiting(LaneStop stop) {
  reads_ = 0;
  return stop;
}

// The source has nothing more for now: the buffer and pipe go back.
template <class From, class To>
void Lane<From, To>::idle() {
  if constexpr (kSplice) bulk_ = burst_ >= kRelayBufferSize;
  burst_ = 0;
  lastRead_ = 0;
  Release();
}

template <class From, class To>
typename Lane<From, To>::Flush Lane<From, To>::flush() {
  while (left_ > 0) {
    size_t n = 0;
    std::error_code ec = to_.TryWrite(at_, left_, n);
    at_ += n;
    left_ -= n;
    if (blocked(ec)) return Flush::kBlocked;
    if (ec) return Flush::kFailed;
  }
  return Flush::kDone;
}

template <class From, class To>
typename Lane<From, To>::Flush Lane<From, To>::flushPipe() {
  if constexpr (kSplice) {
    while (held_ > 0) {
      ssize_t m = ::splice(pipe_.read, nullptr, to_.Socket().native_handle(), nullptr, held_,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        to_.Blocked(SocketNeeds::kWritable);
        return Flush::kBlocked;
      }
      if (m <= 0) return Flush::kFailed;
      held_ -= static_cast<size_t>(m);
    }
  }
  return Flush::kDone;
}

template <class From, class To>
void Lane<From, To>::read() {
  if constexpr (kSplice) {
    if (!pipe_ && (bulk_ || lastRead_ == kRelayBufferSize)) {
      if (buffer_) {
        GiveRelayBuffer(buffer_);
        buffer_ = nullptr;
      }
      pipe_ = TakeSplicePipe();
    }
    if (pipe_) return readIntoPipe();
  }
  readIntoBuffer();
}

// A plain read takes whatever the socket holds, up to the buffer; a TLS read gives at most one
// record, so records are gathered up to a whole buffer while the source has more, so that they
// go on in one write. An end or failure after the gathered bytes is acted on once they are
// written.
template <class From, class To>
void Lane<From, To>::readIntoBuffer() {
  if (!buffer_) buffer_ = TakeRelayBuffer();
  size_t got = 0;
  std::error_code ec;
  do {
    size_t n = 0;
    ec = from_.ReadSome(buffer_ + got, kRelayBufferSize - got, n);
    ++reads_;
    if (!ec && n == 0) ec = asio::error::eof;
    got += n;
  } while (!ec && got < kRelayBufferSize && !std::is_same_v<From, PlainStream> &&
           from_.ReadReady());
  if (got > 0) {
    at_ = buffer_;
    left_ = got;
    lastRead_ = got;
    burst_ += got;
    moved_ += got;
  }
  if (ec && !blocked(ec)) end_ = ec == asio::error::eof ? End::kClean : End::kFailed;
}

// The pipe is empty here, so "would block" can only be the socket's. A splice may stop short
// of what the socket holds (the pipe has only so many slots), so a short one says nothing.
template <class From, class To>
void Lane<From, To>::readIntoPipe() {
  if constexpr (kSplice) {
    ssize_t n = ::splice(from_.Socket().native_handle(), nullptr, pipe_.write, nullptr,
                         kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    ++reads_;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return from_.Blocked(SocketNeeds::kReadable);
    if (n <= 0) {
      end_ = n == 0 ? End::kClean : End::kFailed;
      return;
    }
    held_ = static_cast<size_t>(n);
    burst_ += held_;
    moved_ += held_;
  }
}

// The source ended cleanly and all that came before has gone: the half-close goes on.
template <class From, class To>
LaneStop Lane<From, To>::shutdown() {
  Release();
  std::error_code ec = to_.TryShutdownWrite();
  if (blocked(ec)) return waiting(LaneStop::kWaitWrite);
  return ec ? LaneStop::kDestFailed : LaneStop::kEnded;
}

template <class From, class To>
void Lane<From, To>::Release() {
  if (buffer_) {
    GiveRelayBuffer(buffer_);
    buffer_ = nullptr;
  }
  if constexpr (kSplice) GiveSplicePipe(pipe_, held_ == 0);
  held_ = 0;
  left_ = 0;
}

// Bytes a socket has sent that its peer has not yet acknowledged, or not yet sent; 0 when that
// cannot be told, or when the connection is gone (a reset leaves the count as it was).
inline int UnacknowledgedBytes(TcpSocket& socket) {
  if (!socket.is_open()) return 0;
  tcp_info info{};
  socklen_t size = sizeof info;
  int fd = socket.native_handle();
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state == TCP_CLOSE)
    return 0;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

template <class First, class Second, class Done>
class Relay {
 public:
  Relay(First first, Second second, Done done, Timer::duration linger,
        std::optional<Timer::time_point> handshakeDeadline)
      : first_(std::move(first)),
        second_(std::move(second)),
        done_(std::move(done)),
        up_(first_, second_),
        down_(second_, first_),
        watches_{{&Relay::onEvent<kFirst>, &Relay::onWatchEnded, this},
                 {&Relay::onEvent<kSecond>, &Relay::onWatchEnded, this}},
        linger_(linger) {
    if constexpr (kServerHandshake) {
      phase_ = Phase::kHandshake;
      if (handshakeDeadline) armHandshakeDeadline(*handshakeDeadline);
    }
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void Start() {
    // Two operations of each watch stay queued until the stream is closed.
    pending_ += 4;
    if (watches_[kFirst].Start(first_.Socket())) first_.SocketBroken();
    if (watches_[kSecond].Start(second_.Socket())) second_.SocketBroken();
    turn();
  }

 private:
  // On a TLS listener the relay's first phase is the server handshake.
  static constexpr bool kServerHandshake = !std::is_same_v<First, PlainStream>;

  enum class Phase { kHandshake, kRelaying, kDraining, kClosed };
  enum class TimerRole { kHandshake, kLinger, kDrain };
  // The two streams, as the waits name them.
  enum Side { kFirst = 0, kSecond = 1 };

  void turn();
  void run();
  bool handshake();
  bool stepLanes();
  void armWaits();
  template <class Stream>
  void arm(Stream& stream, Side side, SocketNeeds needs);
  void onWait(Side side, bool writable, const std::error_code& ec);
  // From inside the reactor: notes the event and, if a lane waits for it, posts a turn.
  template <Side side>
  static void onEvent(void* self, bool failed) {
    static_cast<Relay*>(self)->noteEvent(side, failed);
  }
  void noteEvent(Side side, bool failed);
  static void onWatchEnded(void* self) {
    auto* relay = static_cast<Relay*>(self);
    --relay->pending_;
    relay->finishIfDone();
  }
  void yield();
  void laneStopped(bool up, LaneStop stop);
  void fail(Side failed);
  void drain();
  void closeBoth(bool failed);
  void armLinger();
  void armHandshakeDeadline(Timer::time_point deadline);
  void startTimer(TimerRole role, Timer::duration after);
  void onTimer(const std::error_code& ec);
  uint64_t moved() const { return up_.Moved() + down_.Moved(); }
  // Calls f with the stream that `side` names.
  template <class F>
  void withStream(Side side, F&& f) {
    if (side == kFirst)
      f(first_);
    else
      f(second_);
  }
  Executor executor() { return first_.Socket().get_executor(); }
  void finishIfDone();

  First first_;
  Second second_;
  Done done_;
  Lane<First, Second> up_;    // client to backend
  Lane<Second, First> down_;  // backend to client
  ReadinessWatch watches_[2];
  Timer::duration linger_;
  std::unique_ptr<Timer> timer_;  // made only when needed: most relays never do
  Timer::duration drainPoll_{};
  Timer::time_point drainUntil_{};
  uint64_t movedAtCheck_ = 0;
  int pending_ = 0;  // waits, posts and timer waits still to call back
  Phase phase_ = Phase::kRelaying;
  TimerRole timerRole_ = TimerRole::kLinger;
  LaneStop upStop_ = LaneStop::kReady;
  LaneStop downStop_ = LaneStop::kReady;
  bool upActive_ = true;
  bool downActive_ = true;
  bool waiting_[2][2] = {};  // a lane waits: [side][writable]
  bool yielded_ = false;
  bool running_ = false;
  Side survivor_ = kFirst;  // the stream that a failure is passed on to
};

// An event came: a wait that fired, a post after a yield, the start.
template <class First, class Second, class Done>
void Relay<First, Second, Done>::turn() {
  running_ = true;
  run();
  running_ = false;
  finishIfDone();
}

template <class First, class Second, class Done>
void Relay<First, Second, Done>::run() {
  if (phase_ == Phase::kHandshake && !handshake()) return;
  if (phase_ != Phase::kRelaying && phase_ != Phase::kDraining) return;
  // A lane's call may make the other stream ready (a TLS write that takes in records of the
  // reading direction), so the lanes go round until neither can go on.
  while (stepLanes()) {
  }
  if (phase_ == Phase::kRelaying || phase_ == Phase::kDraining) armWaits();
}

// One step of the server handshake; true once it is done and the lanes may start.
template <class First, class Second, class Done>
bool Relay<First, Second, Done>::handshake() {
  if constexpr (kServerHandshake) {
    std::error_code ec = first_.ReadReady() ? first_.TryHandshake() : asio::error::would_block;
    if (ec == asio::error::would_block) {
      arm(first_, kFirst, first_.ReadNeeds());
      return false;
    }
    if (ec) {
      fail(kFirst);
      return false;
    }
    phase_ = Phase::kRelaying;
    if (timer_) timer_->cancel();
  }
  return true;
}

// Steps each lane that can go on; true when one did and may have changed what the other can do.
template <class First, class Second, class Done>
bool Relay<First, Second, Done>::stepLanes() {
  bool stepped = false;
  if (upActive_ && up_.CanGoOn(upStop_)) {
    stepped = true;
    laneStopped(true, upStop_ = up_.Step());
  }
  if (phase_ == Phase::kClosed) return false;
  if (downActive_ && down_.CanGoOn(downStop_)) {
    stepped = true;
    laneStopped(false, downStop_ = down_.Step());
  }
  return stepped && phase_ != Phase::kClosed;
}

template <class First, class Second, class Done>
void Relay<First, Second, Done>::armWaits() {
  bool yield = false;
  if (upActive_) {
    if (upStop_ == LaneStop::kWaitRead) arm(first_, kFirst, first_.ReadNeeds());
    if (upStop_ == LaneStop::kWaitWrite) arm(second_, kSecond, second_.WriteNeeds());
    yield |= upStop_ == LaneStop::kYield;
  }
  if (downActive_) {
    if (downStop_ == LaneStop::kWaitRead) arm(second_, kSecond, second_.ReadNeeds());
    if (downStop_ == LaneStop::kWaitWrite) arm(first_, kFirst, first_.WriteNeeds());
    yield |= downStop_ == LaneStop::kYield;
  }
  if (yield) this->yield();
}

// One wait per stream and kind at a time. Waiting to read costs nothing: the stream's watch
// sees the next event. A write wait, needed only while a peer's window is full, is Asio's,
// which re-arms the descriptor.
template <class First, class Second, class Done>
template <class Stream>
void Relay<First, Second, Done>::arm(Stream& stream, Side side, SocketNeeds needs) {
  bool writable = needs == SocketNeeds::kWritable;
  if (waiting_[side][writable]) return;
  waiting_[side][writable] = true;
  if (!writable) return;
  ++pending_;
  stream.Socket().async_wait(TcpSocket::wait_write,
                             [this, side](std::error_code ec) { onWait(side, true, ec); });
}

template <class First, class Second, class Done>
void Relay<First, Second, Done>::noteEvent(Side side, bool failed) {
  withStream(side, [failed](auto& stream) {
    if (failed)
      stream.SocketBroken();
    else
      stream.SocketReady(false);
  });
  if (!waiting_[side][0] || phase_ == Phase::kClosed) return;
  waiting_[side][0] = false;
  ++pending_;
  asio::post(executor(), [this] {
    --pending_;
    turn();
  });
}

template <class First, class Second, class Done>
void Relay<First, Second, Done>::onWait(Side side, bool writable, const std::error_code& ec) {
  --pending_;
  waiting_[side][writable] = false;
  // A wait ends with an error only when its stream was closed: the relay is ending.
  if (!ec) withStream(side, [writable](auto& stream) { stream.SocketReady(writable); });
  turn();
}

template <class First, class Second, class Done>
void Relay<First, Second, Done>::yield() {
  if (yielded_) return;
  yielded_ = true;
  ++pending_;
  asio::post(executor(), [this] {
    --pending_;
    yielded_ = false;
    if (upStop_ == LaneStop::kYield) upStop_ = LaneStop::kReady;
    if (downStop_ == LaneStop::kYield) downStop_ = LaneStop::kReady;
    turn();
  });
}

template <class First, class Second, class Done>
void Relay<First, Second, Done>::laneStopped(bool up, LaneStop stop) {
  if (stop != LaneStop::kEnded && stop != LaneStop::kSourceFailed && stop != LaneStop::kDestFailed)
    return;  // it waits or yields: the relay goes on
  (up ? upActive_ : downActive_) = false;
  Side source = up ? kFirst : kSecond;
  Side dest = up ? kSecond : kFirst;
  if (stop == LaneStop::kDestFailed) return fail(dest);
  if (phase_ == Phase::kDraining) return drain();
  if (stop == LaneStop::kSourceFailed) return fail(source);
  if (!upActive_ && !downActive_) return closeBoth(false);
  armLinger();
}

// A stream failed: it is closed at once, the lane into it is dropped, and the lane out of it
// writes what it has in hand to the other stream, which then learns of the failure.
template <class First, class Second, class Done>
void Relay<First, Second, Done>::fail(Side failed) {
  // Both sides have failed: nothing is left to pass on.
  if (phase_ == Phase::kDraining && failed == survivor_) return closeBoth(true);
  if (phase_ == Phase::kDraining || phase_ == Phase::kClosed) return;
  bool lanesStarted = phase_ == Phase::kRelaying;
  phase_ = Phase::kDraining;
  survivor_ = failed == kFirst ? kSecond : kFirst;
  auto cut = [](auto& into, bool& intoActive, auto& outOf, LaneStop& outOfStop, auto& stream) {
    into.Release();
    intoActive = false;
    outOf.SourceFailed();
    // It reads no more: it only writes what it holds, so it must step once more.
    if (outOfStop == LaneStop::kWaitRead || outOfStop == LaneStop::kYield)
      outOfStop = LaneStop::kReady;
    stream.Abort();
  };
  if (failed == kFirst)
    cut(down_, downActive_, up_, upStop_, first_);
  else
    cut(up_, upActive_, down_, downStop_, second_);
  if (!lanesStarted) upActive_ = downActive_ = false;  // a failed handshake: nothing in hand
  if (timer_) timer_->cancel();
  drainUntil_ = Timer::clock_type::now() + linger_;
  drainPoll_ = std::chrono::milliseconds(1);
  // The lane out of the failed stream finishes its flush in the run loop; then drain().
  bool flushing = failed == kFirst ? upActive_ : downActive_;
  if (!flushing) drain();
}

// The survivor of a failure is reset (or cut off, over TLS) once its peer has taken what was
// written to it: a reset drops what is still queued. Polled at growing intervals; rare.
template <class First, class Second, class Done>
void Relay<First, Second, Done>::drain() {
  if (phase_ != Phase::kDraining) return;
  int queued = 0;
  withStream(survivor_, [&queued](auto& stream) { queued = UnacknowledgedBytes(stream.Socket()); });
  auto now = Timer::clock_type::now();
  if (queued > 0 && now < drainUntil_) {
    startTimer(TimerRole::kDrain, std::min<Timer::duration>(drainPoll_, drainUntil_ - now));
    drainPoll_ = std::min<Timer::duration>(drainPoll_ * 2, std::chrono::milliseconds(100));
    return;
  }
  closeBoth(true);
}

// The end: a clean one closes both streams, a failed one resets (or cuts off) both.
template <class First, class Second, class Done>
void Relay<First, Second, Done>::closeBoth(bool failed) {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  up_.Release();
  down_.Release();
  if (timer_) timer_->cancel();
  if (failed) {
    second_.Abort();
    first_.Abort();
  } else {
    second_.Close();
    first_.Close();
  }
}

// Once one side has half-closed, the other lane ends after `linger` without progress, checked
// once per `linger` (so it ends within two).
template <class First, class Second, class Done>
void Relay<First, Second, Done>::armLinger() {
  movedAtCheck_ = moved();
  startTimer(TimerRole::kLinger, linger_);
}

template <class First, class Second, class Done>
void Relay<First, Second, Done>::armHandshakeDeadline(Timer::time_point deadline) {
  startTimer(TimerRole::kHandshake, deadline - Timer::clock_type::now());
}

template <class First, class Second, class Done>
void Relay<First, Second, Done>::startTimer(TimerRole role, Timer::duration after) {
  if (!timer_) timer_ = std::make_unique<Timer>(executor());
  timerRole_ = role;
  ++pending_;
  timer_->expires_after(after);
  timer_->async_wait([this](std::error_code ec) {
    --pending_;
    onTimer(ec);
    finishIfDone();
  });
}

template <class First, class Second, class Done>
void Relay<First, Second, Done>::onTimer(const std::error_code& ec) {
  if (ec || phase_ == Phase::kClosed) return;
  switch (timerRole_) {
    case TimerRole::kHandshake:
      // A handshake that has not finished in time ends as a failed one would, silently.
      if (phase_ == Phase::kHandshake) fail(kFirst);
      return;
    case TimerRole::kLinger:
      if (phase_ != Phase::kRelaying) return;
      if (moved() != movedAtCheck_) return armLinger();
      return closeBoth(false);
    case TimerRole::kDrain:
      return drain();
  }
}

// Every callback that refers to this relay has run: it can go.
template <class First, class Second, class Done>
void Relay<First, Second, Done>::finishIfDone() {
  if (phase_ != Phase::kClosed || pending_ > 0 || running_) return;
  Done done = std::move(done_);
  delete this;
  done();
}

// Relays between first (client) and second (backend), which it takes over, until both
// directions have ended or one has failed; then closes second and first and calls done(). A
// TLS first stream is handshaken first; one whose handshake has not finished by
// `handshakeDeadline` is closed as a failed one is. Returns at once; everything runs on the
// streams' own context.
template <class First, class Second, class Done>
void pipeAndClose(First first, Second second, Done done, Timer::duration linger = kHalfCloseLinger,
                  std::optional<Timer::time_point> handshakeDeadline = std::nullopt) {
  auto* relay = new Relay<First, Second, Done>(std::move(first), std::move(second), std::move(done),
                                               linger, handshakeDeadline);
  relay->Start();
}
