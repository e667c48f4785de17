// The service's threads: one event loop per worker, each run by exactly one thread, so that a
// connection's work never needs a lock. Every worker accepts for every tunnel; each keeps a
// count of the connections it serves, by which the accept loops deal new ones
// (service/accept_loop.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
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

  // The connections worker i serves, from their accept (or hand-off to it) to their end. Any
  // thread reads and changes them; they steer new connections only, so relaxed order serves.
  std::atomic<int>& Open(size_t i) { return open_[i % loops_.size()].count; }
  int OpenNow(size_t i) const {
    return open_[i % loops_.size()].count.load(std::memory_order_relaxed);
  }

  void Stop();

  // Why fewer workers than asked for started (absent when all did).
  const Error& StartError() const { return startError_; }

 private:
  // A cache line each: every accept and every close writes its worker's count.
  struct alignas(64) OpenCount {
    std::atomic<int> count{0};
  };
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::unique_ptr<OpenCount[]> open_;
  std::vector<std::thread> threads_;
  Error startError_;
};

// One connection in its worker's count, for the connection's life: made as it is dealt to the
// worker, moved with the connection, and taken off the count when destroyed.
class OpenShare {
 public:
  OpenShare() = default;
  explicit OpenShare(std::atomic<int>& count) : count_(&count) {
    count_->fetch_add(1, std::memory_order_relaxed);
  }
  OpenShare(OpenShare&& other) noexcept : count_(other.count_) { other.count_ = nullptr; }
  OpenShare& operator=(OpenShare&& other) noexcept;
  ~OpenShare() { Release(); }

  // The count, now the caller's to take the connection off (nullptr when there is none).
  std::atomic<int>* Detach() { return std::exchange(count_, nullptr); }
  void Release() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
    count_ = nullptr;
  }

 private:
  std::atomic<int>* count_ = nullptr;
};

// The number of CPUs this process may run on.
size_t AvailableCpus();
