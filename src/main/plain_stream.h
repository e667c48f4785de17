// A plain TCP connection as a relay stream. Every stream the relay copies over offers:
//   AsyncWaitReadable(handler)            - calls handler(std::error_code) once a read may make
//                                           progress; an error once the stream is closed
//   std::error_code ReadSome(char*, size_t, size_t& n) - never blocks: would_block when nothing
//                                           is there yet (wait again), eof at a clean end of
//                                           stream, any other error for a failed stream
//   Task<bool> WriteAll(const char*, size_t) - false when the write fails
//   Task<bool> ShutdownWrite()            - passes a half-close on: the peer reads an end of
//                                           stream while this side may go on reading
//   void Close()                          - releases any pending wait of either direction
// A TLS stream offers the same over its SSL object, deciding itself what a wait waits for.
#pragma once

#include <sys/socket.h>

#include <system_error>
#include <utility>

#include "main/net.h"

class PlainStream {
 public:
  // Makes the socket non-blocking; a socket that cannot be made so is closed at once, since a
  // blocking read would stall every connection of the thread.
  explicit PlainStream(TcpSocket socket) : socket_(std::move(socket)) {
    std::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) Close();
  }

  template <class Handler>
  void AsyncWaitReadable(Handler&& handler) {
    socket_.async_wait(TcpSocket::wait_read, std::forward<Handler>(handler));
  }

  std::error_code ReadSome(char* data, size_t size, size_t& n) {
    std::error_code ec;
    n = socket_.read_some(asio::buffer(data, size), ec);
    return ec;
  }

  Task<bool> WriteAll(const char* data, size_t size) {
    while (size > 0) {
      std::error_code ec;
      size_t n = socket_.write_some(asio::buffer(data, size), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wec] = co_await socket_.async_wait(TcpSocket::wait_write, useTuple);
        if (wec) co_return false;
        continue;
      }
      if (ec) co_return false;
      data += n;
      size -= n;
    }
    co_return true;
  }

  Task<bool> ShutdownWrite() {
    std::error_code ec;
    socket_.shutdown(TcpSocket::shutdown_send, ec);
    co_return !ec;
  }

  void Close() {
    std::error_code ignored;
    socket_.close(ignored);
  }

  TcpSocket& Socket() { return socket_; }

 private:
  TcpSocket socket_;
};
