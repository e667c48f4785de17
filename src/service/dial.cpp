#include "service/dial.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "loop/socket_options.h"
#include "service/endpoint.h"

Error DialError(const std::string& endpoint, const std::string& cause) {
  return Error("dial tcp " + endpoint + ": " + cause);
}

TcpDial::TcpDial(EventLoop& loop) : loop_(loop), later_(loop, &TcpDial::onDeferred, this) {}

void TcpDial::Start(const std::string& endpoint, Done done) {
  endpoint_ = endpoint;
  done_ = std::move(done);
  std::string host, portText;
  uint16_t port = 0;
  Error err = SplitHostPort(endpoint, host, portText);
  if (!err) err = ParsePort(endpoint, portText, port);
  if (err) return finish(DialError(endpoint, err.Text()));
  // A literal address as it is, an empty host as this machine, anything else through the
  // shared lookup pool.
  SocketAddress literal;
  if (host.empty()) {
    candidates_ = {SocketAddress::LoopbackV4(port), SocketAddress::LoopbackV6(port)};
  } else if (SocketAddress::FromLiteral(host, port, literal)) {
    candidates_ = {literal};
  } else {
    bool started = lookup_.Start(loop_, LookupPool::Shared(), host, portText, false,
                                 [this](LookupAnswer answer) { resolved(std::move(answer)); });
    if (!started) finish(DialError(endpoint, ErrnoText(EAGAIN)));
    return;
  }
  tryNext();
}

void TcpDial::resolved(LookupAnswer answer) {
  if (!answer.error.empty())
    return finish(
        DialError(endpoint_, answer.notFound ? "lookup failed: " + answer.error : answer.error));
  if (answer.addresses.empty())
    return finish(DialError(endpoint_, "lookup failed: Host not found (authoritative)"));
  candidates_ = std::move(answer.addresses);
  tryNext();
}

// Each address in turn, the last failure counting. A socket that cannot be opened (out of
// descriptors) ends the dial with that error.
void TcpDial::tryNext() {
  int failure = 0;
  while (next_ < candidates_.size()) {
    const SocketAddress& address = candidates_[next_++];
    // The closing Reset takes the socket out of the epoll set (Remove does not).
    registration_.Remove();
    socket_.Reset(::socket(address.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_) return finish(DialError(endpoint_, ErrnoText(errno)));
    SetConnectionOptions(socket_.Get());
    int rc = ::connect(socket_.Get(), address.Get(), address.size);
    if (rc == 0 || errno == EINPROGRESS) {
      if (Error err = registration_.Add(loop_, socket_.Get(), this)) {
        socket_.Reset();
        return finish(DialError(endpoint_, err.Text()));
      }
      if (rc == 0) finish(Error());
      return;  // the connect's end comes as an event
    }
    failure = errno;
    socket_.Reset();
  }
  finish(DialError(endpoint_, ErrnoText(failure ? failure : ECONNREFUSED)));
}

void TcpDial::OnEvents(uint32_t events) {
  if (finished_ || !socket_) return;
  if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket_.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error == 0) return finish(Error());
  registration_.Remove();
  socket_.Reset();  // out of the epoll set with the close
  if (next_ < candidates_.size()) return tryNext();
  finish(DialError(endpoint_, ErrnoText(error)));
}

void TcpDial::finish(Error err) {
  if (finished_) return;
  finished_ = true;
  result_ = std::move(err);
  // From the loop, never from inside Start or a call of the caller's.
  later_.Schedule();
}

void TcpDial::onDeferred(void* self) {
  auto* dial = static_cast<TcpDial*>(self);
  Done done = std::move(dial->done_);
  if (!done) return;
  if (dial->result_) {
    dial->registration_.Remove();
    dial->socket_.Reset();  // out of the epoll set with the close
    return done(std::move(dial->result_), Fd(), Registration());
  }
  done(Error(), std::move(dial->socket_), std::move(dial->registration_));
}
