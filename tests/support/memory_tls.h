// In-memory TLS handshakes for unit tests of context settings: a client and a server SSL
// joined by a BIO pair, driven in turns on the calling thread, no sockets.
#pragma once

#include <memory>
#include <string>

#include "common/openssl_ptr.h"

// A fixture file's full path (certificates and keys made at build time).
std::string FixturePath(const std::string& name);

// A server context serving the certificate (chain) and key of the named fixture files.
SslCtxPtr MakeServerContext(const std::string& certFile, const std::string& keyFile);
// A client context that does not verify the server.
SslCtxPtr MakeClientContext();

struct Handshake {
  SslPtr client, server;
  bool ok = false;                   // both sides completed
  std::shared_ptr<int> clientAlert;  // the alert the client received, or -1
  int Alert() const { return clientAlert ? *clientAlert : -1; }
};

// Runs a handshake between new SSL objects of the two contexts, offering resume when given.
// After a success the client reads once, so TLS 1.3 session tickets reach it.
Handshake ShakeHands(SSL_CTX* server, SSL_CTX* client, SSL_SESSION* resume = nullptr);
