#include "service/workers.h"

#include <sched.h>

#include <exception>
#include <latch>
#include <string>
#include <system_error>

#include "service/net.h"
#include "relay/splice_pump.h"

namespace {

// Runs ctx until it is stopped. A handler that throws is a fault of its own task; the thread
// goes on serving the rest.
void Serve(asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

Workers::Workers(size_t count) {
  makeContexts(count == 0 ? 1 : count);
  startThreads();
}

void Workers::makeContexts(size_t count) {
  size_t made = 0;
  try {
    for (; made < count; ++made) {
      // Hint 1: each context is run by one thread only.
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.push_back(asio::make_work_guard(*contexts_.back()));
      // The event loop's own descriptors are made now, not by the first connection handed to
      // this worker, which may come when no descriptor is left.
      Timer reactorMade(*contexts_.back());
    }
  } catch (const std::exception& e) {
    // The loops made so far serve; the one that failed half-way is dropped.
    startError_ = Error(std::string("start event loop: ") + e.what());
    keepFirst(made);
  }
}

void Workers::startThreads() {
  // Each thread makes its spare pipe before the service reports its start, so the descriptors
  // it holds at rest are settled by then.
  std::latch prepared(static_cast<std::ptrdiff_t>(contexts_.size()));
  for (size_t i = 0; i < contexts_.size(); ++i) {
    try {
      threads_.emplace_back([ctx = contexts_[i].get(), &prepared] {
        PrepareSplicePipe();
        prepared.count_down();
        Serve(*ctx);
      });
    } catch (const std::system_error& e) {
      // Fewer threads serve all the same: the contexts left without one are dropped.
      startError_ = Error(std::string("start worker thread: ") + e.what(), e.code().value());
      prepared.count_down(static_cast<std::ptrdiff_t>(contexts_.size() - i));
      keepFirst(i);
      break;
    }
  }
  prepared.wait();
}

void Workers::keepFirst(size_t n) {
  // Guards hold their context: they go first.
  while (guards_.size() > n) guards_.pop_back();
  while (contexts_.size() > n) contexts_.pop_back();
}

Workers::~Workers() {
  Stop();
}

void Workers::Stop() {
  for (auto& guard : guards_) guard.reset();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

size_t AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<size_t>(count) : 1;
}
