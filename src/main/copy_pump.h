// The relay's copy step through a 32 KiB buffer, for any pair of streams (plain or TLS).
#pragma once

#include <asio/post.hpp>
#include <system_error>

#include "main/buffer_pool.h"
#include "main/net.h"

// Reads on one turn before yielding the thread to the other connections on it.
inline constexpr int kReadsPerTurn = 16;

// How one turn of a copy step left its direction.
enum class Pump {
  kMore,    // the source would block: wait for it and pump again
  kEnd,     // the source ended its stream cleanly: pass the half-close on
  kFailed,  // a read or write failed: the relay ends
};

// Moves what the source has at hand to `to`, reading until it would block. The buffer is held
// only here, while data flows: an idle direction holds none.
template <class From, class To>
Task<Pump> pumpCopy(From& from, To& to) {
  PooledBuffer buffer;
  for (int reads = 1;; ++reads) {
    size_t n = 0;
    std::error_code ec = from.ReadSome(buffer.Data(), buffer.Size(), n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) co_return Pump::kMore;
    if (ec == asio::error::eof) co_return Pump::kEnd;
    if (ec) co_return Pump::kFailed;
    if (n == 0) co_return Pump::kEnd;
    if (!co_await to.WriteAll(buffer.Data(), n)) co_return Pump::kFailed;
    if (reads % kReadsPerTurn == 0) co_await asio::post(useAwaitable);
  }
}
