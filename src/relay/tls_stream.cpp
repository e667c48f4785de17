#include "relay/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>

#include "loop/socket_io.h"

namespace {

// Each SSL call starts from an empty error queue of its thread: SSL_get_error reads the queue,
// and a stale entry left by another connection would turn a "would block" into a failure. The
// queue is almost always empty already, and looking costs a fraction of clearing it.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

std::string HandshakeFailure(SSL* ssl, int err) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE)
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  if (unsigned long code = ERR_peek_error()) {
    const char* reason = ERR_reason_error_string(code);
    if (reason) return reason;
  }
  if (err == SSL_ERROR_SYSCALL && errno != 0) return std::system_category().message(errno);
  return "connection closed during the handshake";
}

// The largest record a peer may send (RFC 8446: 2^14 plus 256 bytes of expansion).
constexpr size_t kRecordLimit = 16384 + 256;
// Four full records with their headers.
constexpr size_t kReadAheadBytes = 4 * (5 + kRecordLimit);
constexpr unsigned char kHandshakeRecord = 22;  // the content type of a handshake record

}  // namespace

// The socket as the library's BIO, as the library's own socket BIO but for three things: it
// keeps the socket's readiness (relay/socket_stream.h), clearing it when a read leaves the socket
// empty (the TCP_INQ count the connection options turn on) or would block; it notes bytes
// taken into the library by a call other than the stream's read (a write that drives a key
// update, a shutdown), so that the reading direction looks at them; and writes never raise
// SIGPIPE.
struct SocketBio {
  int fd = -1;
  SocketReadiness* ready = nullptr;  // the stream's
  SSL* ssl = nullptr;   // set once the handshake is done: the buffer sizing starts then
  bool bulk = false;    // reads leave more behind: the library's buffer is four records large
  bool inRead = false;  // inside the stream's own read or handshake step
  bool held = false;    // the library may hold bytes that no read has looked at yet
  bool eof = false;
};

namespace {

int BioRead(BIO* bio, char* data, size_t size, size_t* done) {
  auto* state = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  bool drained = false;
  ssize_t got = ReceiveReportingEmpty(state->fd, data, size, drained);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    if (errno != EINTR) {
      state->ready->readable = false;
      state->ready->urgent = false;
    }
    BIO_set_retry_read(bio);
    return 0;
  }
  // Whatever came (bytes, an end, an error) is for the reading direction to act on.
  if (!state->inRead) state->held = true;
  if (got <= 0) {
    if (got == 0) state->eof = true;
    return 0;
  }
  if (drained) {
    state->ready->readable = false;
    state->ready->urgent = false;
  }
  // The size of the library's next buffer, which it takes when a read starts and gives back
  // when it is empty: a read that leaves more behind is bulk data, four records per read(2)
  // from then on; once the socket is drained, one record again. A buffer holding a record
  // that has not come whole (a peer that stalls just short of its end) stays for as long as
  // the peer likes, so it is the small one whenever data is not streaming in.
  if (state->ssl && state->bulk == drained) {
    state->bulk = !drained;
    SSL_set_default_read_buffer_len(state->ssl, state->bulk ? kReadAheadBytes : 0);
  }
  *done = static_cast<size_t>(got);
  return 1;
}

int BioWrite(BIO* bio, const char* data, size_t size, size_t* done) {
  auto* state = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t sent = ::send(state->fd, data, size, MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) state->ready->writable = false;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return 0;
  }
  *done = static_cast<size_t>(sent);
  return 1;
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  auto* state = static_cast<SocketBio*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is held back
    case BIO_CTRL_EOF:
      return state && state->eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_data(bio, new SocketBio);
  BIO_set_init(bio, 1);
  return 1;
}

int BioDestroy(BIO* bio) {
  delete static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    int index = BIO_get_new_index();
    BIO_METHOD* m =
        index < 0 ? nullptr : BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "relay socket");
    if (m && (!BIO_meth_set_read_ex(m, BioRead) || !BIO_meth_set_write_ex(m, BioWrite) ||
              !BIO_meth_set_ctrl(m, BioCtrl) || !BIO_meth_set_create(m, BioCreate) ||
              !BIO_meth_set_destroy(m, BioDestroy))) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

// Binds ssl to the socket through SocketBio; its state, or null when that cannot be had.
SocketBio* BindSocket(SSL* ssl, int fd, SocketReadiness* ready) {
  const BIO_METHOD* method = SocketBioMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) return nullptr;
  auto* state = static_cast<SocketBio*>(BIO_get_data(bio));
  state->fd = fd;
  state->ready = ready;
  SSL_set_bio(ssl, bio, bio);
  return state;
}

}  // namespace

TlsStream::TlsStream(EventLoop& loop, Fd fd, SslPtr ssl)
    : SocketStream(loop, std::move(fd)), ssl_(std::move(ssl)) {
  bind();
}

TlsStream::TlsStream(Fd fd, Registration registration, SslPtr ssl)
    : SocketStream(std::move(fd), std::move(registration)), ssl_(std::move(ssl)) {
  bind();
}

TlsStream::TlsStream(EventLoop& loop, Fd fd, SslMaker makeSsl, const void* context)
    : SocketStream(loop, std::move(fd)), makeSsl_(makeSsl), context_(context) {}

void TlsStream::bind() {
  if (fd_ && ssl_) bio_ = BindSocket(ssl_.get(), fd_.Get(), &ready_);
  if (!bio_) {
    ClearErrors();
    Close();
    return;
  }
  // The library reads whole buffers at a time rather than a record header, then its body:
  // fewer reads, in the handshake too. Records that a call other than a read takes in are
  // noted by the BIO, so the reading direction never waits on the socket for them.
  SSL_set_read_ahead(ssl_.get(), 1);
}

// The buffer is released whenever it is empty, so an idle connection holds none; its size
// follows the data (BioRead).
void TlsStream::handshakeFinished() {
  handshakeDone_ = true;
  bio_->ssl = ssl_.get();
  // The client's first records may have come with its Finished (the server's with its own).
  bio_->held = true;
}

// A stream that could not be set up is "ready": its next call fails, and the relay ends.
bool TlsStream::ReadReady() const {
  if (makeSsl_ && fd_) return ready_.readable || ready_.broken;  // waits for the first record
  if (!bio_ || !fd_ || ready_.broken) return true;
  return bio_->held || (readWantsWrite_ ? ready_.writable : ready_.readable);
}

bool TlsStream::WriteReady() const {
  if (!bio_ || !fd_ || ready_.broken) return true;
  return writeWantsRead_ ? ready_.readable : ready_.writable;
}

Io TlsStream::readFailure(int ret) {
  bio_->held = false;
  switch (SSL_get_error(ssl_.get(), ret)) {
    case SSL_ERROR_WANT_READ:
      readWantsWrite_ = false;
      return Io::kBlocked;
    case SSL_ERROR_WANT_WRITE:
      readWantsWrite_ = true;
      return Io::kBlocked;
    case SSL_ERROR_ZERO_RETURN:
      return Io::kEnd;  // the peer's close_notify: a clean end
    default:
      // A failed record or handshake, or a stream cut without close_notify (truncation).
      ClearErrors();
      return Io::kFailed;
  }
}

Io TlsStream::ReadSome(char* data, size_t size, size_t& n) {
  n = 0;
  // After Close the SSL object still holds the old descriptor number, which may by now name
  // another connection: nothing may reach it.
  if (!fd_ || !bio_) return Io::kFailed;
  ClearErrors();
  bio_->inRead = true;
  int ret = SSL_read_ex(ssl_.get(), data, size, &n);
  bio_->inRead = false;
  if (ret == 1) {
    // A write that waited for bytes of the peer's may go on.
    readWantsWrite_ = writeWantsRead_ = false;
    // More records, whole or in part, may wait in the library: read again before any wait.
    bio_->held = SSL_has_pending(ssl_.get()) == 1;
    return Io::kDone;
  }
  return readFailure(ret);
}

FirstRecord JudgeFirstRecord(const unsigned char* header, size_t got, int queued,
                             size_t waitLimit) {
  if (got == 0) return FirstRecord::kIncomplete;
  size_t wanted = 0;
  if (header[0] == kHandshakeRecord) {
    if (got < 5) return FirstRecord::kIncomplete;
    wanted = 5 + (size_t{header[3]} << 8 | header[4]);
  } else if (header[0] & 0x80) {
    // The older hello form the library still takes: a two-byte length with the top bit set,
    // then the message type, a ClientHello (1).
    if (got < 3) return FirstRecord::kIncomplete;
    if (header[2] != 1) return FirstRecord::kNoHandshake;
    wanted = 2 + ((size_t{header[0]} & 0x7f) << 8 | header[1]);
  } else {
    return FirstRecord::kNoHandshake;
  }
  // A record longer than any the library takes it refuses from its header alone.
  if (queued < 0 || size_t(queued) >= wanted || wanted > 5 + kRecordLimit || wanted >= waitLimit)
    return FirstRecord::kWhole;
  return FirstRecord::kIncomplete;
}

// The client's first record, judged from what the socket holds; a record that the receive
// buffer could not hold whole is the library's to read. The library's first step takes some 37
// KiB of buffers, which a client that sends a few bytes and stops would otherwise hold until the
// handshake limit. Peeking leaves every byte for the library.
FirstRecord TlsStream::firstRecordIn() {
  int fd = fd_.Get();
  unsigned char header[5];
  int queued = -1;
  ssize_t got =
      ReceiveReportingLeft(fd, reinterpret_cast<char*>(header), sizeof header, MSG_PEEK, queued);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    if (errno != EINTR) ready_.readable = false;
    return FirstRecord::kIncomplete;
  }
  // An end or a failure before any byte: no handshake can follow.
  if (got <= 0) return FirstRecord::kNoHandshake;
  int buffer = 0;
  socklen_t size = sizeof buffer;
  size_t waitLimit = ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, &size) == 0 && buffer > 0
                         ? size_t(buffer) / 4
                         : 0;
  FirstRecord judged = JudgeFirstRecord(header, size_t(got), queued, waitLimit);
  if (judged != FirstRecord::kIncomplete) return judged;
  // Nothing more comes: the record can never be whole.
  if (ready_.peerEnded || ready_.broken) return FirstRecord::kNoHandshake;
  ready_.readable = false;
  return FirstRecord::kIncomplete;
}

Io TlsStream::TryHandshake() {
  if (handshakeDone_) return Io::kDone;
  if (!fd_) return Io::kFailed;
  if (!firstRecordSeen_) {
    FirstRecord first = firstRecordIn();
    if (first == FirstRecord::kIncomplete) return Io::kBlocked;
    if (first == FirstRecord::kNoHandshake) {
      makeSsl_ = nullptr;
      return Io::kFailed;
    }
    firstRecordSeen_ = true;
    if (makeSsl_) {
      ssl_ = makeSsl_(context_);
      makeSsl_ = nullptr;
      bind();
    }
  }
  if (!fd_ || !bio_) return Io::kFailed;
  ClearErrors();
  bio_->inRead = true;
  int ret = SSL_do_handshake(ssl_.get());
  bio_->inRead = false;
  if (ret == 1) {
    handshakeFinished();
    return Io::kDone;
  }
  Io result = readFailure(ret);
  return result == Io::kEnd ? Io::kFailed : result;
}

Io TlsStream::writeFailure(int ret) {
  switch (SSL_get_error(ssl_.get(), ret)) {
    case SSL_ERROR_WANT_READ:
      writeWantsRead_ = true;
      return Io::kBlocked;
    case SSL_ERROR_WANT_WRITE:
      writeWantsRead_ = false;
      return Io::kBlocked;
    default:
      ClearErrors();
      return Io::kFailed;
  }
}

Io TlsStream::TryWrite(const char* data, size_t size, size_t& n) {
  n = 0;
  if (!fd_ || !bio_) return Io::kFailed;
  // Partial writes are on: each call writes whole records, so write until all is out.
  while (n < size) {
    ClearErrors();
    size_t written = 0;
    int ret = SSL_write_ex(ssl_.get(), data + n, size - n, &written);
    if (ret != 1) return writeFailure(ret);
    // A read that waited to write may go on.
    writeWantsRead_ = readWantsWrite_ = false;
    n += written;
  }
  return Io::kDone;
}

Io TlsStream::TryShutdownWrite() {
  if (!fd_ || !bio_) return Io::kFailed;
  ClearErrors();
  // 0: ours sent, the peer's not yet seen; 1: both sent.
  int ret = SSL_shutdown(ssl_.get());
  if (ret >= 0) {
    writeWantsRead_ = false;
    return Io::kDone;
  }
  return writeFailure(ret);
}

Io TlsStream::TryClientHandshake(Error& why) {
  if (!fd_ || !bio_) {
    why = Error("connection closed");
    return Io::kFailed;
  }
  if (handshakeDone_) return Io::kDone;
  ClearErrors();
  int ret = SSL_do_handshake(ssl_.get());
  if (ret == 1) {
    handshakeFinished();
    return Io::kDone;
  }
  int err = SSL_get_error(ssl_.get(), ret);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    readWantsWrite_ = err == SSL_ERROR_WANT_WRITE;
    return Io::kBlocked;
  }
  why = Error(HandshakeFailure(ssl_.get(), err));
  ClearErrors();
  return Io::kFailed;
}
