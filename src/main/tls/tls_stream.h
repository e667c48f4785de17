// A TLS connection as a relay stream (the contract of main/plain_stream.h), on the connection's
// own non-blocking socket: the SSL object reads and writes the descriptor itself, so no byte is
// copied through memory buffers on the way. The handshake runs inside the first read or write
// (a server) or in Handshake (a client). Idle, it holds no record buffer.
#pragma once

#include <asio/post.hpp>
#include <system_error>
#include <utility>

#include "common/error.h"
#include "common/openssl_ptr.h"
#include "main/net.h"
#include "main/read_wait.h"

class TlsStream {
 public:
  // Makes the socket non-blocking and binds the SSL object, already in accept or connect
  // state, to it. When either fails the stream is closed: every operation then fails.
  TlsStream(TcpSocket socket, SslPtr ssl);

  // Waits for what the last read asked for: in a handshake or a key update, a read may first
  // have to write.
  template <class Handler>
  void AsyncWaitReadable(Handler&& handler) {
    // Bytes the library has already read are not the socket's to announce.
    if (ssl_ && socket_.is_open() && SSL_has_pending(ssl_.get())) {
      asio::post(socket_.get_executor(),
                 [h = std::forward<Handler>(handler)]() mutable { h(std::error_code()); });
      return;
    }
    socket_.async_wait(readWantsWrite_ ? TcpSocket::wait_write : TcpSocket::wait_read,
                       std::forward<Handler>(handler));
  }

  // drained is set when the read left nothing in the socket or in the library's buffer (as a
  // plain stream's).
  std::error_code ReadSome(char* data, size_t size, size_t& n, bool& drained);
  // True after a ReadSome that drained the socket or would block because the socket had
  // nothing more: the relay may then wait on the reactor's edge (main/read_wait.h) instead of
  // AsyncWaitReadable.
  bool ReadWaitArmable() const { return readBlocked_ && !readWantsWrite_; }
  void ArmReadWait(ReadWait& wait) { wait.Arm(socket_); }
  std::error_code TryWrite(const char* data, size_t size, size_t& n);
  // Sends close_notify; reading goes on until the peer's own.
  std::error_code TryShutdownWrite();

  // Waits for what the last write or shutdown that would block asked for.
  template <class Handler>
  void AsyncWaitWritable(Handler&& handler) {
    socket_.async_wait(writeWantsRead_ ? TcpSocket::wait_read : TcpSocket::wait_write,
                       std::forward<Handler>(handler));
  }
  // Runs the handshake to its end. The error says why it failed: the alert, the library's
  // reason, or the verification result ("certificate verify failed: ...").
  Task<Error> Handshake();
  void Close();

  TcpSocket& Socket() { return socket_; }
  SSL* Ssl() const { return ssl_.get(); }

 private:
  // What a failed write or shutdown with result `ret` means for the relay: would_block (the
  // wait it needs noted) or a failure.
  std::error_code writeFailure(int ret);

  TcpSocket socket_;
  SslPtr ssl_;
  bool readWantsWrite_ = false;
  bool readBlocked_ = false;
  bool writeWantsRead_ = false;
};
