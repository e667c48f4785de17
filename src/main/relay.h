// The relay of one connection: two copy directions on the connection's own thread. A direction
// that ends cleanly passes the half-close on and the other goes on; a failed direction, or the
// end of both, closes the second stream (the backend), then the first (the client).
//
// Idle connections are most of a tunnel's connections, so an idle relay holds no task: a
// direction runs a copy task only while its source has data, and waits for more with a plain
// handler. What an idle relay holds is its state and one pending wait per direction.
#pragma once

#include <asio/co_spawn.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "main/copy_pump.h"
#include "main/net.h"
#include "main/splice_pump.h"

// After one side's half-close has been passed on, how long the other direction may move no
// byte before the relay ends anyway: a peer that never closes must not hold it for ever.
inline constexpr std::chrono::seconds kHalfCloseLinger{60};

// The copy step of every pair of stream types; a plain-to-plain relay moves its bytes with
// splice(2) instead (splice_pump.h), as the benchmark showed it pays.
template <class From, class To>
Task<Pump> pumpStream(From& from, To& to) {
  return pumpCopy(from, to);
}

// One turn of a direction: what the source has at hand, and the half-close passed on when the
// source has ended cleanly (kFailed when that fails).
template <class From, class To>
Task<Pump> copyBurst(From& from, To& to) {
  Pump result = co_await pumpStream(from, to);
  if (result == Pump::kEnd && !co_await to.ShutdownWrite()) result = Pump::kFailed;
  co_return result;
}

template <class First, class Second, class Done>
class Relay {
 public:
  Relay(First first, Second second, Done done, Timer::duration linger)
      : first_(std::move(first)),
        second_(std::move(second)),
        done_(std::move(done)),
        linger_(linger) {}

  // The source is read at once, without waiting: at the start of a relay the client has often
  // spoken already.
  void Start() {
    burst(kUp);
    burst(kDown);
  }

 private:
  enum Direction { kUp, kDown };  // first to second (client to backend), and back

  auto executor() { return first_.Socket().get_executor(); }

  void burst(Direction d) {
    ++pending_;
    auto task = d == kUp ? copyBurst(first_, second_) : copyBurst(second_, first_);
    asio::co_spawn(executor(), std::move(task), [this, d](std::exception_ptr e, Pump result) {
      --pending_;
      afterBurst(d, e ? Pump::kFailed : result);
    });
  }

  void afterBurst(Direction d, Pump result) {
    if (result != Pump::kMore || closed_) return directionEnded(result == Pump::kEnd);
    ++turns_;
    ++pending_;
    auto resume = [this, d](std::error_code ec) {
      --pending_;
      if (ec || closed_) return directionEnded(false);
      burst(d);
    };
    if (d == kUp)
      first_.AsyncWaitReadable(std::move(resume));
    else
      second_.AsyncWaitReadable(std::move(resume));
  }

  void directionEnded(bool clean) {
    if (++ended_ == 2 || !clean)
      closeBoth();
    else if (!closed_)
      armLinger();
    finishIfDone();
  }

  void closeBoth() {
    if (closed_) return;
    closed_ = true;
    second_.Close();
    first_.Close();
    if (lingerTimer_) lingerTimer_->cancel();
  }

  // Once one side has half-closed, the other direction ends after `linger` without progress,
  // checked once per `linger` (so it ends within two). Made only then: most relays never need
  // the timer.
  void armLinger() {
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

  // Every handler that refers to this relay has run: it can go.
  void finishIfDone() {
    if (ended_ < 2 || pending_ > 0) return;
    Done done = std::move(done_);
    delete this;
    done();
  }

  First first_;
  Second second_;
  Done done_;
  Timer::duration linger_;
  std::unique_ptr<Timer> lingerTimer_;
  uint64_t turns_ = 0;
  uint64_t turnsAtCheck_ = 0;
  int pending_ = 0;
  int ended_ = 0;
  bool closed_ = false;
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
