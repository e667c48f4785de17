// A TLS connection as a relay stream (the contract of relay/socket_stream.h), on the
// connection's own non-blocking socket: the SSL object reads and writes the descriptor itself,
// so no byte is copied through memory buffers on the way. The handshake runs step by step, as
// the server (TryHandshake) or as the client (TryClientHandshake), each step on the loop's
// events. Idle, it holds no record buffer.
#pragma once

#include <cstddef>

#include "common/error.h"
#include "common/openssl_ptr.h"
#include "relay/socket_stream.h"

struct SocketBio;

// What a TLS server has of its client's first record, from its first `got` bytes (at most 5)
// and `queued`, all that the socket holds (-1 when it does not tell): whole, so that it is the
// library's turn; not yet; or no record that can start a handshake (neither a handshake record
// nor the older hello form the library still takes), which is refused at once. A record of
// `waitLimit` bytes or more, or longer than any the library takes, is the library's at once.
enum class FirstRecord { kIncomplete, kWhole, kNoHandshake };
FirstRecord JudgeFirstRecord(const unsigned char* header, size_t got, int queued, size_t waitLimit);

class TlsStream final : public SocketStream {
 public:
  // Binds the SSL object, already in accept or connect state, to the socket. When that fails
  // the stream is closed: every operation then fails.
  TlsStream(EventLoop& loop, Fd fd, SslPtr ssl);
  TlsStream(Fd fd, Registration registration, SslPtr ssl);
  // A server stream whose SSL object is made only once the client's first record has come
  // whole: a client that sends part of a ClientHello and stops holds no SSL object (some
  // 8 to 16 KiB, by library version), and one whose first bytes can start no handshake fails
  // its handshake without one. A null SSL object from makeSsl fails the handshake.
  using SslMaker = SslPtr (*)(const void* context);
  TlsStream(EventLoop& loop, Fd fd, SslMaker makeSsl, const void* context);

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

  Io ReadSome(char* data, size_t size, size_t& n);
  Io TryWrite(const char* data, size_t size, size_t& n);
  // Sends close_notify; reading goes on until the peer's own.
  Io TryShutdownWrite();

  // One step of the server handshake: kDone once it is done, kBlocked when it waits for what
  // ReadNeeds says, kFailed when it failed.
  Io TryHandshake();
  // One step of the client handshake, as above; on kFailed, `why` says why: the alert, the
  // library's reason, or the verification result ("certificate verify failed: ...").
  Io TryClientHandshake(Error& why);
  bool HandshakeDone() const { return handshakeDone_; }

  SSL* Ssl() const { return ssl_.get(); }

 private:
  void bind();
  // What a failed write or shutdown with result `ret` means: kBlocked (the wait it needs
  // noted) or kFailed.
  Io writeFailure(int ret);
  // What a failed read or handshake step with result `ret` means, as above.
  Io readFailure(int ret);
  void handshakeFinished();
  FirstRecord firstRecordIn();

  SslPtr ssl_;
  SocketBio* bio_ = nullptr;    // owned by ssl_
  SslMaker makeSsl_ = nullptr;  // until the SSL object is made
  const void* context_ = nullptr;
  bool readWantsWrite_ = false;
  bool writeWantsRead_ = false;
  bool firstRecordSeen_ = false;  // a server's: the library has had the client's first record
  bool handshakeDone_ = false;
};
