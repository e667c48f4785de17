// The service's threads: one event loop per worker, each run by exactly one thread, so that a
// connection's work never needs a lock. Every worker accepts for every tunnel and serves the
// connections it accepted.
#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "common/error.h"
#include "loop/event_loop.h"

class Workers {
 public:
  // Starts count threads (at least one is asked for); each runs its loop until Stop. An event
  // loop or thread the system refuses leaves fewer workers; with none, Count() is 0 and
  // StartError() says why, and At must not be called.
  explicit Workers(size_t count);
  ~Workers();  // stops and joins
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  size_t Count() const { return loops_.size(); }
  EventLoop& At(size_t i) { return *loops_[i % loops_.size()]; }

  void Stop();

  // Why fewer workers than asked for started (absent when all did).
  const Error& StartError() const { return startError_; }

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
  Error startError_;
};

// The number of CPUs this process may run on.
size_t AvailableCpus();
