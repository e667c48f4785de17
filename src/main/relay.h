// The relay of one connection: two copy directions on the connection's own thread; the first
// direction to end closes the second stream (the backend), then the first (the client).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "main/buffer_pool.h"

// Reads on one turn before yielding the thread to the other connections on it.
inline constexpr int kReadsPerTurn = 16;

// Copies from `from` to `to` until end of stream or an error; errors are not reported, they
// only end the direction. A buffer is held only while data is in hand.
//
// The source is read first and waited on only when it would block: a wait is a trip through
// the event loop, and at the start of a relay the client has often spoken already.
template <class From, class To>
asio::awaitable<void> copyStream(From& from, To& to) {
  for (;;) {
    {
      PooledBuffer buffer;
      for (int reads = 1;; ++reads) {
        size_t n = 0;
        std::error_code ec = from.ReadSome(buffer.Data(), buffer.Size(), n);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec || n == 0) co_return;
        if (!co_await to.WriteAll(buffer.Data(), n)) co_return;
        if (reads % kReadsPerTurn == 0) co_await asio::post(asio::use_awaitable);
      }
    }
    if (!co_await from.WaitReadable()) co_return;
  }
}

// Relays between first (client) and second (backend) until either direction ends, then closes
// second and first. Returns once both directions have let go of the streams.
template <class First, class Second>
asio::awaitable<void> pipeAndClose(First& first, Second& second) {
  auto executor = co_await asio::this_coro::executor;
  int ended = 0;
  asio::steady_timer bothEnded(executor, asio::steady_timer::time_point::max());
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
  while (ended < 2)
    co_await bothEnded.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}
