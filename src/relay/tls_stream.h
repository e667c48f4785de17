// A TLS connection as a relay stream (the contract of main/plain_stream.h), on the connection's
// own non-blocking socket: the SSL object reads and writes the descriptor itself, so no byte is
// copied through memory buffers on the way. The handshake runs step by step in TryHandshake (a
// server, before the relay copies anything) or in Handshake (a client). Idle, it holds no record
// buffer.
#pragma once

#include <system_error>
#include <utility>

#include "common/error.h"
#include "common/openssl_ptr.h"
#include "service/net.h"
#include "relay/plain_stream.h"

struct SocketBio;

class TlsStream {
 public:
  // Makes the socket non-blocking and binds the SSL object, already in accept or connect
  // state, to it. When either fails the stream is closed: every operation then fails.
  TlsStream(TcpSocket socket, SslPtr ssl);

  // Ready to read when the library holds bytes it has not handed out (taken from the socket by
  // any SSL call, a write's included), or when the socket is ready for what the last read
  // asked for: in a handshake or a key update, a read may first have to write.
  bool ReadReady() const;
  SocketNeeds ReadNeeds() const {
    return readWantsWrite_ ? SocketNeeds::kWritable : SocketNeeds::kReadable;
  }
  bool WriteReady() const;
  SocketNeeds WriteNeeds() const {
    return writeWantsRead_ ? SocketNeeds::kReadable : SocketNeeds::kWritable;
  }
  void SocketReady(bool writable);
  void SocketBroken();

  std::error_code ReadSome(char* data, size_t size, size_t& n);
  std::error_code TryWrite(const char* data, size_t size, size_t& n);
  // Sends close_notify; reading goes on until the peer's own.
  std::error_code TryShutdownWrite();

  // One step of the server handshake, as the relay's first phase: {} once it is done,
  // would_block when it waits for what ReadNeeds says, any other error when it failed.
  std::error_code TryHandshake();
  // Runs the client handshake to its end. The error says why it failed: the alert, the
  // library's reason, or the verification result ("certificate verify failed: ...").
  Task<Error> Handshake();
  void Close();
  // Closes without close_notify: the peer sees the stream cut off, never a clean end.
  void Abort() { Close(); }

  TcpSocket& Socket() { return socket_; }
  SSL* Ssl() const { return ssl_.get(); }

 private:
  // What a failed write or shutdown with result `ret` means for the relay: would_block (the
  // wait it needs noted) or a failure.
  std::error_code writeFailure(int ret);
  // What a failed read or handshake step with result `ret` means, as above.
  std::error_code readFailure(int ret);
  void handshakeDone();
  bool firstRecordIn();

  TcpSocket socket_;
  SslPtr ssl_;
  SocketBio* bio_ = nullptr;  // owned by ssl_
  bool readWantsWrite_ = false;
  bool writeWantsRead_ = false;
  bool firstRecordSeen_ = false;  // a server's: the library has had the client's first record
};
