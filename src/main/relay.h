// The relay of one connection: two copy directions on the connection's own thread. A direction
// that ends cleanly passes the half-close on and the other goes on; a failed direction, or the
// end of both, closes the second stream (the backend), then the first (the client).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <tuple>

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

// Copies from `from` to `to` until the direction ends; true when it ended cleanly and the
// half-close reached `to`. Errors are not reported, they only end it. The source is read first
// and waited on only when it would block: a wait is a trip through the event loop, and at the
// start of a relay the client has often spoken already. Kept apart from pumpStream so that what
// an idle direction holds is this small frame alone. `turns` counts the pumps, as progress.
template <class From, class To>
Task<bool> copyStream(From& from, To& to, uint64_t& turns) {
  for (;;) {
    Pump result = co_await pumpStream(from, to);
    if (result == Pump::kEnd) co_return co_await to.ShutdownWrite();
    if (result == Pump::kFailed) co_return false;
    ++turns;
    auto [ec] = co_await from.WaitReadable();
    if (ec) co_return false;
  }
}

// Relays between first (client) and second (backend) until both directions have ended, or one
// has failed, then closes second and first. Once one side has half-closed, the other direction
// ends after `linger` without progress (checked once per `linger`, so it ends within two).
// Returns once both directions have let go of the streams and the linger timer is done.
template <class First, class Second>
Task<void> pipeAndClose(First& first, Second& second, Timer::duration linger = kHalfCloseLinger) {
  auto executor = co_await asio::this_coro::executor;
  struct State {
    int ended = 0;
    bool closed = false;
    bool lingering = false;
    uint64_t turns = 0;
    uint64_t turnsAtCheck = 0;
  } state;
  Timer wake(executor, Timer::time_point::max());
  // Made only once a side half-closes: most relays never need it, and each byte of this frame
  // is held by every idle connection.
  std::unique_ptr<Timer> lingerTimer;
  auto closeBoth = [&] {
    if (state.closed) return;
    state.closed = true;
    second.Close();
    first.Close();
    if (lingerTimer) lingerTimer->cancel();
  };
  // A plain handler, not a task: a half-closed relay gains a timer wait, not a coroutine frame.
  // It runs once more after every cancel, and the relay waits for that before it returns.
  auto armLinger = [&](auto& self) -> void {
    if (!lingerTimer) lingerTimer = std::make_unique<Timer>(executor);
    state.lingering = true;
    state.turnsAtCheck = state.turns;
    lingerTimer->expires_after(linger);
    lingerTimer->async_wait([&, self](std::error_code ec) {
      if (!ec && !state.closed) {
        if (state.turns != state.turnsAtCheck) return self(self);
        closeBoth();
      }
      state.lingering = false;
      wake.cancel();
    });
  };
  auto directionEnded = [&](bool clean) {
    if (++state.ended == 2 || !clean) {
      closeBoth();
    } else if (!state.closed) {
      armLinger(armLinger);
    }
    wake.cancel();
  };
  // One direction in a task of its own, the other in this one: a task less per connection.
  asio::co_spawn(executor, copyStream(second, first, state.turns),
                 [&](std::exception_ptr e, bool clean) { directionEnded(!e && clean); });
  // Whatever ends this direction, the other must be released and awaited before the streams go.
  bool clean = false;
  try {
    clean = co_await copyStream(first, second, state.turns);
  } catch (...) {
  }
  directionEnded(clean);
  while (state.ended < 2 || state.lingering) co_await wake.async_wait(useTuple);
}
