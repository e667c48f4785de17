#include "loop/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace {

// Events taken per epoll_wait: enough that a busy worker handles many sockets per call.
constexpr int kEventsPerWait = 256;

constexpr uint32_t kEveryEvent = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;

uint64_t Tag(uint32_t index, uint32_t generation) {
  return uint64_t{generation} << 32 | index;
}

}  // namespace

// ---- Registration ----

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Remove();
    loop_ = std::exchange(other.loop_, nullptr);
    slot_ = other.slot_;
  }
  return *this;
}

Error Registration::Add(EventLoop& loop, int fd, IoHandler* handler) {
  Remove();
  uint32_t index = loop.takeSlot(handler);
  if (index == EventLoop::kNoSlot) return Error("register socket: out of memory", ENOMEM);
  epoll_event event{};
  event.events = kEveryEvent;
  event.data.u64 = Tag(index, loop.slots_[index].generation);
  if (::epoll_ctl(loop.epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    int saved = errno;
    loop.freeSlot(index);
    return Error(std::string("register socket: ") + std::strerror(saved), saved);
  }
  loop_ = &loop;
  slot_ = index;
  return Error();
}

void Registration::SetHandler(IoHandler* handler) {
  if (loop_) loop_->slots_[slot_].handler = handler;
}

// The descriptor leaves the epoll set when it is closed (none is shared with another
// process); freeing the slot is what keeps events already taken from reaching anybody.
void Registration::Remove() {
  if (!loop_) return;
  loop_->freeSlot(slot_);
  loop_ = nullptr;
}

// ---- Timer ----

void Timer::ArmAt(Clock::time_point when) {
  if (Armed()) loop_->heapRemove(this);
  when_ = when;
  loop_->heapPush(this);
}

void Timer::Cancel() {
  if (Armed()) loop_->heapRemove(this);
}

// ---- Deferred ----

void Deferred::Schedule() {
  if (Scheduled()) return;
  Deferred& head = loop_->deferredHead_;
  prev_ = head.prev_;
  next_ = &head;
  head.prev_->next_ = this;
  head.prev_ = this;
}

void Deferred::Cancel() {
  if (!Scheduled() || this == &loop_->deferredHead_) return;
  prev_->next_ = next_;
  next_->prev_ = prev_;
  prev_ = next_ = nullptr;
}

// ---- EventLoop ----

EventLoop::EventLoop() {
  deferredHead_.prev_ = deferredHead_.next_ = &deferredHead_;
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    startError_ = Error(std::string("start event loop: ") + std::strerror(errno), errno);
    return;
  }
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeTag;
  if (wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0)
    startError_ = Error(std::string("start event loop: ") + std::strerror(errno), errno);
}

EventLoop::~EventLoop() {
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
}

uint32_t EventLoop::takeSlot(IoHandler* handler) {
  if (freeSlots_ == kNoSlot) {
    if (slots_.size() >= kNoSlot) return kNoSlot;
    try {
      slots_.emplace_back();
    } catch (const std::bad_alloc&) {
      return kNoSlot;
    }
    freeSlots_ = static_cast<uint32_t>(slots_.size() - 1);
    slots_.back().nextFree = kNoSlot;
  }
  uint32_t index = freeSlots_;
  Slot& slot = slots_[index];
  freeSlots_ = slot.nextFree;
  slot.handler = handler;
  return index;
}

void EventLoop::freeSlot(uint32_t index) {
  Slot& slot = slots_[index];
  slot.handler = nullptr;
  ++slot.generation;  // what is still in the batch for it is stale now
  slot.nextFree = freeSlots_;
  freeSlots_ = index;
}

void EventLoop::dispatch(uint64_t tag, uint32_t events) {
  uint32_t index = static_cast<uint32_t>(tag);
  if (index >= slots_.size()) return;
  Slot& slot = slots_[index];
  if (slot.generation != static_cast<uint32_t>(tag >> 32) || !slot.handler) return;
  slot.handler->OnEvents(events);
}

int EventLoop::waitMilliseconds(Clock::time_point now) const {
  if (deferredHead_.next_ != &deferredHead_) return 0;
  if (heap_.empty()) return -1;
  Clock::time_point next = heap_.front()->when_;
  if (next <= now) return 0;
  // Rounded up: a timer never runs before its time.
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
              std::chrono::milliseconds(1);
  return wait.count() > 3600000 ? 3600000 : static_cast<int>(wait.count());
}

void EventLoop::runTimers(Clock::time_point now) {
  while (!heap_.empty() && heap_.front()->when_ <= now) {
    Timer* timer = heap_.front();
    heapRemove(timer);
    timer->callback_(timer->owner_);
  }
}

// The turns scheduled before this point run; a turn scheduled meanwhile (one that yields
// again, say) runs after the next wait, which then does not sleep, so that events get their
// turn in between.
void EventLoop::runDeferred() {
  if (deferredHead_.next_ == &deferredHead_) return;
  Deferred batch(*this, nullptr, nullptr);
  batch.next_ = deferredHead_.next_;
  batch.prev_ = deferredHead_.prev_;
  batch.next_->prev_ = &batch;
  batch.prev_->next_ = &batch;
  deferredHead_.next_ = deferredHead_.prev_ = &deferredHead_;
  while (batch.next_ != &batch) {
    Deferred* turn = batch.next_;
    turn->Cancel();
    turn->callback_(turn->owner_);
  }
}

void EventLoop::runPosted() {
  uint64_t count = 0;
  while (::read(wake_, &count, sizeof count) > 0) {
  }
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(postMutex_);
    work.swap(posted_);
  }
  for (auto& item : work) item();
}

bool EventLoop::Post(std::function<void()> work) {
  try {
    std::lock_guard lock(postMutex_);
    posted_.push_back(std::move(work));
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint64_t one = 1;
  return ::write(wake_, &one, sizeof one) == sizeof one || errno == EAGAIN;
}

void EventLoop::Stop() {
  stop_.store(true);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
}

void EventLoop::Run() {
  loop(Clock::time_point::max());
}

void EventLoop::RunFor(Clock::duration limit) {
  loop(Clock::now() + limit);
}

void EventLoop::loop(Clock::time_point until) {
  if (epoll_ < 0 || wake_ < 0) return;
  // A stop that ends a RunFor leaves the loop usable again.
  epoll_event events[kEventsPerWait];
  while (!stop_.load(std::memory_order_relaxed)) {
    Clock::time_point now = Clock::now();
    if (now >= until) break;
    int wait = waitMilliseconds(now);
    if (until != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
      if (wait < 0 || wait > left) wait = static_cast<int>(left);
    }
    int n = ::epoll_wait(epoll_, events, kEventsPerWait, wait);
    if (n < 0 && errno != EINTR) break;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeTag)
        woken = true;
      else
        dispatch(events[i].data.u64, events[i].events);
    }
    if (woken) runPosted();
    if (!heap_.empty()) runTimers(Clock::now());
    runDeferred();
  }
  stop_.store(false);
}

// ---- the timers' heap (a binary min-heap on `when`, each timer knowing its index) ----

void EventLoop::heapPush(Timer* timer) {
  timer->index_ = heap_.size();
  heap_.push_back(timer);
  heapUp(timer->index_);
}

void EventLoop::heapRemove(Timer* timer) {
  size_t i = timer->index_;
  timer->index_ = Timer::kNone;
  Timer* last = heap_.back();
  heap_.pop_back();
  if (last == timer) return;
  heap_[i] = last;
  last->index_ = i;
  heapUp(i);
  heapDown(last->index_);
}

void EventLoop::heapUp(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (heap_[parent]->when_ <= heap_[i]->when_) return;
    std::swap(heap_[parent], heap_[i]);
    heap_[parent]->index_ = parent;
    heap_[i]->index_ = i;
    i = parent;
  }
}

void EventLoop::heapDown(size_t i) {
  for (;;) {
    size_t smallest = i;
    for (size_t child : {2 * i + 1, 2 * i + 2})
      if (child < heap_.size() && heap_[child]->when_ < heap_[smallest]->when_) smallest = child;
    if (smallest == i) return;
    std::swap(heap_[smallest], heap_[i]);
    heap_[smallest]->index_ = smallest;
    heap_[i]->index_ = i;
    i = smallest;
  }
}
