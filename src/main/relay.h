// The relay of one connection: two copy directions on the connection's own thread; the first
// direction to end closes the second stream (the backend), then the first (the client).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <exception>

#include "main/buffer_pool.h"
#include "main/net.h"

// Reads on one turn before yielding the thread to the other connections on it.
inline constexpr int kReadsPerTurn = 16;

// Moves what the source has at hand to `to`, reading until it would block; false once the
// direction has ended (end of stream, or a failed read or write). The buffer is held only here,
// while data flows: an idle direction holds none.
template <class From, class To>
Task<bool> pumpStream(From& from, To& to) {
  PooledBuffer buffer;
  for (int reads = 1;; ++reads) {
    size_t n = 0;
    std::error_code ec = from.ReadSome(buffer.Data(), buffer.Size(), n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) co_return true;
    if (ec || n == 0) co_return false;
    if (!co_await to.WriteAll(buffer.Data(), n)) co_return false;
    if (reads % kReadsPerTurn == 0) co_await asio::post(useAwaitable);
  }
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
  co_await copyStream(first, second);
  directionEnded();
  while (ended < 2) co_await bothEnded.async_wait(useTuple);
}
