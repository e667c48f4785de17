// The relay of one connection: two copy directions (lanes) on the connection's own thread. A
// lane that ends cleanly passes the half-close on and the other goes on; a failed lane, or the
// end of both, closes the second stream (the backend), then the first (the client).
//
// Idle connections are most of a tunnel's connections, so an idle relay holds no task and no
// buffer: a lane is a small state machine that takes a buffer only while its source has data,
// and waits for more with one pending wait. A lane reads its source at once, writes what it read
// at once, and waits only when a stream would block, so a message costs one read and one write.
#pragma once

#include <fcntl.h>

#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include "main/buffer_pool.h"
#include "main/net.h"
#include "main/plain_stream.h"
#include "main/read_wait.h"
#include "main/splice_pump.h"

// After one side's half-close has been passed on, how long the other direction may move no
// byte before the relay ends anyway: a peer that never closes must not hold it for ever.
inline constexpr std::chrono::seconds kHalfCloseLinger{60};

// Reads on one turn before yielding the thread to the other connections on it.
inline constexpr int kReadsPerTurn = 16;

// What both lanes of a relay share: which callbacks are still to come, which lanes have ended,
// and the progress the linger watches.
class RelayCore {
 public:
  bool Closed() const { return closed_; }
  void Hold() { ++pending_; }
  void Drop() { --pending_; }
  void Moved() { ++turns_; }
  // A lane has ended; its last act (the relay may be gone on return).
  void LaneEnded(bool clean);

 protected:
  explicit RelayCore(Timer::duration linger) : linger_(linger) {}
  virtual ~RelayCore() = default;
  virtual void closeStreams() = 0;
  virtual Executor executor() = 0;
  virtual void finish() = 0;  // deletes the relay, then reports its end

  void closeBoth();
  void armLinger();
  void finishIfDone();

 private:
  Timer::duration linger_;
  std::unique_ptr<Timer> lingerTimer_;
  uint64_t turns_ = 0;
  uint64_t turnsAtCheck_ = 0;
  int pending_ = 0;
  int ended_ = 0;
  bool closed_ = false;
};

inline void RelayCore::LaneEnded(bool clean) {
  if (++ended_ == 2 || !clean)
    closeBoth();
  else if (!closed_)
    armLinger();
  finishIfDone();
}

inline void RelayCore::closeBoth() {
  if (closed_) return;
  closed_ = true;
  closeStreams();
  if (lingerTimer_) lingerTimer_->cancel();
}

// Once one side has half-closed, the other lane ends after `linger` without progress, checked
// once per `linger` (so it ends within two). Made only then: most relays never need the timer.
inline void RelayCore::armLinger() {
  if (!lingerTimer_) lingerTimer_ = std::make_unique<Timer>(executor());
  turnsAtCheck_ = turns_;
  ++pending_;
  lingerTimer_->expires_after(linger_);
  lingerTimer_->async_wait([this](std::error_code ec) {
    --pending_;
    if (!ec && !closed_) {
      if (turns_ != turnsAtCheck_) return armLinger();
      closeBoth();
    }
    finishIfDone();
  });
}

// Every callback that refers to this relay has run: it can go.
inline void RelayCore::finishIfDone() {
  if (ended_ < 2 || pending_ > 0) return;
  finish();
}

// One direction: from `from` to `to`. Every path through it ends in exactly one of: a pending
// wait or post (held in the core), or LaneEnded.
template <class From, class To>
class Lane {
 public:
  Lane(RelayCore& core, From& from, To& to)
      : core_(core), from_(from), to_(to), wait_(&Lane::onReadable, this) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // The source is read at once, without waiting: at the start of a relay the client has often
  // spoken already.
  void Start() { pump(); }

 private:
  // A plain read takes whatever the socket holds, up to the buffer: one read per burst.
  static constexpr bool kPlainSource = std::is_same_v<From, PlainStream>;
  // Plain to plain, bulk data goes by splice(2): once a read fills a whole buffer, the rest of
  // that burst, and the next burst while they stay that large.
  static constexpr bool kSplice = kPlainSource && std::is_same_v<To, PlainStream>;

  static bool blocked(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }

  void pump() {
    if (core_.Closed()) return end(false);
    if constexpr (kSplice) {
      if (pipe_ || (left_ == 0 && bulk_ && startSplice())) return pumpSplice();
    }
    pumpCopy();
  }

  void pumpCopy() {
    for (;;) {
      if (left_ > 0) {
        size_t n = 0;
        std::error_code ec = to_.TryWrite(at_, left_, n);
        at_ += n;
        left_ -= n;
        if (blocked(ec)) return waitWritable();
        if (ec) return end(false);
        if (left_ > 0) continue;
        if (sourceEnded_) return shutdown();
        if (drained_) return waitReadable();
        if constexpr (kSplice) {
          // A full buffer: the burst goes on through a pipe.
          if (lastRead_ == kRelayBufferSize && startSplice()) return pumpSplice();
        }
      }
      if (reads_ >= kReadsPerTurn) return yield();
      if (!buffer_) buffer_ = TakeRelayBuffer();
      size_t got = 0;
      std::error_code ec;
      for (;;) {
        size_t n = 0;
        bool drained = false;
        ec = from_.ReadSome(buffer_ + got, kRelayBufferSize - got, n, drained);
        ++reads_;
        if (!ec && n == 0) ec = asio::error::eof;
        if (ec) break;
        got += n;
        drained_ = drained;
        // A TLS read gives at most one record: records are gathered up to a whole buffer, so
        // that they go on in one write.
        if (kPlainSource || drained || got == kRelayBufferSize) break;
      }
      if (got == 0) {
        if (blocked(ec)) return waitReadable();
        if (ec == asio::error::eof) return shutdown();
        return end(false);
      }
      core_.Moved();
      burst_ += got;
      lastRead_ = got;
      at_ = buffer_;
      left_ = got;
      // What the read after the gathered bytes said, acted on once they are written.
      if (blocked(ec))
        drained_ = true;
      else if (ec == asio::error::eof)
        sourceEnded_ = true;
      else if (ec)
        return end(false);
    }
  }

  bool startSplice() {
    pipe_ = TakeSplicePipe();
    return static_cast<bool>(pipe_);
  }

  // As pumpCopy, through the pipe, reading until the socket would block: a splice may stop
  // short of what the socket holds (the pipe has only so many slots), so a short one says
  // nothing.
  void pumpSplice() {
    if constexpr (kSplice) {
      for (;;) {
        while (held_ > 0) {
          ssize_t m = ::splice(pipe_.read, nullptr, to_.Socket().native_handle(), nullptr, held_,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
          if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitWritable();
          if (m <= 0) return end(false);
          held_ -= static_cast<size_t>(m);
        }
        if (reads_ == kReadsPerTurn) return yield();
        ssize_t n = ::splice(from_.Socket().native_handle(), nullptr, pipe_.write, nullptr,
                             kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        ++reads_;
        // The pipe is empty here, so "would block" can only be the socket's.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitReadable();
        if (n == 0) return shutdown();
        if (n < 0) return end(false);
        core_.Moved();
        burst_ += static_cast<size_t>(n);
        held_ = static_cast<size_t>(n);
      }
    }
  }

  // The source has nothing more for now: the buffer and pipe go back, the lane waits.
  void waitReadable() {
    releaseHeld();
    reads_ = 0;
    if constexpr (kSplice) bulk_ = burst_ >= kRelayBufferSize;
    burst_ = 0;
    core_.Hold();
    drained_ = false;
    if (from_.ReadWaitArmable())
      from_.ArmReadWait(wait_);
    else
      from_.AsyncWaitReadable([this](std::error_code ec) { onReadable(this, ec); });
  }

  static void onReadable(void* self, const std::error_code& ec) {
    auto& lane = *static_cast<Lane*>(self);
    lane.core_.Drop();
    if (ec) return lane.end(false);
    lane.pump();
  }

  // What is in hand stays in hand. Bytes that came meanwhile raised their edge with nobody
  // waiting, so the source is read again before any wait for it.
  void waitWritable() {
    drained_ = false;
    reads_ = 0;
    core_.Hold();
    to_.AsyncWaitWritable([this](std::error_code ec) {
      core_.Drop();
      if (ec) return end(false);
      pump();
    });
  }

  void yield() {
    reads_ = 0;
    core_.Hold();
    asio::post(from_.Socket().get_executor(), [this] {
      core_.Drop();
      pump();
    });
  }

  // The source ended cleanly: the half-close goes on once all that came before it has.
  void shutdown() {
    releaseHeld();
    if (core_.Closed()) return end(false);
    std::error_code ec = to_.TryShutdownWrite();
    if (!blocked(ec)) return end(!ec);
    core_.Hold();
    to_.AsyncWaitWritable([this](std::error_code wec) {
      core_.Drop();
      if (wec || core_.Closed()) return end(false);
      shutdown();
    });
  }

  void end(bool clean) {
    releaseHeld();
    core_.LaneEnded(clean);
  }

  void releaseHeld() {
    if (buffer_) {
      GiveRelayBuffer(buffer_);
      buffer_ = nullptr;
    }
    if constexpr (kSplice) GiveSplicePipe(pipe_, held_ == 0);
    held_ = 0;
    left_ = 0;
  }

  RelayCore& core_;
  From& from_;
  To& to_;
  ReadWait wait_;
  char* buffer_ = nullptr;
  const char* at_ = nullptr;  // the bytes read and not yet written
  size_t left_ = 0;
  size_t lastRead_ = 0;
  size_t burst_ = 0;  // bytes moved since the lane last waited for its source
  size_t held_ = 0;   // bytes in the pipe
  SplicePipe pipe_;
  int reads_ = 0;
  bool drained_ = false;      // the last read left the source empty, in this same handler
  bool sourceEnded_ = false;  // the source ended after the bytes in hand
  bool bulk_ = false;
};

template <class First, class Second, class Done>
class Relay final : public RelayCore {
 public:
  Relay(First first, Second second, Done done, Timer::duration linger)
      : RelayCore(linger),
        first_(std::move(first)),
        second_(std::move(second)),
        done_(std::move(done)),
        up_(*this, first_, second_),
        down_(*this, second_, first_) {}

  void Start() {
    // Held across both starts: the first lane may end both before the second has begun.
    Hold();
    up_.Start();
    down_.Start();
    Drop();
    finishIfDone();
  }

 private:
  void closeStreams() override {
    second_.Close();
    first_.Close();
  }
  Executor executor() override { return first_.Socket().get_executor(); }
  void finish() override {
    Done done = std::move(done_);
    delete this;
    done();
  }

  First first_;
  Second second_;
  Done done_;
  Lane<First, Second> up_;    // client to backend
  Lane<Second, First> down_;  // backend to client
};

// Relays between first (client) and second (backend), which it takes over, until both
// directions have ended or one has failed; then closes second and first and calls done().
// Returns at once; everything runs on the streams' own context.
template <class First, class Second, class Done>
void pipeAndClose(First first, Second second, Done done,
                  Timer::duration linger = kHalfCloseLinger) {
  auto* relay =
      new Relay<First, Second, Done>(std::move(first), std::move(second), std::move(done), linger);
  relay->Start();
}
