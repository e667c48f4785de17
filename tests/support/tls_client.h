// An OpenSSL client for end-to-end tests of TLS listeners: one connection to 127.0.0.1:port with
// the options a test varies, what the handshake negotiated (or the alert that ended it), and
// sends and reads bounded in time. Writes never raise SIGPIPE, and the process's signal
// dispositions stay untouched, so daemons started by the tests inherit the default ones.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/openssl_ptr.h"
#include "support/net.h"

struct TlsClientOptions {
  std::string cert;    // client certificate file (PEM, may hold a chain to send), empty for none
  std::string key;     // its private key file
  int minVersion = 0;  // version bounds, such as TLS1_2_VERSION; 0 keeps the library's
  int maxVersion = 0;
  std::string ciphers;            // TLS 1.2 cipher list in OpenSSL's names, empty for default
  std::string groups;             // such as "P-384:X25519", empty for default
  std::string sigalgs;            // such as "rsa_pss_rsae_sha256", empty for default
  std::vector<std::string> alpn;  // protocols offered, none for no ALPN extension
  std::chrono::milliseconds timeout{10000};  // bounds the handshake and every wait for progress
};

// A client context built once from options and shared by many connections. Peer certificates
// are not verified: the tests look at what the server sent instead.
class TlsClientContext {
 public:
  explicit TlsClientContext(const TlsClientOptions& opts = {});
  // Empty when the options were taken; otherwise what OpenSSL refused.
  const std::string& SetupError() const { return setupError_; }
  SSL_CTX* Get() const { return ctx_.get(); }
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  SslCtxPtr ctx_;
  std::string setupError_;
  std::chrono::milliseconds timeout_;
};

using TlsSession = std::shared_ptr<SSL_SESSION>;

// What one handshake gave, seen from the client.
struct TlsHandshake {
  bool ok = false;          // SSL_connect succeeded (TLS 1.3: even if the server then refuses us)
  int alert = -1;           // the fatal alert received, -1 for none
  std::string error;        // why it failed, for messages
  std::string version;      // "TLSv1.3", "TLSv1.2"
  std::string cipher;       // OpenSSL's name, such as "ECDHE-RSA-AES128-GCM-SHA256"
  std::string group;        // key exchange group: "X25519", "prime256v1", "secp384r1" ...
  std::string alpn;         // protocol chosen by the server, empty for none
  std::string peerSubject;  // the server certificate's subject, such as "CN=localhost"
  bool certificateRequested = false;  // the server sent a CertificateRequest
  bool resumed = false;               // the offered session was taken
};

class TlsClient {
 public:
  // Connects and shakes hands; Handshake() tells how it went. A session from an earlier
  // connection is offered for resumption when given.
  TlsClient(int port, const TlsClientContext& ctx, const std::string& serverName = "",
            const TlsSession& session = nullptr);
  // The same with a context of its own.
  explicit TlsClient(int port, const TlsClientOptions& opts = {},
                     const std::string& serverName = "", const TlsSession& session = nullptr);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  const TlsHandshake& Handshake() const { return handshake_; }
  // The latest fatal alert received, during the handshake or after it (-1 for none).
  int Alert() const { return alert_; }

  bool Send(std::string_view data);
  // Reads until `want` bytes, the end of the stream, an error, or a wait without progress.
  std::string Receive(size_t want);
  // Sends data while reading as many bytes back, as through a relay to an echo server; returns
  // what came back. Neither direction waits for the other to finish.
  std::string Exchange(std::string_view data);
  // True when data goes through and comes back unchanged: the connection is really served.
  bool RoundTrip(std::string_view data = "ping") { return Exchange(data) == data; }

  // Ends the connection at once with a reset: no close_notify, no orderly TCP close.
  void Abort();

  // For tests that drive the connection beyond this class: raw bytes on the descriptor (sent
  // with MSG_NOSIGNAL), or OpenSSL calls on the SSL object, whose writes never raise SIGPIPE.
  int Descriptor() const { return fd_; }
  SSL* Ssl() const { return ssl_.get(); }
  // Waits, bounded by the context's time limit, for what an SSL call's error asks for.
  bool WaitForSsl(int sslError) const { return WaitFor(sslError); }

  // The server issued a session ticket on this connection (TLS 1.2 or 1.3).
  bool TicketReceived() const { return ticketReceived_; }
  // The session to offer on a later connection: the latest one the server gave.
  TlsSession Session() const;

 private:
  friend struct TlsClientCallbacks;
  void Start(int port, const TlsClientContext& ctx, const std::string& serverName,
             const TlsSession& session);
  // The connection and its SSL object; false with handshake_.error set when either fails.
  bool Open(int port, const TlsClientContext& ctx, const std::string& serverName,
            const TlsSession& session);
  // Runs the handshake to its end; false with handshake_ describing the failure.
  bool ShakeHands();
  // Fills handshake_ from the finished handshake.
  void RecordHandshake();
  // Waits for the descriptor to allow what OpenSSL asked for; false after the time limit.
  bool WaitFor(int sslError) const;

  std::unique_ptr<TlsClientContext> ownContext_;
  Socket socket_;  // declared before ssl_: the SSL object goes first, then the descriptor
  SslPtr ssl_;
  int fd_ = -1;
  std::chrono::milliseconds timeout_{10000};
  TlsHandshake handshake_;
  int alert_ = -1;
  bool ticketReceived_ = false;
  bool certificateRequested_ = false;
  TlsSession latestSession_;
};

// The name of a TLS alert description number, for messages ("certificate_required").
std::string AlertName(int alert);
