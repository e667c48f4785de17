// The TLS server side of a tunnel: its certificates, client-certificate policy, client CA pool,
// pinned client certificates and custom settings, built once when the tunnel starts and only
// read afterwards, by every handshake of the tunnel at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/key_pair.h"
#include "common/openssl_ptr.h"
#include "config/records.h"
#include "tls/certificate_choice.h"
#include "tls/certificates.h"
#include "tls/custom_settings.h"
#include "tls/pin_check.h"

struct ServerContext {
  SslCtxPtr Ctx;
  std::vector<ServerCertificate> Certs;  // those that decoded, in the configured order
  bool VerifyChain = false;              // the policy verifies a presented certificate
  bool Pinning = false;                  // a presented certificate must be a pinned one
  PinSet Pins;
  CustomSettings Custom;  // the ALPN choice reads it during handshakes
};

// What building a server side gave. The warnings are whole status lines, in the order the
// steps met them, for the caller to print.
struct ServerBuild {
  std::unique_ptr<ServerContext> Context;  // absent when Unusable is set
  std::vector<std::string> Warnings;
  Error InvalidCustom;  // the custom settings string's error: the tunnel must not start
  Error Unusable;       // why no listener can serve with it (no certificate decoded, say)
};

// Builds the server side of a listen section whose certificates and CA files are loaded.
ServerBuild BuildServerContext(const TCPListen& listen, const std::string& endpoint, bool mono);

// A new server connection of the context, in accept state; null when memory runs out.
SslPtr NewServerSsl(const ServerContext& context);
