#include "service/tls_dial.h"

#include <asio/this_coro.hpp>
#include <chrono>
#include <memory>

#include "service/dial.h"
#include "loop/socket_options.h"

namespace {

// Shared with the deadline's handler, which may run after the dial has returned: it may touch
// the stream only while the dial is still waiting on the handshake.
struct HandshakeDeadline {
  TlsStream* stream = nullptr;
  bool done = false;
  bool expired = false;
};

Error TlsError(const std::string& endpoint, const std::string& cause) {
  return Error("dial tls " + endpoint + ": " + cause);
}

}  // namespace

Task<Error> DialTls(const ClientContext& context, const std::string& endpoint,
                    int32_t timeoutSeconds, std::optional<TlsStream>& out) {
  auto executor = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  TcpSocket socket(executor);
  if (Error err = co_await DialPlain(endpoint, timeoutSeconds, socket)) co_return err;
  SetConnectionOptions(socket);
  Error sslError;
  SslPtr ssl = NewClientSsl(context, sslError);
  if (!ssl) co_return TlsError(endpoint, sslError.Text());
  TlsStream& stream = out.emplace(std::move(socket), std::move(ssl));

  auto limit = std::make_shared<HandshakeDeadline>();
  limit->stream = &stream;
  Timer timer(executor);
  if (timeoutSeconds > 0) {
    timer.expires_at(deadline);
    timer.async_wait([limit](std::error_code ec) {
      if (ec || limit->done) return;
      limit->expired = true;
      limit->stream->Close();
    });
  }
  Error err = co_await stream.Handshake();
  limit->done = true;
  timer.cancel();
  if (limit->expired) co_return TlsError(endpoint, "i/o timeout");
  if (!err) co_return err;
  if (context.Pinning && SSL_get_verify_result(stream.Ssl()) == X509_V_ERR_CERT_REJECTED)
    co_return TlsError(endpoint, "Failed to verify server certificate");
  co_return TlsError(endpoint, err.Text());
}
