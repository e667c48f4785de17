// A tunnel's accept loops, one per worker on that worker's own listening socket, and how they
// deal what they accept: a new connection goes to the worker with the fewest open connections
// when the one that accepted it has more by a margin, so that a few long streams come out even
// however the kernel's hash dealt them. Also the pause after accept failures that would only
// repeat, which a tunnel's loops share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "loop/socket.h"

class Workers;
struct TunnelPlan;

// Waits before the next accept after errors caused by a lack of descriptors or memory, which
// repeat until something is freed: 5 ms doubling up to 1 s, back to none after a success.
// Other errors (an aborted connection, say) are accepted again at once.
class AcceptBackoff {
 public:
  // The pause to take after this accept result, an errno value or 0 (zero for none).
  std::chrono::milliseconds After(int error);

 private:
  std::chrono::milliseconds next_{0};
};

// The backoff of a tunnel's accept loops (one per worker thread, each on its own listening
// socket), safe from any thread. A lack of descriptors or memory fails every loop alike: only
// the first failure after a pause is reported and sets the next pause, and the failures inside
// it wait out the same pause silently, so the warnings and the pauses are those of one loop.
class SharedAcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  struct Step {
    bool report = true;          // warn about this failure
    Clock::time_point resume{};  // accept again from then on (the past: at once)
  };
  Step Failed(int error, Clock::time_point now = Clock::now());
  void Succeeded() {
    // Every accept passes here: the lock only while backing off.
    if (backingOff_.load(std::memory_order_relaxed)) Reset();
  }

 private:
  void Reset();
  std::atomic<bool> backingOff_{false};
  std::mutex mutex_;
  AcceptBackoff backoff_;
  Clock::time_point pausedUntil_{};
};

// How many more open connections than the least loaded worker the accepting one may have and
// still serve a new one itself: none below 8, so that 8 streams on 2 workers come out 4 and 4;
// an eighth of its count above. A loop that accepts many connections a second (`busy`) is
// serving short ones, which the kernel's hash spreads well enough and which end before a
// hand-off would pay: it keeps a new one unless it has more than twice as many as the least
// loaded worker, and at least 3 more, so that a flood seldom changes threads.
int HandOffSlack(int open, bool busy);

// Accepts a second from which a tunnel's accept loop counts as busy.
inline constexpr int kBusyAcceptsPerSecond = 100;

// The worker that serves a connection accepted by worker `self`: itself, unless another has
// fewer open connections by more than the slack; then the one with the fewest (the first
// after `self` among equals, so that the workers do not all pick the same one).
size_t DealTo(size_t self, const Workers& workers, bool busy = false);

// Starts the accept loop of worker `self` on its thread (the caller's) with that worker's
// listening socket; the loop runs for the life of the process. A connection dealt to another
// worker is posted to it, counted there from that moment; one whose post fails is served here.
// The handshake deadline counts from the accept either way.
void StartAcceptLoop(Workers& workers, size_t self, Fd listener,
                     std::shared_ptr<const TunnelPlan> plan,
                     std::shared_ptr<SharedAcceptBackoff> backoff);
