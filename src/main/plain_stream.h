// A plain TCP connection as a relay stream. Every stream the relay copies over offers:
//   AsyncWaitReadable(handler)            - calls handler(std::error_code) once a read may make
//                                           progress; an error once the stream is closed
//   std::error_code ReadSome(char*, size_t, size_t& n) - never blocks: would_block when nothing
//                                           is there yet (wait again), eof at a clean end of
//                                           stream, any other error for a failed stream
//   std::error_code TryWrite(const char*, size_t, size_t& n) - never blocks: writes what it can
//                                           (n bytes); would_block when the rest must wait for
//                                           AsyncWaitWritable, any other error for a failure
//   std::error_code TryShutdownWrite()    - passes a half-close on (the peer reads an end of
//                                           stream while this side may go on reading);
//                                           would_block as TryWrite
//   AsyncWaitWritable(handler)            - calls handler(std::error_code) once the write or
//                                           shutdown that would block may make progress
//   void Close()                          - releases any pending wait of either direction
// A TLS stream offers the same over its SSL object, deciding itself what a wait waits for. A
// plain stream also offers ArmReadWait (main/read_wait.h), the relay's cheaper wait for reading,
// and a ReadSome that tells whether the socket is drained.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "main/net.h"
#include "main/read_wait.h"

class PlainStream {
 public:
  // Makes the socket non-blocking; a socket that cannot be made so is closed at once, since a
  // blocking read would stall every connection of the thread.
  explicit PlainStream(TcpSocket socket) : socket_(std::move(socket)) {
    std::error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    if (ec) Close();
  }

  template <class Handler>
  void AsyncWaitReadable(Handler&& handler) {
    socket_.async_wait(TcpSocket::wait_read, std::forward<Handler>(handler));
  }

  // Only right after a read of this stream, in the same handler, came back short or would block.
  void ArmReadWait(ReadWait& wait) { wait.Arm(socket_); }

  std::error_code ReadSome(char* data, size_t size, size_t& n) {
    bool drained = false;
    return ReadSome(data, size, n, drained);
  }

  // As ReadSome; drained is set when the read left the socket empty, its end of stream not yet
  // reported included, so that only new bytes (which raise an edge) can make it readable again.
  // Only a socket with the connection options (TCP_INQ) tells; without, drained stays false.
  std::error_code ReadSome(char* data, size_t size, size_t& n, bool& drained) {
    n = 0;
    drained = false;
    iovec io{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(socket_.native_handle(), &msg, 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
      if (errno == EBADF || !socket_.is_open()) return asio::error::bad_descriptor;
      return std::error_code(errno, asio::error::get_system_category());
    }
    if (got == 0) return asio::error::eof;
    n = static_cast<size_t>(got);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      drained = left == 0;
    }
    return {};
  }

  std::error_code TryWrite(const char* data, size_t size, size_t& n) {
    std::error_code ec;
    n = socket_.send(asio::buffer(data, size), 0, ec);
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    return ec;
  }

  std::error_code TryShutdownWrite() {
    std::error_code ec;
    socket_.shutdown(TcpSocket::shutdown_send, ec);
    return ec;
  }

  template <class Handler>
  void AsyncWaitWritable(Handler&& handler) {
    socket_.async_wait(TcpSocket::wait_write, std::forward<Handler>(handler));
  }

  void Close() {
    std::error_code ignored;
    socket_.close(ignored);
  }

  TcpSocket& Socket() { return socket_; }

 private:
  TcpSocket socket_;
};
