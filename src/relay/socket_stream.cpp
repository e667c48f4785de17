#include "relay/socket_stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "loop/socket_io.h"

SocketStream::SocketStream(EventLoop& loop, Fd fd) : fd_(std::move(fd)) {
  if (fd_ && registration_.Add(loop, fd_.Get(), this)) fd_.Reset();
}

SocketStream::SocketStream(Fd fd, Registration registration)
    : fd_(std::move(fd)), registration_(std::move(registration)) {
  registration_.SetHandler(this);
  if (!registration_) fd_.Reset();
}

void SocketStream::OnEvents(uint32_t events) {
  if (events & kReadableEvents) ready_.readable = true;
  if (events & EPOLLPRI) ready_.urgent = true;
  if (events & EPOLLRDHUP) ready_.peerEnded = true;
  if (events & EPOLLOUT) ready_.writable = true;
  if (events & kBrokenEvents) ready_.broken = true;
  if (owner_) owner_->OnStreamEvents(side_, events);
}

void SocketStream::Close() {
  registration_.Remove();
  fd_.Reset();  // the close is what takes the socket out of the epoll set (Remove does not)
}

void SocketStream::Abort() {
  if (fd_) {
    struct linger hard = {1, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  Close();
}

Io PlainStream::ReadSome(char* data, size_t size, size_t& n) {
  n = 0;
  if (!fd_) return Io::kFailed;
  bool drained = false;
  ssize_t got = ReceiveReportingEmpty(fd_.Get(), data, size, drained);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (errno != EINTR) ready_.readable = false;
      ready_.urgent = false;
      return Io::kBlocked;
    }
    return Io::kFailed;
  }
  if (got == 0) return Io::kEnd;
  if (drained) {
    ready_.readable = false;
    ready_.urgent = false;  // whatever urgent byte there was has been read, in line
  }
  n = static_cast<size_t>(got);
  return Io::kDone;
}

Io PlainStream::TryWrite(const char* data, size_t size, size_t& n) {
  n = 0;
  if (!fd_) return Io::kFailed;
  while (n < size) {
    ssize_t sent = ::send(fd_.Get(), data + n, size - n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ready_.writable = false;
        return Io::kBlocked;
      }
      return Io::kFailed;
    }
    n += static_cast<size_t>(sent);
    // A short write means the socket's buffer is full: the next would only say so.
    if (n < size) {
      ready_.writable = false;
      return Io::kBlocked;
    }
  }
  return Io::kDone;
}

Io PlainStream::TryShutdownWrite() {
  if (!fd_) return Io::kFailed;
  return ::shutdown(fd_.Get(), SHUT_WR) == 0 ? Io::kDone : Io::kFailed;
}
