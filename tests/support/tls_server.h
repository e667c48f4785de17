// A TLS server on loopback for end-to-end tests of TLS clients: it serves one certificate (chain)
// and key, asks for a client certificate when told to (accepting any), records what each client
// offered and presented, and echoes what it reads. Each connection runs in a thread of its own,
// with blocking reads and writes bounded by 10 s.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/openssl_ptr.h"
#include "support/net.h"

enum class ClientCertPolicy {
  kNone,     // asks for no certificate
  kRequest,  // asks for one, goes on without
  kRequire,  // refuses a client without one
};

// What the server saw of one client.
struct ClientSeen {
  bool established = false;               // the handshake completed
  std::optional<std::string> serverName;  // the SNI host name, when one was sent
  std::vector<std::string> alpnOffered;   // in the client's order; empty when none offered
  std::vector<uint16_t> groupsOffered;    // supported_groups, in the client's order
  int version = 0;                        // TLS1_2_VERSION, TLS1_3_VERSION
  uint16_t cipher = 0;                    // the suite's IANA identifier
  int group = 0;                          // NID of the key exchange group
  std::string clientCertDer;              // the client's leaf certificate; empty when none
};

class TlsServer {
 public:
  // certFile and keyFile are PEM files; address is 127.0.0.1 or ::1.
  TlsServer(const std::string& certFile, const std::string& keyFile,
            ClientCertPolicy policy = ClientCertPolicy::kNone, const char* address = "127.0.0.1");
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // False when the certificate, the key or the listener could not be set up.
  bool Ready() const { return ctx_ != nullptr && listener_.Get() >= 0; }
  int Port() const { return port_; }
  // Waits up to 10 s until `count` handshakes have ended, completed or failed, and returns the
  // sessions seen so far, in the order their handshakes ended. Sessions(0) does not wait.
  std::vector<ClientSeen> Sessions(size_t count) const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  SslCtxPtr ctx_;
  Socket listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ClientSeen> sessions_;
  std::vector<int> connections_;  // closed only by the destructor, so no number is reused early
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

// The DER form of the first certificate of a PEM file; empty when there is none.
std::string CertificateDer(const std::string& pemFile);
