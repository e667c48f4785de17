// A wait for a plain socket to become readable that costs no system call to start.
//
// Asio registers every socket with its epoll set edge-triggered, yet its own async_wait re-arms
// the descriptor with epoll_ctl each time, and its async_receive first tries a read that, right
// after a short read, only says "would block". Either costs a system call per message on a
// relay. This wait is queued on the reactor as it stands: valid only right after a read of the
// socket in the same handler gave less than it asked for or would block, so that any byte that
// arrives later raises an edge the reactor delivers to it.
#pragma once

#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/version.hpp>
#include <system_error>

#include "main/net.h"

static_assert(ASIO_VERSION / 100 == 1022, "ReadWait uses the reactor of Asio 1.22; check it anew");

class ReadWait : public asio::detail::reactor_op {
 public:
  using Callback = void (*)(void* owner, const std::error_code& ec);
  ReadWait(Callback callback, void* owner)
      : reactor_op(std::error_code(), &perform, &complete), callback_(callback), owner_(owner) {}
  ReadWait(const ReadWait&) = delete;
  ReadWait& operator=(const ReadWait&) = delete;

  // Calls callback(owner, ec) from the socket's context once the socket has been readable
  // (or has failed, or been closed: an error then). One wait at a time.
  void Arm(TcpSocket& socket);

 private:
  // Reaches the socket's reactor state, which Asio keeps protected.
  struct Access : TcpSocket {
    static auto& Impl(TcpSocket& s) { return (s.*(&Access::impl_)).get_implementation(); }
  };

  // Called once by the reactor as the wait is queued (answered "not yet", since the caller has
  // just read), then on each event of the descriptor until it answers "done".
  static status perform(reactor_op* base) {
    return static_cast<ReadWait*>(base)->queuing_ ? not_done : done;
  }
  static void complete(void* owner, asio::detail::operation* base, const std::error_code&,
                       std::size_t) {
    if (!owner) return;  // the context is being destroyed: the relay goes with it
    auto* self = static_cast<ReadWait*>(base);
    self->callback_(self->owner_, self->ec_);
  }

  Callback callback_;
  void* owner_;
  asio::detail::reactor* reactor_ = nullptr;
  bool queuing_ = false;
};

inline void ReadWait::Arm(TcpSocket& socket) {
  if (!reactor_)
    reactor_ = &asio::use_service<asio::detail::reactor>(socket.get_executor().context());
  auto& impl = Access::Impl(socket);
  ec_ = std::error_code();
  queuing_ = true;
  reactor_->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, this, true,
                     true);
  queuing_ = false;
}
