// A plain TCP connection as a relay stream. Every stream the relay copies over offers:
//   bool ReadReady(), WriteReady()        - whether a read, or a write, may make progress now,
//                                           from the stream's own readiness state
//   SocketNeeds ReadNeeds(), WriteNeeds() - what a read or write that is not ready waits for
//                                           on the socket (readable, or writable)
//   void SocketReady(bool writable)       - the reactor's report that the socket became
//                                           readable (or writable)
//   void SocketBroken()                   - its report of an error or hang-up: from then on
//                                           every read and write is tried, to learn the end
//   std::error_code ReadSome(char*, size_t, size_t& n) - never blocks: would_block when nothing
//                                           is there yet, eof at a clean end of stream, any
//                                           other error for a failed stream
//   std::error_code TryWrite(const char*, size_t, size_t& n) - never blocks: writes what it can
//                                           (n bytes); would_block when the rest must wait,
//                                           any other error for a failure
//   std::error_code TryShutdownWrite()    - passes a clean end on (the peer reads an end of
//                                           stream while this side may go on reading);
//                                           would_block as TryWrite
//   void Close()                          - a clean close; releases every pending wait
//   void Abort()                          - a close that the peer sees as a failure
// A TLS stream offers the same over its SSL object.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "service/net.h"
#include "loop/socket_options.h"

// What a stream's socket must become before a read or write that is not ready can go on.
enum class SocketNeeds { kReadable, kWritable };

// A socket's readiness as the relay knows it. Sticky: set by the reactor's report and cleared
// only by a call that found the socket empty (or full), or that was told it left the socket
// empty; an error or hang-up, once reported, stays. The relay waits only when a call has
// cleared it, and its events come from watches that stay queued for the socket's life
// (main/readiness_watch.h), so no wait relies on an edge that an earlier event used up. New
// streams start ready: the client may have spoken already.
struct SocketReadiness {
  bool readable = true;
  bool writable = true;
  bool broken = false;
};

class PlainStream {
 public:
  // Makes the socket non-blocking; a socket that cannot be made so is closed at once, since a
  // blocking read would stall every connection of the thread.
  explicit PlainStream(TcpSocket socket) : socket_(std::move(socket)) {
    std::error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    if (ec) Close();
  }

  bool ReadReady() const { return ready_.readable || ready_.broken; }
  bool WriteReady() const { return ready_.writable || ready_.broken; }
  static constexpr SocketNeeds ReadNeeds() { return SocketNeeds::kReadable; }
  static constexpr SocketNeeds WriteNeeds() { return SocketNeeds::kWritable; }
  void SocketReady(bool writable) { (writable ? ready_.writable : ready_.readable) = true; }
  void SocketBroken() { ready_.broken = true; }

  // A read that the socket's TCP_INQ count (the connection options) reports as having left it
  // empty clears readiness at once, so that the next read is a wait rather than a system call
  // that would only say "would block". A queued end of stream counts as a byte; a queued error
  // does not, and the wait then reports it.
  std::error_code ReadSome(char* data, size_t size, size_t& n) {
    n = 0;
    bool drained = false;
    ssize_t got = ReceiveNoting(socket_.native_handle(), data, size, drained);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ready_.readable = false;
        return asio::error::would_block;
      }
      if (errno == EBADF || !socket_.is_open()) return asio::error::bad_descriptor;
      return std::error_code(errno, asio::error::get_system_category());
    }
    if (got == 0) return asio::error::eof;
    if (drained) ready_.readable = false;
    n = static_cast<size_t>(got);
    return {};
  }

  std::error_code TryWrite(const char* data, size_t size, size_t& n) {
    std::error_code ec;
    n = socket_.send(asio::buffer(data, size), 0, ec);
    if (ec == asio::error::try_again || ec == asio::error::would_block) {
      ready_.writable = false;
      ec = asio::error::would_block;
    }
    return ec;
  }

  std::error_code TryShutdownWrite() {
    std::error_code ec;
    socket_.shutdown(TcpSocket::shutdown_send, ec);
    return ec;
  }

  // The splice path reads and writes the descriptor itself and reports what it found.
  void Blocked(SocketNeeds needs) {
    (needs == SocketNeeds::kWritable ? ready_.writable : ready_.readable) = false;
  }

  void Close() {
    std::error_code ignored;
    socket_.close(ignored);
  }

  // A reset (no linger): the peer's next read fails, so a cut-off stream is never taken for a
  // whole one.
  void Abort() {
    std::error_code ignored;
    if (socket_.is_open()) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    Close();
  }

  TcpSocket& Socket() { return socket_; }

 private:
  TcpSocket socket_;
  SocketReadiness ready_;
};
