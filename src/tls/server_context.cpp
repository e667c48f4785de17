#include "tls/server_context.h"

#include <openssl/err.h>

#include <cctype>

#include "common/status.h"

namespace {

// The client-certificate policies by keyword; any other keyword asks for no certificate.
struct ClientAuthPolicy {
  const char* keyword;
  int verifyMode;
  bool verifyChain;
};
constexpr ClientAuthPolicy kPolicies[] = {
    {"request", SSL_VERIFY_PEER, false},
    {"any", SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, false},
    {"optional", SSL_VERIFY_PEER, true},
    {"required", SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, true},
};

std::string LowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Replaces the library's chain verification: verifies where the policy does, then compares the
// presented certificates with the pinned ones. A rejection sends bad_certificate.
int VerifyClient(X509_STORE_CTX* store, void* arg) {
  const auto& context = *static_cast<const ServerContext*>(arg);
  if (context.VerifyChain) {
    int ok = X509_verify_cert(store);
    if (ok <= 0) return ok;
  }
  if (context.Pinning && checkClientPin(context.Pins, PresentedPathDer(store))) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

// With several certificates: installs, per handshake, the one the client can take.
int SelectCertificate(SSL* ssl, void* arg) {
  const auto& context = *static_cast<const ServerContext*>(arg);
  const CertificateChain& chosen = ChooseCertificate(ssl, context.Certs).Chain;
  return SSL_use_cert_and_key(ssl, chosen.Pair.Chain.front().get(), chosen.Pair.PrivateKey.get(),
                              chosen.Intermediates.get(), 1) == 1
             ? 1
             : 0;
}

void LoadCertificates(const TCPListen& listen, bool mono, ServerBuild& build) {
  if (!listen.Certs) return;
  for (const auto& entry : *listen.Certs) {
    TlsKeyPair pair;
    Error err = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase, pair);
    if (err) {
      build.Warnings.push_back(StatusLine(
          &err, false, -1, mono, "Failed to load server certificate: %s.", {entry.CertFile}));
      continue;
    }
    build.Context->Certs.push_back(MakeServerCertificate(MakeCertificateChain(std::move(pair))));
  }
}

void SetClientPolicy(const TCPListen& listen, bool mono, ServerBuild& build) {
  ServerContext& context = *build.Context;
  SSL_CTX* ctx = context.Ctx.get();
  std::string keyword = LowerAscii(listen.ClientAuth);
  const ClientAuthPolicy* policy = nullptr;
  for (const auto& p : kPolicies)
    if (keyword == p.keyword) policy = &p;
  bool haveCas = listen.CADatas && !listen.CADatas->empty();
  // Named in the certificate request too, so that clients pick well.
  if (haveCas) AddCaTexts(listen.CADatas, SSL_CTX_get_cert_store(ctx), mono, build.Warnings, ctx);
  if (!policy) return;
  context.VerifyChain = policy->verifyChain;
  context.Pinning = listen.ClientVerify == "cert";
  int mode = policy->verifyMode;
  // The library never calls the check for a client that sends no certificate: once pinning is
  // on, such a client must be refused here.
  if (context.Pinning) {
    mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    context.Pins = MakePinSet(listen.CADatas);
  }
  if (context.VerifyChain && !haveCas) SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, mode, nullptr);
  if (!context.VerifyChain || context.Pinning)
    SSL_CTX_set_cert_verify_callback(ctx, VerifyClient, &context);
  ERR_clear_error();
}

Error InstallCertificates(ServerContext& context, const std::string& endpoint) {
  if (context.Certs.empty())
    return Error("listen tls " + endpoint + ": no server certificate could be loaded");
  SSL_CTX* ctx = context.Ctx.get();
  if (context.Certs.size() == 1) {
    // One certificate serves every handshake: no choice to make per handshake.
    const CertificateChain& cert = context.Certs.front().Chain;
    if (SSL_CTX_use_cert_and_key(ctx, cert.Pair.Chain.front().get(), cert.Pair.PrivateKey.get(),
                                 cert.Intermediates.get(), 1) != 1)
      return Error("listen tls " + endpoint + ": " + OpenSslReason());
    return Error();
  }
  SSL_CTX_set_cert_cb(ctx, SelectCertificate, &context);
  return Error();
}

}  // namespace

ServerBuild BuildServerContext(const TCPListen& listen, const std::string& endpoint, bool mono) {
  ServerBuild build;
  build.Context = std::make_unique<ServerContext>();
  ServerContext& context = *build.Context;
  context.Ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!context.Ctx) {
    build.Unusable = Error("listen tls " + endpoint + ": " + OpenSslReason());
    build.Context.reset();
    return build;
  }
  SSL_CTX* ctx = context.Ctx.get();
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A renegotiation would let a write read from the socket, behind the reading direction's back.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // Resumed sessions stay within the tunnel's own cache; with client certificates asked for,
  // the library refuses to resume at all without a context name.
  static const unsigned char kSessionContext[] = "quillgate";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  // One TLS 1.3 ticket per handshake is all a client resumes with; the library's second one
  // costs every full handshake an encryption and a record more.
  SSL_CTX_set_num_tickets(ctx, 1);

  LoadCertificates(listen, mono, build);
  SetClientPolicy(listen, mono, build);
  build.InvalidCustom = applyCustom(listen.Custom, context.Custom);
  if (!build.InvalidCustom) {
    if (Error err = ApplyToContext(context.Custom, ctx, true))
      build.Unusable = Error("listen tls " + endpoint + ": " + err.Text());
  }
  if (!build.Unusable) build.Unusable = InstallCertificates(context, endpoint);
  if (build.Unusable) build.Context.reset();
  return build;
}

SslPtr NewServerSsl(const ServerContext& context) {
  SslPtr ssl(SSL_new(context.Ctx.get()));
  if (ssl) SSL_set_accept_state(ssl.get());
  ERR_clear_error();
  return ssl;
}
