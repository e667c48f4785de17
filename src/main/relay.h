// The relay of one connection: two copy directions on the connection's own thread; the first
// direction to end closes the second stream (the backend), then the first (the client).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <exception>

#include "main/copy_pump.h"
#include "main/net.h"
#include "main/splice_pump.h"

// The copy step of every pair of stream types; a plain-to-plain relay moves its bytes with
// splice(2) instead (splice_pump.h), as the benchmark showed it pays.
template <class From, class To>
Task<bool> pumpStream(From& from, To& to) {
  return pumpCopy(from, to);
}

// Copies from `from` to `to` until the direction ends; errors are not reported, they only end
// it. The source is read first and waited on only when it would block: a wait is a trip
// through the event loop, and at the start of a relay the client has often spoken already.
// Kept apart from pumpStream so that what an idle direction holds is this small frame alone.
template <class From, class To>
Task<void> copyStream(From& from, To& to) {
  while (co_await pumpStream(from, to)) {
    auto [ec] = co_await from.WaitReadable();
    if (ec) co_return;
  }
}

// Relays between first (client) and second (backend) until either direction ends, then closes
// second and first. Returns once both directions have let go of the streams.
template <class First, class Second>
Task<void> pipeAndClose(First& first, Second& second) {
  auto executor = co_await asio::this_coro::executor;
  int ended = 0;
  Timer bothEnded(executor, Timer::time_point::max());
  auto directionEnded = [&] {
    if (++ended == 1) {
      second.Close();
      first.Close();
    }
    bothEnded.cancel();
  };
  // One direction in a task of its own, the other in this one: a task less per connection.
  asio::co_spawn(executor, copyStream(second, first),
                 [&](std::exception_ptr) { directionEnded(); });
  // Whatever ends this direction, the other must be released and awaited before the streams go.
  try {
    co_await copyStream(first, second);
  } catch (...) {
  }
  directionEnded();
  while (ended < 2) co_await bothEnded.async_wait(useTuple);
}
