#include "main/tls/tls_stream.h"

#include <openssl/err.h>

#include <cerrno>
#include <string>
#include <utility>

namespace {

// Each SSL call starts from an empty error queue of its thread: SSL_get_error reads the queue,
// and a stale entry left by another connection would turn a "would block" into a failure. The
// queue is almost always empty already, and looking costs a fraction of clearing it.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

std::string handshakeFailure(SSL* ssl, int err) {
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

// Four full records with their headers and tags.
constexpr size_t kReadAheadBytes = 4 * (16384 + 256);

}  // namespace

TlsStream::TlsStream(TcpSocket socket, SslPtr ssl)
    : socket_(std::move(socket)), ssl_(std::move(ssl)) {
  std::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  if (ec || !ssl_ || SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1) {
    clearErrors();
    Close();
    return;
  }
  // The library reads whole buffers at a time rather than a record header, then its body:
  // fewer reads, in the handshake too. A write that drives the handshake may then take records
  // of the reading direction into the library's buffer; the reading direction still hears of
  // them, since every byte that arrives after its last read raises an edge, and waits only
  // after a read that found no whole record.
  SSL_set_read_ahead(ssl_.get(), 1);
  // Up to four full records per read(2) while data flows; the buffer is released whenever it is
  // empty, so an idle connection holds none.
  SSL_set_default_read_buffer_len(ssl_.get(), kReadAheadBytes);
}

std::error_code TlsStream::ReadSome(char* data, size_t size, size_t& n) {
  n = 0;
  readBlocked_ = false;
  // After Close the SSL object still holds the old descriptor number, which may by now name
  // another connection: nothing may reach it.
  if (!socket_.is_open()) return asio::error::bad_descriptor;
  clearErrors();
  int ret = SSL_read_ex(ssl_.get(), data, size, &n);
  if (ret == 1) return {};
  switch (SSL_get_error(ssl_.get(), ret)) {
    case SSL_ERROR_WANT_READ:
      readWantsWrite_ = false;
      readBlocked_ = true;
      return asio::error::would_block;
    case SSL_ERROR_WANT_WRITE:
      readWantsWrite_ = true;
      return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;  // the peer's close_notify: a clean end
    default:
      // A failed record or handshake, or a stream cut without close_notify (truncation).
      clearErrors();
      return asio::error::connection_aborted;
  }
}

std::error_code TlsStream::writeFailure(int ret) {
  switch (SSL_get_error(ssl_.get(), ret)) {
    case SSL_ERROR_WANT_READ:
      writeWantsRead_ = true;
      return asio::error::would_block;
    case SSL_ERROR_WANT_WRITE:
      writeWantsRead_ = false;
      return asio::error::would_block;
    default:
      clearErrors();
      return asio::error::connection_aborted;
  }
}

std::error_code TlsStream::TryWrite(const char* data, size_t size, size_t& n) {
  n = 0;
  if (!socket_.is_open()) return asio::error::bad_descriptor;
  // Partial writes are on: each call writes whole records, so write until all is out.
  while (n < size) {
    clearErrors();
    size_t written = 0;
    int ret = SSL_write_ex(ssl_.get(), data + n, size - n, &written);
    if (ret != 1) return writeFailure(ret);
    n += written;
  }
  return {};
}

std::error_code TlsStream::TryShutdownWrite() {
  if (!socket_.is_open()) return asio::error::bad_descriptor;
  clearErrors();
  // 0: ours sent, the peer's not yet seen; 1: both sent.
  int ret = SSL_shutdown(ssl_.get());
  if (ret >= 0) return {};
  return writeFailure(ret);
}

Task<Error> TlsStream::Handshake() {
  for (;;) {
    if (!socket_.is_open()) co_return Error("connection closed");
    clearErrors();
    int ret = SSL_do_handshake(ssl_.get());
    if (ret == 1) co_return Error();
    int err = SSL_get_error(ssl_.get(), ret);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      Error failure(handshakeFailure(ssl_.get(), err));
      clearErrors();
      co_return failure;
    }
    auto [ec] = co_await socket_.async_wait(
        err == SSL_ERROR_WANT_READ ? TcpSocket::wait_read : TcpSocket::wait_write, useTuple);
    if (ec) co_return Error("connection closed");
  }
}

void TlsStream::Close() {
  std::error_code ignored;
  socket_.close(ignored);
}
