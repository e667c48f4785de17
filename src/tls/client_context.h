// The TLS client side of a tunnel (its backend connections): client certificates, the root
// pool, how the backend's certificate is verified, pinned backend certificates and custom
// settings. Built once when the tunnel starts; every connection then takes its own SSL object
// from it, with its own server name, and the console shows the warnings of the build again for
// every connection, as a fresh build per connection would print them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/key_pair.h"
#include "common/openssl_ptr.h"
#include "config/records.h"
#include "tls/certificates.h"
#include "tls/custom_settings.h"
#include "tls/pin_check.h"

struct ClientContext {
  SslCtxPtr Ctx;
  std::vector<CertificateChain> Certs;  // those that decoded, in the configured order
  bool Skip = false;                    // server-verify "skip": no verification at all
  bool Pinning = false;                 // server-verify "cert": verified, then pinned
  PinSet Pins;
  std::string ServerName;  // what the backend's certificate must be valid for
  bool ServerNameIsIp = false;
  std::vector<std::string> Warnings;  // whole status lines, repeated for every connection
};

struct ClientBuild {
  std::unique_ptr<ClientContext> Context;  // absent when Unusable is set
  Error InvalidCustom;  // the custom settings string's error: the tunnel must not start
  Error Unusable;       // the TLS library refused to make the context
};

// Builds the client side of a connect section whose files are loaded; `name` is the tunnel's
// label, for the warnings.
ClientBuild BuildClientContext(const TCPConnect& connect, const std::string& name, bool mono);

// A new client connection of the context, in connect state, with its server name and
// verification target set; null with an error when the library refuses.
SslPtr NewClientSsl(const ClientContext& context, Error& err);
