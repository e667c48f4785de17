#include "service/accept_loop.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "common/options.h"
#include "common/status.h"
#include "loop/event_loop.h"
#include "service/connection.h"
#include "service/tunnel_service.h"
#include "service/workers.h"

namespace {

bool OutOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Accepts per turn before the other work of the thread gets its turn.
constexpr int kAcceptsPerTurn = 64;

// A connection on its way to another worker. Whoever takes it first serves it: the worker it
// was posted to, or the one that accepted it when the post failed.
struct HandedConnection {
  Fd client;
  OpenShare share;
  Clock::time_point accepted;
  std::atomic<bool> taken{false};
};

void Serve(EventLoop& loop, Fd client, const std::shared_ptr<const TunnelPlan>& plan,
           OpenShare share, Clock::time_point accepted) {
  try {
    handleConn(loop, std::move(client), plan, std::move(share), accepted);
  } catch (const std::bad_alloc&) {
    // handleConn closed it and took it off the count: the loop goes on.
  }
}

// One worker's accept loop of a tunnel, on that worker's own listening socket. The loops of a
// tunnel share one backoff, so that out of descriptors or memory they warn and pause as a
// single loop would.
class AcceptLoop final : public IoHandler {
 public:
  AcceptLoop(Workers& workers, size_t self, Fd listener, std::shared_ptr<const TunnelPlan> plan,
             std::shared_ptr<SharedAcceptBackoff> backoff)
      : workers_(workers),
        self_(self),
        loop_(workers.At(self)),
        listener_(std::move(listener)),
        plan_(std::move(plan)),
        backoff_(std::move(backoff)),
        pause_(loop_, &AcceptLoop::resume, this),
        more_(loop_, &AcceptLoop::resume, this) {}

  // False when the loop refuses the socket; the other workers serve the tunnel all the same.
  bool Start() {
    if (registration_.Add(loop_, listener_.Get(), this)) return false;
    acceptSome();
    return true;
  }

  void OnEvents(uint32_t) override {
    if (!pause_.Armed()) acceptSome();
  }

 private:
  static void resume(void* self) { static_cast<AcceptLoop*>(self)->acceptSome(); }

  void acceptSome() {
    for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
      int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        backoff_->Succeeded();
        deal(Fd(fd));  // the connection options came with it from the listener
        continue;
      }
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;  // the next connection is an event
      if (error == EINTR) continue;
      if (!failed(error)) return;
    }
    more_.Schedule();  // more may wait: after the others' turn
  }

  // False when the loop pauses.
  bool failed(int error) {
    SharedAcceptBackoff::Step step = backoff_->Failed(error);
    if (step.report)
      CheckError(Error("accept tcp " + plan_->listenEndpoint + ": " + ErrnoText(error), error),
                 false, -1, options.mono, "Failed to build connect from client: %s.",
                 {plan_->name});
    // Out of descriptors or memory, an immediate retry fails the same way: wait a little.
    // The socket stays readable meanwhile, with no new edge: the timer takes up again.
    if (step.resume <= SharedAcceptBackoff::Clock::now()) return true;
    pause_.ArmAt(step.resume);
    return false;
  }

  void deal(Fd client) {
    Clock::time_point accepted = Clock::now();
    size_t to = DealTo(self_, workers_, busy(accepted));
    if (to != self_ && handOff(to, client, accepted)) return;
    Serve(loop_, std::move(client), plan_, OpenShare(workers_.Open(self_)), accepted);
  }

  // True when the connection is on its way to worker `to`; otherwise `client` is back.
  bool handOff(size_t to, Fd& client, Clock::time_point accepted) {
    std::shared_ptr<HandedConnection> handed;
    try {
      handed = std::make_shared<HandedConnection>();
    } catch (const std::bad_alloc&) {
      return false;
    }
    handed->client = std::move(client);
    // Counted there at once, so that the accepts of the next moments see it.
    handed->share = OpenShare(workers_.Open(to));
    handed->accepted = accepted;
    EventLoop& target = workers_.At(to);
    bool posted = false;
    try {
      posted = target.Post([&target, handed, plan = plan_] {
        if (handed->taken.exchange(true)) return;
        Serve(target, std::move(handed->client), plan, std::move(handed->share), handed->accepted);
      });
    } catch (const std::bad_alloc&) {
    }
    // A post that failed may still have queued the work: the first to take it serves it.
    if (posted || handed->taken.exchange(true)) return true;
    handed->share.Release();
    client = std::move(handed->client);
    return false;
  }

  // Counts this accept; true when the loop accepted kBusyAcceptsPerSecond or more in the
  // last second or the one before.
  bool busy(Clock::time_point now) {
    if (now - secondFrom_ >= std::chrono::seconds(1)) {
      lastSecond_ = now - secondFrom_ < std::chrono::seconds(2) ? thisSecond_ : 0;
      thisSecond_ = 0;
      secondFrom_ = now;
    }
    ++thisSecond_;
    return std::max(thisSecond_, lastSecond_) >= kBusyAcceptsPerSecond;
  }

  Workers& workers_;
  size_t self_;
  EventLoop& loop_;
  Fd listener_;
  Registration registration_;
  std::shared_ptr<const TunnelPlan> plan_;
  std::shared_ptr<SharedAcceptBackoff> backoff_;
  Timer pause_;
  Deferred more_;
  Clock::time_point secondFrom_{};  // the second whose accepts thisSecond_ counts
  int thisSecond_ = 0;
  int lastSecond_ = 0;
};

}  // namespace

std::chrono::milliseconds AcceptBackoff::After(int error) {
  using std::chrono::milliseconds;
  if (error == 0) {
    next_ = milliseconds(0);
    return next_;
  }
  if (!OutOfResources(error)) return milliseconds(0);
  next_ = next_.count() == 0 ? milliseconds(5) : std::min(next_ * 2, milliseconds(1000));
  return next_;
}

SharedAcceptBackoff::Step SharedAcceptBackoff::Failed(int error, Clock::time_point now) {
  // Other errors belong to one connection each, and one loop alone sees each of them.
  if (!OutOfResources(error)) return Step{};
  std::lock_guard lock(mutex_);
  if (now < pausedUntil_) return Step{false, pausedUntil_};
  pausedUntil_ = now + backoff_.After(error);
  backingOff_.store(true, std::memory_order_relaxed);
  return Step{true, pausedUntil_};
}

void SharedAcceptBackoff::Reset() {
  std::lock_guard lock(mutex_);
  backoff_.After(0);
  pausedUntil_ = Clock::time_point();
  backingOff_.store(false, std::memory_order_relaxed);
}

int HandOffSlack(int open, bool busy) {
  return busy ? std::max(open / 2, 2) : open / 8;
}

size_t DealTo(size_t self, const Workers& workers, bool busy) {
  size_t count = workers.Count();
  int mine = workers.OpenNow(self);
  size_t least = self;
  int fewest = mine;
  for (size_t step = 1; step < count; ++step) {
    size_t other = (self + step) % count;
    int open = workers.OpenNow(other);
    if (open < fewest) {
      fewest = open;
      least = other;
    }
  }
  return mine > fewest + HandOffSlack(mine, busy) ? least : self;
}

void StartAcceptLoop(Workers& workers, size_t self, Fd listener,
                     std::shared_ptr<const TunnelPlan> plan,
                     std::shared_ptr<SharedAcceptBackoff> backoff) {
  // Never ends (the process ends with _exit).
  auto* accept =
      new AcceptLoop(workers, self, std::move(listener), std::move(plan), std::move(backoff));
  if (!accept->Start()) delete accept;
}
