// A plain TCP connection as a relay stream. Every stream the relay copies over offers:
//   asio::awaitable<bool> WaitReadable()  - until a read may make progress; false once the
//                                           stream is closed or failed
//   std::error_code ReadSome(char*, size_t, size_t& n) - never blocks: would_block when nothing
//                                           is there yet (wait again), eof at the end
//   asio::awaitable<bool> WriteAll(const char*, size_t) - false when the write fails
//   void Close()                          - releases any pending wait of either direction
// A TLS stream offers the same over its SSL object, deciding itself what a wait waits for.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>
#include <utility>

class PlainStream {
 public:
  // The socket must already be non-blocking.
  explicit PlainStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<bool> WaitReadable() {
    auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read,
                                            asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  std::error_code ReadSome(char* data, size_t size, size_t& n) {
    std::error_code ec;
    n = socket_.read_some(asio::buffer(data, size), ec);
    return ec;
  }

  asio::awaitable<bool> WriteAll(const char* data, size_t size) {
    while (size > 0) {
      std::error_code ec;
      size_t n = socket_.write_some(asio::buffer(data, size), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
        if (wec) co_return false;
        continue;
      }
      if (ec) co_return false;
      data += n;
      size -= n;
    }
    co_return true;
  }

  void Close() {
    std::error_code ignored;
    socket_.close(ignored);
  }

  asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};
