// Name lookups off the event loops: getaddrinfo (so /etc/hosts and nsswitch apply) on a shared,
// bounded pool of threads, each lookup on a thread of its own, so that a slow name delays only
// the dial that asked for it. A waiter that gives up stops waiting at once; its answer, when it
// comes, is dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "service/net.h"

// What a lookup came to: the addresses in the order the resolver gave them, or an error in
// the forms Asio's own resolver reports (host_not_found for a name that does not exist, ...).
struct LookupAnswer {
  std::error_code error;
  std::vector<asio::ip::tcp::endpoint> addresses;
};

// One lookup: the question, and how its answer goes back to the waiting task.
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
// for an address to listen on. Runs on the calling task's executor; Abandon, from the same
// executor, ends a Run in progress at once with operation_aborted.
class Lookup {
 public:
  explicit Lookup(const Executor& executor);
  ~Lookup();  // abandons a lookup still running
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  Task<LookupAnswer> Run(LookupPool& pool, std::string host, std::string port, bool passive);
  void Abandon();

 private:
  Timer answered_;  // waited on by Run, cancelled by the answer or by Abandon
  std::shared_ptr<LookupJob> job_;
};

// The same lookup in the calling thread, for work done before any event loop serves.
LookupAnswer LookupNow(const std::string& host, const std::string& port, bool passive);
