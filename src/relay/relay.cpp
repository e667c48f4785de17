#include "relay/relay.h"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

#include "relay/lane.h"
#include "relay/socket_stream.h"
#include "relay/tls_stream.h"

namespace {

template <class ClientStream, class BackendStream>
class Relay final : public StreamOwner {
 public:
  Relay(EventLoop& loop, std::unique_ptr<ClientStream> client,
        std::unique_ptr<BackendStream> backend, std::function<void()> done, RelayLimits limits,
        std::optional<Clock::time_point> handshakeDeadline)
      : client_(std::move(client)),
        backend_(std::move(backend)),
        up_(*client_, *backend_),
        down_(*backend_, *client_),
        timer_(loop, &Relay::onTimer, this),
        yield_(loop, &Relay::onYield, this),
        done_(std::move(done)),
        limits_(limits) {
    if constexpr (kServerHandshake) {
      if (!client_->HandshakeDone()) {
        phase_ = Phase::kHandshake;
        if (handshakeDeadline) {
          timerRole_ = TimerRole::kHandshake;
          timer_.ArmAt(*handshakeDeadline);
        }
      }
    }
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void Start() {
    client_->SetOwner(this, kClient);
    backend_->SetOwner(this, kBackend);
    // A stream that could not be set up fails at its first call: the relay ends then.
    turn();
  }

  void OnStreamEvents(int side, uint32_t events) override {
    if (phase_ == Phase::kClosed) return;
    if (events & EPOLLERR || events & EPOLLHUP) brokenEvent(static_cast<Side>(side), events);
    turn();
  }

 private:
  // On a TLS listener the relay's first phase may be the server handshake.
  static constexpr bool kServerHandshake = std::is_same_v<ClientStream, TlsStream>;

  enum class Phase { kHandshake, kRelaying, kDraining, kClosed };
  enum class TimerRole { kNone, kHandshake, kLinger, kDrain };
  enum Side { kClient = 0, kBackend = 1 };

  void turn() {
    if (running_) return;
    running_ = true;
    run();
    running_ = false;
    finishIfDone();
  }
  void run();
  bool handshake();
  bool stepLanes();
  void brokenEvent(Side side, uint32_t events);
  void laneStopped(bool up, LaneStop stop);
  void fail(Side failed);
  void readOnFrom(Side failed);
  void drain();
  bool progressed();
  void closeBoth(bool failed);
  void armLinger();
  void timerFired();
  bool lanesActive() const { return upActive_ || downActive_; }
  // What the peers have done so far that a limit counts: bytes read from either and bytes
  // either has taken in, so that a slow reader draining a full buffer is not taken for idle.
  // Once a stream has failed, only what the survivor's peer takes.
  uint64_t progress() const {
    bool draining = phase_ == Phase::kDraining;
    uint64_t taken = 0;
    if (!draining || survivor_ == kClient) taken += client_->Acknowledged();
    if (!draining || survivor_ == kBackend) taken += backend_->Acknowledged();
    return up_.Moved() + down_.Moved() + taken;
  }
  int unacknowledged(Side side) const {
    return side == kClient ? client_->Unacknowledged() : backend_->Unacknowledged();
  }
  void abort(Side side) { side == kClient ? client_->Abort() : backend_->Abort(); }
  static void onTimer(void* self) {
    auto* relay = static_cast<Relay*>(self);
    relay->running_ = true;
    relay->timerFired();
    relay->running_ = false;
    relay->finishIfDone();
  }
  static void onYield(void* self) {
    auto* relay = static_cast<Relay*>(self);
    if (relay->upStop_ == LaneStop::kYield) relay->upStop_ = LaneStop::kReady;
    if (relay->downStop_ == LaneStop::kYield) relay->downStop_ = LaneStop::kReady;
    relay->turn();
  }
  // Nothing else refers to the relay once it is closed: its streams are closed (and out of the
  // loop), its timer and turn withdrawn by their destructors.
  void finishIfDone() {
    if (phase_ != Phase::kClosed || running_) return;
    std::function<void()> done = std::move(done_);
    delete this;
    if (done) done();
  }

  std::unique_ptr<ClientStream> client_;
  std::unique_ptr<BackendStream> backend_;
  Lane<ClientStream, BackendStream> up_;    // client to backend
  Lane<BackendStream, ClientStream> down_;  // backend to client
  Timer timer_;
  Deferred yield_;
  std::function<void()> done_;
  RelayLimits limits_;
  Clock::time_point drainUntil_{};
  Clock::duration drainPoll_{};
  uint64_t progressAtCheck_ = 0;
  Phase phase_ = Phase::kRelaying;
  TimerRole timerRole_ = TimerRole::kNone;
  LaneStop upStop_ = LaneStop::kReady;
  LaneStop downStop_ = LaneStop::kReady;
  bool upActive_ = true;
  bool downActive_ = true;
  bool running_ = false;
  Side survivor_ = kClient;  // the stream that a failure is passed on to
};

template <class ClientStream, class BackendStream>
void Relay<ClientStream, BackendStream>::run() {
  if (phase_ == Phase::kHandshake && !handshake()) return;
  if (phase_ != Phase::kRelaying && phase_ != Phase::kDraining) return;
  // A lane's call may make the other stream ready (a TLS write that takes in records of the
  // reading direction), so the lanes go round until neither can go on.
  while (stepLanes()) {
  }
  if (phase_ == Phase::kClosed) return;
  if ((upActive_ && upStop_ == LaneStop::kYield) || (downActive_ && downStop_ == LaneStop::kYield))
    yield_.Schedule();
}

// One step of the server handshake; true once it is done and the lanes may start.
template <class ClientStream, class BackendStream>
bool Relay<ClientStream, BackendStream>::handshake() {
  if constexpr (kServerHandshake) {
    Io result = client_->ReadReady() ? client_->TryHandshake() : Io::kBlocked;
    if (result == Io::kBlocked) return false;
    if (result != Io::kDone) {
      fail(kClient);
      return false;
    }
    phase_ = Phase::kRelaying;
    timerRole_ = TimerRole::kNone;
    timer_.Cancel();
  }
  return true;
}

// Steps each lane that can go on; true when one did and may have changed what the other can do.
// Which goes first does not change how the relay ends: a failure that one lane finds in the
// stream it writes to leaves the other lane to read what that stream still holds (fail()).
template <class ClientStream, class BackendStream>
bool Relay<ClientStream, BackendStream>::stepLanes() {
  bool stepped = false;
  if (upActive_ && up_.CanGoOn(upStop_)) {
    stepped = true;
    laneStopped(true, upStop_ = up_.Step());
  }
  if (phase_ == Phase::kClosed) return false;
  if (downActive_ && down_.CanGoOn(downStop_)) {
    stepped = true;
    laneStopped(false, downStop_ = down_.Step());
  }
  return stepped && phase_ != Phase::kClosed;
}

// An error or hang-up on a stream. While the lane out of it reads, it learns the failure
// itself, after the bytes that came before it; a lane that cannot read (it waits to write, or
// it has ended) never would, so the failure is acted on here.
template <class ClientStream, class BackendStream>
void Relay<ClientStream, BackendStream>::brokenEvent(Side side, uint32_t events) {
  if (phase_ != Phase::kRelaying) return;  // the handshake step, or the drain, sees it
  bool outActive = side == kClient ? upActive_ : downActive_;
  LaneStop outStop = side == kClient ? upStop_ : downStop_;
  // Past the peer's own end, a hang-up can only be the connection's loss: no shutdown of ours
  // has been passed to it while the lane into it goes on.
  if (!outActive) return fail(side);
  if (events & EPOLLERR && outStop == LaneStop::kWaitWrite) fail(side);
}

template <class ClientStream, class BackendStream>
void Relay<ClientStream, BackendStream>::laneStopped(bool up, LaneStop stop) {
  if (stop != LaneStop::kEnded && stop != LaneStop::kSourceFailed && stop != LaneStop::kDestFailed)
    return;  // it waits or yields: the relay goes on
  (up ? upActive_ : downActive_) = false;
  Side source = up ? kClient : kBackend;
  Side dest = up ? kBackend : kClient;
  if (stop == LaneStop::kDestFailed) return fail(dest);
  if (phase_ == Phase::kDraining) return drain();
  if (stop == LaneStop::kSourceFailed) return fail(source);
  if (!lanesActive()) return closeBoth(false);
  armLinger();
}

// A stream failed: the lane into it is dropped, and the lane out of it writes what it has in
// hand, and what the failed stream still holds, to the other stream, which then learns of the
// failure: at once when there was nothing, else once its peer has taken it, or at the drain
// limit. The failed stream is closed once the lane out of it has stopped.
template <class ClientStream, class BackendStream>
void Relay<ClientStream, BackendStream>::fail(Side failed) {
  // Both sides have failed: nothing is left to pass on.
  if (phase_ == Phase::kDraining && failed == survivor_) return closeBoth(true);
  if (phase_ == Phase::kDraining || phase_ == Phase::kClosed) return;
  bool lanesStarted = phase_ == Phase::kRelaying;
  phase_ = Phase::kDraining;
  survivor_ = failed == kClient ? kBackend : kClient;
  readOnFrom(failed);
  if (!lanesStarted) upActive_ = downActive_ = false;  // a failed handshake: nothing in hand
  progressAtCheck_ = progress();
  drainUntil_ = Clock::now() + limits_.drain;
  drainPoll_ = std::chrono::milliseconds(1);
  timerRole_ = TimerRole::kDrain;
  timer_.ArmAt(drainUntil_);
  // The lane out of the failed stream goes on in the run loop; then drain().
  drain();
}

// The peer of a stream whose write failed may have sent an answer before it reset (an error
// reply to an upload it would not take): the lane out of that stream reads on to the end,
// which is a failure however it reads.
template <class ClientStream, class BackendStream>
void Relay<ClientStream, BackendStream>::readOnFrom(Side failed) {
  bool& intoActive = failed == kClient ? downActive_ : upActive_;
  LaneStop& outStop = failed == kClient ? upStop_ : downStop_;
  if (failed == kClient) {
    down_.Release();
    up_.SourceFailed();
  } else {
    up_.Release();
    down_.SourceFailed();
  }
  intoActive = false;
  // The failure may have left no event behind for the read that finds it: one more step.
  if (outStop == LaneStop::kWaitRead || outStop == LaneStop::kYield) outStop = LaneStop::kReady;
}

// While the lane out of the failed stream goes on, or its peer has not taken all that was
// written to it, the survivor waits; a reset would drop what is still queued. Cut once its peer
// has taken nothing for the drain limit, checked at least once per limit (so within two), and
// polled at growing intervals once only the peer's taking is left; rare.
template <class ClientStream, class BackendStream>
void Relay<ClientStream, BackendStream>::drain() {
  if (phase_ != Phase::kDraining) return;
  if (!lanesActive()) abort(survivor_ == kClient ? kBackend : kClient);
  if (!lanesActive() && unacknowledged(survivor_) == 0) return closeBoth(true);
  Clock::time_point now = Clock::now();
  if (progressed()) drainUntil_ = now + limits_.drain;
  if (now >= drainUntil_) return closeBoth(true);  // an expiry is a cut
  if (lanesActive()) {
    timer_.ArmAt(drainUntil_);  // the lane goes on by events
  } else {
    timer_.ArmAt(std::min(now + drainPoll_, drainUntil_));
    drainPoll_ = std::min<Clock::duration>(drainPoll_ * 2, std::chrono::milliseconds(100));
  }
}

// Whether the peers have done anything a limit counts since the last check.
template <class ClientStream, class BackendStream>
bool Relay<ClientStream, BackendStream>::progressed() {
  uint64_t now = progress();
  bool changed = now != progressAtCheck_;
  progressAtCheck_ = now;
  return changed;
}

// The end: a clean one closes both streams, a failed one resets (or cuts off) both.
template <class ClientStream, class BackendStream>
void Relay<ClientStream, BackendStream>::closeBoth(bool failed) {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  up_.Release();
  down_.Release();
  timer_.Cancel();
  yield_.Cancel();
  if (failed) {
    backend_->Abort();
    client_->Abort();
  } else {
    backend_->Close();
    client_->Close();
  }
}

// Once one side has half-closed, the relay is cut after `linger` in which neither peer sent or
// took a byte, checked once per `linger` (so within two).
template <class ClientStream, class BackendStream>
void Relay<ClientStream, BackendStream>::armLinger() {
  progressAtCheck_ = progress();
  timerRole_ = TimerRole::kLinger;
  timer_.ArmAfter(limits_.linger);
}

template <class ClientStream, class BackendStream>
void Relay<ClientStream, BackendStream>::timerFired() {
  if (phase_ == Phase::kClosed) return;
  switch (timerRole_) {
    case TimerRole::kNone:
      return;
    case TimerRole::kHandshake:
      // A handshake that has not finished in time ends as a failed one would, silently.
      if (phase_ == Phase::kHandshake) fail(kClient);
      return;
    case TimerRole::kLinger:
      if (phase_ != Phase::kRelaying) return;
      if (progressed()) return armLinger();
      // An expiry is a cut: bytes may be in hand, and neither peer may take it for an end.
      return closeBoth(true);
    case TimerRole::kDrain:
      return drain();
  }
}

}  // namespace

template <class Client, class Backend>
void pipeAndClose(EventLoop& loop, std::unique_ptr<Client> client, std::unique_ptr<Backend> backend,
                  std::function<void()> done, RelayLimits limits,
                  std::optional<Clock::time_point> handshakeDeadline) {
  auto* relay = new Relay<Client, Backend>(loop, std::move(client), std::move(backend),
                                           std::move(done), limits, handshakeDeadline);
  relay->Start();
}

template void pipeAndClose(EventLoop&, std::unique_ptr<PlainStream>, std::unique_ptr<PlainStream>,
                           std::function<void()>, RelayLimits, std::optional<Clock::time_point>);
template void pipeAndClose(EventLoop&, std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>,
                           std::function<void()>, RelayLimits, std::optional<Clock::time_point>);
template void pipeAndClose(EventLoop&, std::unique_ptr<TlsStream>, std::unique_ptr<PlainStream>,
                           std::function<void()>, RelayLimits, std::optional<Clock::time_point>);
template void pipeAndClose(EventLoop&, std::unique_ptr<TlsStream>, std::unique_ptr<TlsStream>,
                           std::function<void()>, RelayLimits, std::optional<Clock::time_point>);
