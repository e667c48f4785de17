// One event loop per worker thread, on epoll: sockets, timers, deferred turns and work posted
// from other threads, all run by the one thread that calls Run.
//
// Sockets are registered once for their life, edge-triggered, for every event at once
// (readable, writable, peer end, urgent data, error). Edge-triggered because a relay's sockets
// are ready far more often than they are waited on: a level-triggered loop would have to
// change its interest (epoll_ctl) each time a lane starts or stops waiting, or be woken for
// readiness nobody wants; here a socket costs one epoll_ctl in its life and one event per
// change. The price is that an edge comes once: every stream keeps the readiness it was told
// of as sticky state and clears it only on a call that would block (relay/socket_stream.h), so
// no wait relies on an edge that another path has used up.
//
// Each registration has a slot; an event carries the slot's index and generation, so an event
// still in the batch for a socket closed a moment ago never reaches the one that took its slot.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/error.h"

class EventLoop;

using Clock = std::chrono::steady_clock;

// What a registered descriptor is told: the epoll event mask (EPOLLIN, EPOLLOUT, EPOLLRDHUP,
// EPOLLPRI, EPOLLERR, EPOLLHUP).
class IoHandler {
 public:
  virtual void OnEvents(uint32_t events) = 0;

 protected:
  ~IoHandler() = default;
};

// A descriptor's place in its loop. Moving it keeps the registration (the descriptor is not
// registered again); the handler can be changed as the descriptor passes from a dial to a
// relay. Removed on destruction, before the descriptor is closed.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept { *this = std::move(other); }
  Registration& operator=(Registration&& other) noexcept;
  ~Registration() { Remove(); }

  // Adds fd to the loop; an error when the system refuses (out of memory, say).
  Error Add(EventLoop& loop, int fd, IoHandler* handler);
  void SetHandler(IoHandler* handler);
  // Frees the slot, so that no event already taken reaches the handler. The descriptor stays
  // in the epoll set (no EPOLL_CTL_DEL: a system call saved per socket) until it is closed,
  // which must follow at once: until then, and for as long as a duplicate of it is open, the
  // loop wakes for events that it drops.
  void Remove();
  explicit operator bool() const { return loop_ != nullptr; }

 private:
  EventLoop* loop_ = nullptr;
  uint32_t slot_ = 0;
};

// A one-shot timer of a loop, armed again as often as needed. Destroying it disarms it.
class Timer {
 public:
  using Callback = void (*)(void* owner);
  Timer(EventLoop& loop, Callback callback, void* owner)
      : loop_(&loop), callback_(callback), owner_(owner) {}
  ~Timer() { Cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void ArmAt(Clock::time_point when);
  void ArmAfter(Clock::duration after) { ArmAt(Clock::now() + after); }
  void Cancel();
  bool Armed() const { return index_ != kNone; }
  Clock::time_point When() const { return when_; }

 private:
  friend class EventLoop;
  static constexpr size_t kNone = static_cast<size_t>(-1);
  EventLoop* loop_;
  Callback callback_;
  void* owner_;
  Clock::time_point when_{};
  size_t index_ = kNone;  // in the loop's heap
};

// A turn to be taken once the loop has handled the events in hand: how a busy connection gives
// the others on its thread their turn, without a system call. Destroying it withdraws it.
class Deferred {
 public:
  using Callback = void (*)(void* owner);
  Deferred(EventLoop& loop, Callback callback, void* owner)
      : loop_(&loop), callback_(callback), owner_(owner) {}
  ~Deferred() { Cancel(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  void Schedule();  // at most once until it has run
  void Cancel();
  bool Scheduled() const { return prev_ != nullptr; }

 private:
  friend class EventLoop;
  EventLoop* loop_;
  Callback callback_;
  void* owner_;
  Deferred* prev_ = nullptr;
  Deferred* next_ = nullptr;
};

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Why the loop could not be made (its epoll or eventfd descriptor); it must not run then.
  const Error& StartError() const { return startError_; }

  // Runs until Stop, on the calling thread; that thread alone may touch the loop's
  // registrations, timers and deferred turns while it runs.
  void Run();
  // Runs until Stop or until `limit` has passed (tests).
  void RunFor(Clock::duration limit);
  // From any thread.
  void Stop();
  // Runs work on the loop's thread, from any thread; false when it could not be queued (the
  // loop is gone or out of memory). Work still queued when the loop is destroyed is dropped.
  bool Post(std::function<void()> work);

 private:
  friend class Registration;
  friend class Timer;
  friend class Deferred;

  struct Slot {
    IoHandler* handler = nullptr;
    uint32_t generation = 0;
    uint32_t nextFree = 0;
  };
  static constexpr uint32_t kNoSlot = 0xffffffffu;
  static constexpr uint64_t kWakeTag = ~uint64_t{0};

  uint32_t takeSlot(IoHandler* handler);
  void freeSlot(uint32_t index);
  void dispatch(uint64_t tag, uint32_t events);
  int waitMilliseconds(Clock::time_point now) const;
  void runTimers(Clock::time_point now);
  void runDeferred();
  void runPosted();
  void heapPush(Timer* timer);
  void heapRemove(Timer* timer);
  void heapUp(size_t i);
  void heapDown(size_t i);
  void loop(Clock::time_point until);

  int epoll_ = -1;
  int wake_ = -1;  // eventfd: posts and Stop
  Error startError_;
  std::vector<Slot> slots_;
  uint32_t freeSlots_ = kNoSlot;
  std::vector<Timer*> heap_;
  Deferred deferredHead_{*this, nullptr, nullptr};  // the ring of scheduled turns
  std::mutex postMutex_;
  std::vector<std::function<void()>> posted_;
  std::atomic<bool> stop_{false};
};
