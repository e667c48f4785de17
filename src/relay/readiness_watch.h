// The reactor's events of one relayed socket, delivered to the relay for the socket's whole
// life, at no system call per event or per wait.
//
// Asio's own async_wait re-arms the descriptor (epoll_ctl) on every wait, a system call per
// message and direction on a relay of small messages. Asio's reactor registers every socket
// edge-triggered once, and on each event runs the operations queued on the descriptor: those of
// the read queue for readable, end or error, those of the exception queue for error or hang-up
// only. A watch keeps one operation queued in each from the start of the relay until the
// socket is closed; each answers "not done" to every event, so it stays queued and sees the
// next one, and tells the relay what the event was. So no event can pass unseen while the
// socket lives: the relay keeps them as sticky state (main/plain_stream.h), and an error stays
// known even after a read that the socket's byte count reports as having left it empty.
//
// Events before the watch began are not seen by it: Start looks at the socket once (poll(2))
// for an error or hang-up already there.
#pragma once

#include <poll.h>

#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/version.hpp>
#include <cstddef>
#include <system_error>

#include "service/net.h"

static_assert(ASIO_VERSION / 100 == 1022,
              "ReadinessWatch relies on the epoll reactor of Asio 1.22; check it anew");

class ReadinessWatch {
 public:
  // event(owner, failed): the socket became readable (failed: it has an error or hung up).
  // ended(owner): one of the two operations has ended, as the socket was closed; after the
  // second, nothing refers to the watch any more. Both are called on the socket's thread;
  // event from inside the reactor, so it may only note the event and post work.
  using Event = void (*)(void* owner, bool failed);
  using Ended = void (*)(void* owner);
  ReadinessWatch(Event event, Ended ended, void* owner)
      : read_(this, false), errors_(this, true), event_(event), ended_(ended), owner_(owner) {}
  ReadinessWatch(const ReadinessWatch&) = delete;
  ReadinessWatch& operator=(const ReadinessWatch&) = delete;

  // Queues both operations on the socket; true when an error or hang-up is there already. The
  // socket must not move or be waited on for reading by anybody else until it is closed.
  bool Start(TcpSocket& socket);

 private:
  struct Op : asio::detail::reactor_op {
    Op(ReadinessWatch* watch, bool errors)
        : reactor_op(std::error_code(), &perform, &complete), watch(watch), errors(errors) {}
    static status perform(reactor_op* base) {
      auto* op = static_cast<Op*>(base);
      ReadinessWatch* w = op->watch;
      // Called once as the operation is queued, when Asio's flag says an event may have come:
      // that is no event of the watch's own (Start has looked itself).
      if (!w->queuing_) w->event_(w->owner_, op->errors);
      return not_done;
    }
    static void complete(void* owner, asio::detail::operation* base, const std::error_code&,
                         std::size_t) {
      if (!owner) return;  // the context is being destroyed: the relay goes with it
      ReadinessWatch* w = static_cast<Op*>(base)->watch;
      w->ended_(w->owner_);
    }
    ReadinessWatch* watch;
    bool errors;
  };

  // Reaches the socket's reactor state, which Asio keeps protected.
  struct Access : TcpSocket {
    static auto& Impl(TcpSocket& s) { return (s.*(&Access::impl_)).get_implementation(); }
  };

  Op read_;
  Op errors_;
  Event event_;
  Ended ended_;
  void* owner_;
  bool queuing_ = false;
};

inline bool ReadinessWatch::Start(TcpSocket& socket) {
  auto& reactor = asio::use_service<asio::detail::reactor>(socket.get_executor().context());
  auto& impl = Access::Impl(socket);
  queuing_ = true;
  reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, &read_, true,
                   true);
  reactor.start_op(asio::detail::reactor::except_op, impl.socket_, impl.reactor_data_, &errors_,
                   true, true);
  queuing_ = false;
  // After the operations are queued: whatever comes later is an event they see.
  pollfd look{socket.native_handle(), POLLIN, 0};
  return ::poll(&look, 1, 0) == 1 && (look.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}
