// The service's threads: one io_context per worker, each run by exactly one thread, so that a
// connection's tasks never need a lock. Every worker accepts for every tunnel and serves the
// connections it accepted.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "common/error.h"

class Workers {
 public:
  // Starts count threads (at least one is asked for); each runs its context until Stop. An
  // event loop or thread the system refuses leaves fewer workers; with none, Count() is 0 and
  // StartError() says why, and At must not be called.
  explicit Workers(size_t count);
  ~Workers();  // stops and joins
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  size_t Count() const { return contexts_.size(); }
  asio::io_context& At(size_t i) { return *contexts_[i % contexts_.size()]; }

  void Stop();

  // Why fewer workers than asked for started (absent when all did).
  const Error& StartError() const { return startError_; }

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  void makeContexts(size_t count);  // as many as the system gives, up to count
  void startThreads();              // one per context; a context left without one is dropped
  void keepFirst(size_t n);         // drops the workers from n on (none of them has a thread yet)
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  Error startError_;
};

// The number of CPUs this process may run on.
size_t AvailableCpus();
