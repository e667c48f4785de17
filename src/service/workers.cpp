#include "service/workers.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <latch>
#include <new>
#include <string>
#include <system_error>

#include "relay/splice_pump.h"

namespace {

// "quillgate/N" in top -H and /proc/PID/task/TID/comm: which thread is which worker.
void NameThread(size_t index) {
  char name[16];
  std::snprintf(name, sizeof name, "quillgate/%zu", index);
  pthread_setname_np(pthread_self(), name);
}

}  // namespace

Workers::Workers(size_t count) {
  if (count == 0) count = 1;
  // The loops' own descriptors are made now, not by the first connection handed to a worker,
  // which may come when no descriptor is left.
  for (size_t i = 0; i < count; ++i) {
    auto loop = std::make_unique<EventLoop>();
    if (loop->StartError()) {
      startError_ = loop->StartError();
      break;  // the loops made so far serve
    }
    loops_.push_back(std::move(loop));
  }
  open_ = std::make_unique<OpenCount[]>(loops_.size());
  // Each thread makes its spare pipe before the service reports its start, so the descriptors
  // it holds at rest are settled by then.
  std::latch prepared(static_cast<std::ptrdiff_t>(loops_.size()));
  for (size_t i = 0; i < loops_.size(); ++i) {
    try {
      threads_.emplace_back([loop = loops_[i].get(), i, &prepared] {
        NameThread(i);
        PrepareSplicePipe();
        prepared.count_down();
        loop->Run();
      });
    } catch (const std::system_error& e) {
      // Fewer threads serve all the same: the loops left without one are dropped.
      startError_ = Error(std::string("start worker thread: ") + e.what(), e.code().value());
      prepared.count_down(static_cast<std::ptrdiff_t>(loops_.size() - i));
      loops_.resize(i);
      break;
    }
  }
  prepared.wait();
}

Workers::~Workers() {
  Stop();
}

void Workers::Stop() {
  for (auto& loop : loops_) loop->Stop();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

OpenShare& OpenShare::operator=(OpenShare&& other) noexcept {
  if (this != &other) {
    Release();
    count_ = other.count_;
    other.count_ = nullptr;
  }
  return *this;
}

size_t AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<size_t>(count) : 1;
}
