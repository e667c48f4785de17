#include "service/connection.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/options.h"
#include "common/status.h"
#include "relay/relay.h"
#include "relay/socket_stream.h"
#include "relay/tls_stream.h"
#include "service/dial.h"
#include "service/tunnel_service.h"
#include "tls/client_context.h"
#include "tls/server_context.h"

namespace {

Error TlsError(const std::string& endpoint, const std::string& cause) {
  return Error("dial tls " + endpoint + ": " + cause);
}

class Connection final : public StreamOwner {
 public:
  Connection(EventLoop& loop, Fd client, std::shared_ptr<const TunnelPlan> plan, OpenShare share,
             Clock::time_point accepted)
      : loop_(loop),
        plan_(std::move(plan)),
        share_(std::move(share)),
        deadline_(loop, &Connection::onDeadline, this) {
    // The handshake deadline counts from the accept (on whichever worker): a client that never
    // finishes its handshake, or a TLS backend that never answers, must not hold the connection
    // for ever.
    if (plan_->server || plan_->client) handshakeBy_ = accepted + kHandshakeLimit;
    if (plan_->server) {
      tlsClient_ = std::make_unique<TlsStream>(
          loop, std::move(client),
          [](const void* server) {
            return NewServerSsl(*static_cast<const ServerContext*>(server));
          },
          plan_->server.get());
      tlsClient_->SetOwner(this, kClient);
    } else {
      plainClient_ = std::make_unique<PlainStream>(loop, std::move(client));
      plainClient_->SetOwner(this, kClient);
    }
  }

  void Start() {
    int32_t timeout = plan_->tunnel.Connect.Timeout;
    // A limit already passed is decided here: a zero-length timer may lose to a loopback
    // connect.
    if (timeout < 0) return dialFailed(DialError(plan_->connectEndpoint, "i/o timeout"));
    std::optional<Clock::time_point> by;
    if (timeout > 0) by = Clock::now() + std::chrono::seconds(timeout);
    // A TLS listener's client must finish its handshake by its deadline, which the dial
    // before it therefore cannot outlast; a TLS dial without a limit of its own takes the
    // same one for its handshake.
    if (plan_->server || (plan_->client && !by))
      by = by ? std::min(*by, *handshakeBy_) : *handshakeBy_;
    if (by) deadline_.ArmAt(*by);
    if (plan_->dialAfterHandshake) {
      phase_ = Phase::kClientHandshake;
      return clientHandshake();
    }
    dial();
  }

  void OnStreamEvents(int side, uint32_t) override {
    if (side == kClient && phase_ == Phase::kClientHandshake) return clientHandshake();
    if (side == kBackend && phase_ == Phase::kBackendHandshake) return backendHandshake();
    // Other events wait in the streams' readiness for the relay.
  }

 private:
  enum class Phase { kClientHandshake, kDialing, kBackendHandshake, kDone };
  enum Side { kClient = 0, kBackend = 1 };

  // A listener that requires a client certificate: the backend is dialled only for a client
  // that has shown one, so that clients without one never reach it.
  void clientHandshake() {
    Io result = tlsClient_->ReadReady() ? tlsClient_->TryHandshake() : Io::kBlocked;
    if (result == Io::kBlocked) return;
    if (result != Io::kDone) return end();  // a failed handshake ends silently
    dial();
  }

  void dial() {
    phase_ = Phase::kDialing;
    dial_ = std::make_unique<TcpDial>(loop_);
    dial_->Start(plan_->connectEndpoint, [this](Error err, Fd fd, Registration registration) {
      dialed(std::move(err), std::move(fd), std::move(registration));
    });
  }

  void dialed(Error err, Fd fd, Registration registration) {
    dial_.reset();
    if (err) return dialFailed(std::move(err));
    if (!plan_->client) {
      plainBackend_ = std::make_unique<PlainStream>(std::move(fd), std::move(registration));
      return relay();
    }
    for (const std::string& line : plan_->client->Warnings) WriteAll(2, line);
    Error sslError;
    SslPtr ssl = NewClientSsl(*plan_->client, sslError);
    if (!ssl) return dialFailed(TlsError(plan_->connectEndpoint, sslError.Text()));
    tlsBackend_ =
        std::make_unique<TlsStream>(std::move(fd), std::move(registration), std::move(ssl));
    tlsBackend_->SetOwner(this, kBackend);
    phase_ = Phase::kBackendHandshake;
    backendHandshake();
  }

  void backendHandshake() {
    if (!tlsBackend_->ReadReady()) return;
    Error why;
    Io result = tlsBackend_->TryClientHandshake(why);
    if (result == Io::kBlocked) return;
    if (result == Io::kDone) return relay();
    if (plan_->client->Pinning &&
        SSL_get_verify_result(tlsBackend_->Ssl()) == X509_V_ERR_CERT_REJECTED)
      return dialFailed(TlsError(plan_->connectEndpoint, "Failed to verify server certificate"));
    dialFailed(TlsError(plan_->connectEndpoint, why.Text()));
  }

  static void onDeadline(void* self) {
    auto* connection = static_cast<Connection*>(self);
    switch (connection->phase_) {
      case Phase::kClientHandshake:
        // Silently, and as a cut: a reset, as where the handshake is the relay's first phase.
        connection->tlsClient_->Abort();
        return connection->end();
      case Phase::kDialing:
        return connection->dialFailed(DialError(connection->plan_->connectEndpoint, "i/o timeout"));
      case Phase::kBackendHandshake:
        return connection->dialFailed(TlsError(connection->plan_->connectEndpoint, "i/o timeout"));
      case Phase::kDone:
        return;
    }
  }

  void dialFailed(Error err) {
    CheckError(err, false, -1, options.mono, "Failed to dial to backend server: %s.",
               {plan_->name});
    end();
  }

  // The client (and any backend) closed; nothing refers to the connection any more.
  void end() {
    phase_ = Phase::kDone;
    delete this;
  }

  void relay() {
    phase_ = Phase::kDone;
    deadline_.Cancel();
    std::optional<Clock::time_point> handshakeBy;
    if (tlsClient_ && !tlsClient_->HandshakeDone()) handshakeBy = handshakeBy_;
    // The relay keeps the connection in its worker's count until it ends.
    std::function<void()> done = [count = share_.Detach()] {
      if (count) count->fetch_sub(1, std::memory_order_relaxed);
    };
    if (tlsClient_ && tlsBackend_)
      pipeAndClose(loop_, std::move(tlsClient_), std::move(tlsBackend_), std::move(done), {},
                   handshakeBy);
    else if (tlsClient_)
      pipeAndClose(loop_, std::move(tlsClient_), std::move(plainBackend_), std::move(done), {},
                   handshakeBy);
    else if (tlsBackend_)
      pipeAndClose(loop_, std::move(plainClient_), std::move(tlsBackend_), std::move(done));
    else
      pipeAndClose(loop_, std::move(plainClient_), std::move(plainBackend_), std::move(done));
    delete this;
  }

  EventLoop& loop_;
  std::shared_ptr<const TunnelPlan> plan_;
  OpenShare share_;
  std::unique_ptr<PlainStream> plainClient_;
  std::unique_ptr<TlsStream> tlsClient_;
  std::unique_ptr<PlainStream> plainBackend_;
  std::unique_ptr<TlsStream> tlsBackend_;
  std::unique_ptr<TcpDial> dial_;
  Timer deadline_;
  std::optional<Clock::time_point> handshakeBy_;
  Phase phase_ = Phase::kDialing;
};

}  // namespace

void handleConn(EventLoop& loop, Fd client, std::shared_ptr<const TunnelPlan> plan, OpenShare share,
                Clock::time_point accepted) {
  auto* connection =
      new Connection(loop, std::move(client), std::move(plan), std::move(share), accepted);
  connection->Start();
}
