// One copy direction of a relay (a lane): from one stream to the other, as far as the streams'
// readiness lets it go on this turn. It says why it stopped; the relay (relay/relay.cpp)
// decides what comes next. Every byte read is written before the lane acts on what came after
// it (an end, a failure).
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "relay/buffer_pool.h"
#include "relay/socket_stream.h"
#include "relay/splice_pump.h"

// Reads on one turn before the lane yields the thread to the other connections on it.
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

template <class From, class To>
class Lane {
 public:
  Lane(From& from, To& to) : from_(from), to_(to) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() { Release(); }

  LaneStop Step();
  // Whether the condition the lane stopped on holds now.
  bool CanGoOn(LaneStop stop) const {
    if (stop == LaneStop::kWaitRead) return from_.ReadReady();
    if (stop == LaneStop::kWaitWrite) return to_.WriteReady();
    return stop == LaneStop::kReady;
  }
  // The source failed, found elsewhere (a write into it failed, say): what it still holds, the
  // bytes its peer sent before it failed, is still read and goes on, and its end, the 0 of a
  // reset whose error that write took, is no clean one.
  void SourceFailed() {
    sourceFailed_ = true;
    if (end_ == End::kClean) end_ = End::kFailed;
  }
  // Bytes read from the source so far (the limits of relay/endings.h count them as progress).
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

  Flush flush();
  Flush flushPipe();
  void read();
  void readIntoBuffer();
  void readIntoPipe();
  LaneStop shutdown();
  LaneStop waiting(LaneStop stop) {
    reads_ = 0;  // a wait is a new turn
    return stop;
  }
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
  bool readPlainly_ = false;  // splice stopped short: the next read is a plain one
  bool sourceFailed_ = false;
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
  size_t n = 0;
  Io result = to_.TryWrite(at_, left_, n);
  at_ += n;
  left_ -= n;
  if (result == Io::kDone) return Flush::kDone;
  return result == Io::kBlocked ? Flush::kBlocked : Flush::kFailed;
}

template <class From, class To>
typename Lane<From, To>::Flush Lane<From, To>::flushPipe() {
  if constexpr (kSplice) {
    while (held_ > 0) {
      ssize_t m = ::splice(pipe_.read, nullptr, to_.Descriptor(), nullptr, held_,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        to_.Blocked(SocketNeeds::kWritable);
        return Flush::kBlocked;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return Flush::kFailed;
      held_ -= static_cast<size_t>(m);
    }
  }
  return Flush::kDone;
}

template <class From, class To>
void Lane<From, To>::read() {
  if constexpr (kSplice) {
    if (!readPlainly_ && !pipe_ && (bulk_ || lastRead_ == kRelayBufferSize)) {
      if (buffer_) {
        GiveRelayBuffer(buffer_);
        buffer_ = nullptr;
      }
      pipe_ = TakeSplicePipe();
    }
    if (pipe_ && !readPlainly_) return readIntoPipe();
  }
  readIntoBuffer();
}

// A plain read takes whatever the socket holds, up to the buffer; a TLS read gives at most one
// record, so records are gathered up to a whole buffer while the source has more, so that they
// go on in one write. An end or failure after the gathered bytes is acted on once they are
// written.
template <class From, class To>
void Lane<From, To>::readIntoBuffer() {
  if constexpr (kSplice) {
    if (pipe_) GiveSplicePipe(pipe_, held_ == 0);
    readPlainly_ = false;
  }
  if (!buffer_) buffer_ = TakeRelayBuffer();
  size_t got = 0;
  Io result;
  do {
    size_t n = 0;
    result = from_.ReadSome(buffer_ + got, kRelayBufferSize - got, n);
    ++reads_;
    got += n;
  } while (result == Io::kDone && got < kRelayBufferSize && !std::is_same_v<From, PlainStream> &&
           from_.ReadReady());
  if (got > 0) {
    at_ = buffer_;
    left_ = got;
    lastRead_ = got;
    burst_ += got;
    moved_ += got;
  }
  if (result == Io::kEnd) end_ = sourceFailed_ ? End::kFailed : End::kClean;
  if (result == Io::kFailed) end_ = End::kFailed;
}

// The pipe is empty here, so "would block" can only be the socket's. A splice may stop short
// of what the socket holds (the pipe has only so many slots), so a short one says nothing. It
// also stops at urgent data, which it cannot read past: it then reports nothing, or an end
// that is not there yet (one queued behind the urgent byte). So neither is taken at its word
// after urgent data, and a 0 never: a plain read, which reads the urgent byte in line, says.
template <class From, class To>
void Lane<From, To>::readIntoPipe() {
  if constexpr (kSplice) {
    ssize_t n = ::splice(from_.Descriptor(), nullptr, pipe_.write, nullptr, kSpliceChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    ++reads_;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (from_.Readiness().urgent) {
        readPlainly_ = true;
        return;
      }
      return from_.Blocked(SocketNeeds::kReadable);
    }
    if (n < 0 && errno == EINTR) return;
    if (n == 0) {
      readPlainly_ = true;
      return;
    }
    if (n < 0) {
      end_ = End::kFailed;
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
  Io result = to_.TryShutdownWrite();
  if (result == Io::kBlocked) return waiting(LaneStop::kWaitWrite);
  return result == Io::kDone ? LaneStop::kEnded : LaneStop::kDestFailed;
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
