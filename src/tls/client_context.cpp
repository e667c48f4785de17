#include "tls/client_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "common/status.h"

namespace {

bool IsIpLiteral(const std::string& name) {
  unsigned char address[16];
  return inet_pton(AF_INET, name.c_str(), address) == 1 ||
         inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// "cert": the library's own verification first, then the backend must have presented a pinned
// certificate. A rejection sends bad_certificate.
int VerifyServer(X509_STORE_CTX* store, void* arg) {
  const auto& context = *static_cast<const ClientContext*>(arg);
  int ok = X509_verify_cert(store);
  if (ok <= 0) return ok;
  if (checkServerPin(context.Pins, PresentedPathDer(store))) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

// With several client certificates: the first that suits the backend's request, else none.
int SelectCertificate(SSL* ssl, void* arg) {
  const auto& context = *static_cast<const ClientContext*>(arg);
  for (const auto& cert : context.Certs) {
    X509* leaf = cert.Pair.Chain.front().get();
    int flags = SSL_check_chain(ssl, leaf, cert.Pair.PrivateKey.get(), nullptr);
    ERR_clear_error();
    if ((flags & CERT_PKEY_VALID) == 0) continue;
    int ok =
        SSL_use_cert_and_key(ssl, leaf, cert.Pair.PrivateKey.get(), cert.Intermediates.get(), 1);
    ERR_clear_error();
    return ok == 1 ? 1 : 0;
  }
  return 1;
}

void LoadCertificates(const TCPConnect& connect, const std::string& name, bool mono,
                      ClientContext& context) {
  if (!connect.Certs) return;
  for (size_t i = 0; i < connect.Certs->size(); ++i) {
    const CertKeyPair& entry = (*connect.Certs)[i];
    TlsKeyPair pair;
    if (Error err = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase, pair)) {
      context.Warnings.push_back(StatusLine(
          &err, false, -1, mono, "Failed to load client certificate and private key: %s - %d.",
          {name, static_cast<int>(i)}));
      continue;
    }
    context.Certs.push_back(MakeCertificateChain(std::move(pair)));
  }
}

Error InstallCertificates(ClientContext& context) {
  SSL_CTX* ctx = context.Ctx.get();
  if (context.Certs.size() == 1) {
    const CertificateChain& cert = context.Certs.front();
    if (SSL_CTX_use_cert_and_key(ctx, cert.Pair.Chain.front().get(), cert.Pair.PrivateKey.get(),
                                 cert.Intermediates.get(), 1) != 1)
      return Error(OpenSslReason());
  } else if (context.Certs.size() > 1) {
    SSL_CTX_set_cert_cb(ctx, SelectCertificate, &context);
  }
  return Error();
}

// The root pool: every certificate of the CA texts, each a trust anchor as given, when a ca list
// is configured; the system's trusted roots otherwise.
void SetRoots(const TCPConnect& connect, bool mono, ClientContext& context) {
  SSL_CTX* ctx = context.Ctx.get();
  bool haveCas = connect.CACerts && !connect.CACerts->empty();
  if (!haveCas) {
    SSL_CTX_set_default_verify_paths(ctx);
    ERR_clear_error();
    return;
  }
  AddCaTexts(connect.CADatas, SSL_CTX_get_cert_store(ctx), mono, context.Warnings);
}

}  // namespace

ClientBuild BuildClientContext(const TCPConnect& connect, const std::string& name, bool mono) {
  ClientBuild build;
  build.Context = std::make_unique<ClientContext>();
  ClientContext& context = *build.Context;
  context.Ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!context.Ctx) {
    build.Unusable = Error(OpenSslReason());
    build.Context.reset();
    return build;
  }
  SSL_CTX* ctx = context.Ctx.get();
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A renegotiation would let a write read from the socket, behind the reading direction's back.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  context.ServerName = connect.ServerName.empty() ? connect.Addr : connect.ServerName;
  context.ServerNameIsIp = IsIpLiteral(context.ServerName);
  context.Skip = connect.ServerVerify == "skip";
  context.Pinning = connect.ServerVerify == "cert";

  LoadCertificates(connect, name, mono, context);
  if (!context.Skip) SetRoots(connect, mono, context);
  if (context.Skip) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (context.Pinning) {
      context.Pins = MakePinSet(connect.CADatas);
      SSL_CTX_set_cert_verify_callback(ctx, VerifyServer, &context);
    }
  }
  CustomSettings custom;
  build.InvalidCustom = applyCustom(connect.Custom, custom);
  if (!build.InvalidCustom) build.Unusable = ApplyToContext(custom, ctx, false);
  if (!build.Unusable) build.Unusable = InstallCertificates(context);
  if (build.Unusable) build.Context.reset();
  return build;
}

SslPtr NewClientSsl(const ClientContext& context, Error& err) {
  SslPtr ssl(SSL_new(context.Ctx.get()));
  if (!ssl) {
    err = Error(OpenSslReason());
    return ssl;
  }
  SSL_set_connect_state(ssl.get());
  const std::string& name = context.ServerName;
  bool ok = true;
  if (context.ServerNameIsIp) {
    // Verified as an address, and never announced: server names are host names only.
    if (!context.Skip) ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  } else if (!name.empty()) {
    ok = SSL_set_tlsext_host_name(ssl.get(), name.c_str()) == 1;
    if (ok && !context.Skip) {
      // Modern clients ignore a certificate's common name; so does this one.
      SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      ok = SSL_set1_host(ssl.get(), name.c_str()) == 1;
    }
  } else if (!context.Skip) {
    // Without a name the chain alone would pass a certificate made out for anyone.
    err = Error("no server name to verify the backend's certificate for");
    ssl.reset();
    return ssl;
  }
  if (!ok) {
    err = Error(OpenSslReason());
    ssl.reset();
  }
  ERR_clear_error();
  return ssl;
}
