// The service's threads: one io_context per worker, each run by exactly one thread, so that a
// connection's tasks never need a lock. Connections are spread over the workers in turn.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

class Workers {
 public:
  // Starts count threads (at least one); each runs its context until Stop.
  explicit Workers(size_t count);
  ~Workers();  // stops and joins
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  size_t Count() const { return contexts_.size(); }
  asio::io_context& At(size_t i) { return *contexts_[i % contexts_.size()]; }
  // The context for the next accepted connection (round robin, safe from any thread).
  asio::io_context& Next() { return At(next_.fetch_add(1, std::memory_order_relaxed)); }

  void Stop();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

// The number of CPUs this process may run on.
size_t AvailableCpus();
