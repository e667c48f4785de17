// Name lookups off the event loops: getaddrinfo (so /etc/hosts and nsswitch apply) on a shared,
// bounded pool of threads, each lookup on a thread of its own, so that a slow name delays only
// the dial that asked for it. The answer comes back to the asking loop through its post queue;
// a lookup abandoned first (its dial gave up) has its answer dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "loop/event_loop.h"
#include "loop/socket.h"

// What a lookup came to: the addresses in the order the resolver gave them, or why there are
// none.
struct LookupAnswer {
  std::string error;      // empty when it succeeded
  bool notFound = false;  // the name does not exist (or has no address)
  std::vector<SocketAddress> addresses;
};

// One lookup: the question, and how its answer goes back to the waiting loop.
struct LookupJob;

// Threads started as lookups need them, up to a bound; a thread idle for a while ends. Lookups
// beyond the bound wait for a free thread, in order.
class LookupPool {
 public:
  explicit LookupPool(size_t maxThreads);
  // Threads still in getaddrinfo finish on their own; the state they share outlives the pool.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Queues a lookup. Fails (returns false) only when no thread runs and none can be started.
  bool Submit(std::shared_ptr<LookupJob> job);

  // The process-wide pool of the service's dials (never destroyed: the process ends with _exit
  // while lookups may still run).
  static LookupPool& Shared();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Resolves host and the decimal port text on the pool, as a TCP stream address; passive asks
// for an address to listen on. The answer is handed to `done` on `loop`'s thread, unless
// Abandon (from that thread) or the destructor came first.
class Lookup {
 public:
  Lookup() = default;
  ~Lookup() { Abandon(); }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // False when the lookup could not be queued; `done` is then never called.
  bool Start(EventLoop& loop, LookupPool& pool, std::string host, std::string port, bool passive,
             std::function<void(LookupAnswer)> done);
  void Abandon();

 private:
  std::shared_ptr<LookupJob> job_;
};

// The same lookup in the calling thread, for work done before any event loop serves.
LookupAnswer LookupNow(const std::string& host, const std::string& port, bool passive);
