// A plain TCP connection as a relay stream. Every stream the relay copies over offers:
//   AsyncWaitReadable(handler)            - calls handler(std::error_code) once a read may make
//                                           progress; an error once the stream is closed
//   std::error_code ReadSome(char*, size_t, size_t& n, bool& drained) - never blocks:
//                                           would_block when nothing is there yet (wait again),
//                                           eof at a clean end of stream, any other error for a
//                                           failed stream; drained when the read left nothing
//                                           behind it
//   bool ReadWaitArmable(), ArmReadWait(ReadWait&) - whether the relay may now wait for
//                                           reading on the reactor's edge (main/read_wait.h)
//                                           instead of AsyncWaitReadable, and that wait
//   std::error_code TryWrite(const char*, size_t, size_t& n) - never blocks: writes what it can
//                                           (n bytes); would_block when the rest must wait for
//                                           AsyncWaitWritable, any other error for a failure
//   std::error_code TryShutdownWrite()    - passes a half-close on (the peer reads an end of
//                                           stream while this side may go on reading);
//                                           would_block as TryWrite
//   AsyncWaitWritable(handler)            - calls handler(std::error_code) once the write or
//                                           shutdown that would block may make progress
//   void Close()                          - releases any pending wait of either direction
// A TLS stream offers the same over its SSL object, deciding itself what a wait waits for.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "main/net.h"
#include "main/read_wait.h"
#include "main/socket_options.h"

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

  // A plain socket's reads always leave it so that later bytes raise an edge. Only right after
  // a read of this stream, in the same handler, came back short or would block.
  static constexpr bool ReadWaitArmable() { return true; }
  void ArmReadWait(ReadWait& wait) { wait.Arm(socket_); }

  // drained is set when the read left the socket empty, its end of stream not yet reported
  // included, so that only new bytes (which raise an edge) can make it readable again.
  // Only a socket with the connection options (TCP_INQ) tells; without, drained stays false.
  std::error_code ReadSome(char* data, size_t size, size_t& n, bool& drained) {
    n = 0;
    ssize_t got = ReceiveNoting(socket_.native_handle(), data, size, drained);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
      if (errno == EBADF || !socket_.is_open()) return asio::error::bad_descriptor;
      return std::error_code(errno, asio::error::get_system_category());
    }
    if (got == 0) return asio::error::eof;
    n = static_cast<size_t>(got);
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
