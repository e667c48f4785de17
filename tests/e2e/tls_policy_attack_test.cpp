// Hostile clients against the built binary's TLS listeners: clients that each client-certificate
// policy and pin must refuse (expired, from an unknown CA, chains that only look pinned, a
// pinned certificate without its key). A refused client must never reach the backend.
// The keyless client is built with OpenSSL's EC_KEY_METHOD, which 3.0 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/net.h"
#include "support/process.h"
#include "support/serving_daemon.h"
#include "support/tls_client.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string Hostile(const std::string& name) {
  return std::string(QUILLGATE_FIXTURE_DIR) + "/hostile/" + name;
}

X509Ptr ReadCertificate(const std::string& file) {
  BioPtr in(BIO_new_file(file.c_str(), "r"));
  return X509Ptr(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::string Der(X509* cert) {
  int len = cert ? i2d_X509(cert, nullptr) : 0;
  std::string der(static_cast<size_t>(std::max(len, 0)), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (len > 0) i2d_X509(cert, &out);
  return der;
}

// --- A client that presents a pinned certificate without holding its key ----------------------

// Signatures "by" the impostor's key come from this unrelated key instead.
EC_KEY* OtherSigner() {
  static EC_KEY* key = [] {
    EC_KEY* k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    EC_KEY_generate_key(k);
    return k;
  }();
  return key;
}

int SignWithOtherKey(int type, const unsigned char* digest, int digestLen, unsigned char* sig,
                     unsigned int* sigLen, const BIGNUM*, const BIGNUM*, EC_KEY*) {
  return ECDSA_sign(type, digest, digestLen, sig, sigLen, OtherSigner());
}

const EC_KEY_METHOD* ImpostorMethod() {
  static EC_KEY_METHOD* method = [] {
    EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_get_default_method());
    EC_KEY_METHOD_set_sign(m, SignWithOtherKey, nullptr, nullptr);
    return m;
  }();
  return method;
}

// A client context that sends the (P-256) certificate of `certFile` and answers the
// CertificateVerify with a signature of another key. OpenSSL refuses to pair a certificate
// with a key that is not its own, so the "key" is the certificate's own public key with a
// signing method of ours, set as the certificate's key object too: the pair then matches, and
// the certificate's DER stays byte for byte the pinned one (checked by the test).
std::unique_ptr<TlsClientContext> KeylessClient(const std::string& certFile, int maxVersion,
                                                std::string& sentDer) {
  TlsClientOptions opts;
  opts.maxVersion = maxVersion;
  opts.timeout = 3s;
  auto ctx = std::make_unique<TlsClientContext>(opts);
  X509Ptr cert = ReadCertificate(certFile);
  if (!cert) return nullptr;
  const EC_KEY* pub = EVP_PKEY_get0_EC_KEY(X509_get0_pubkey(cert.get()));
  if (!pub) return nullptr;
  EC_KEY* impostor = EC_KEY_new();
  EC_KEY_set_method(impostor, ImpostorMethod());
  EC_KEY_set_group(impostor, EC_KEY_get0_group(pub));
  EC_KEY_set_public_key(impostor, EC_KEY_get0_public_key(pub));
  EvpPkeyPtr key(EVP_PKEY_new());
  EVP_PKEY_assign_EC_KEY(key.get(), impostor);
  if (X509_set_pubkey(cert.get(), key.get()) != 1 ||
      SSL_CTX_use_cert_and_key(ctx->Get(), cert.get(), key.get(), nullptr, 1) != 1)
    return nullptr;
  sentDer = Der(cert.get());
  return ctx;
}

// --- Client-certificate policies and pins
// ---------------------------------------------------------

// The hostile clients, in the order of the table's columns.
struct ClientKind {
  const char* name;
  const char* cert;  // the file sent (with its chain), "" for no certificate
  const char* key;   // its key; "" with a certificate: the keyless impostor
};
constexpr std::array<ClientKind, 8> kClients{{
    {"the pinned certificate, with its key", "pinned.pem", "pinned.key"},
    {"the pinned certificate, without its key", "pinned.pem", ""},
    {"expired, from the CA", "expired-client.pem", "expired-client.key"},
    {"from an unknown CA", "stranger-client.pem", "stranger-client.key"},
    {"for another name, from the CA", "elsewhere-client.pem", "elsewhere-client.key"},
    {"issued by the pinned intermediate, sent with it", "inter-client-chain.pem",
     "inter-client.key"},
    {"from the CA, the pinned intermediate appended", "root-client-plus-inter.pem",
     "root-client.key"},
    {"self-signed, the pinned intermediate appended", "self-client-plus-inter.pem",
     "self-client.key"},
}};

// One cell: '+' connects; otherwise refused with the alert: 'k' decrypt_error (the signature
// does not fit the certificate), 'e' certificate_expired, 'u' unknown_ca, 'p' bad_certificate
// (the pin check).
int AlertOf(char cell) {
  switch (cell) {
    case 'k':
      return SSL_AD_DECRYPT_ERROR;
    case 'e':
      return SSL_AD_CERTIFICATE_EXPIRED;
    case 'u':
      return SSL_AD_UNKNOWN_CA;
    case 'p':
      return SSL_AD_BAD_CERTIFICATE;
  }
  return -1;
}

// Every tunnel lists the CA, the pinned intermediate and the pinned self-signed client: all
// three are trust anchors for verification and pins for "cert". A client certificate names no
// host, so the name it was issued for plays no part.
struct Policy {
  const char* clientAuth;
  const char* clientVerify;
  const char* cells;  // one per client kind
};
constexpr Policy kPolicies[] = {
    {"no", "", "++++++++"},
    {"request", "", "+k++++++"},
    {"any", "", "+k++++++"},
    {"optional", "", "+keu+++u"},
    {"required", "", "+keu+++u"},
    {"no", "cert", "++++++++"},
    // Only a pinned certificate that vouches for the leaf counts: the leaf itself, or an
    // issuer of it that the client sent. A pinned certificate merely appended does not.
    {"request", "cert", "+kppp+pp"},
    {"any", "cert", "+kppp+pp"},
    {"optional", "cert", "+keup+pu"},
    {"required", "cert", "+keup+pu"},
};

json PolicyTunnel(const Policy& policy, int port, int backendPort) {
  json ca = {Hostile("root.pem"), Hostile("inter.pem"), Hostile("pinned.pem")};
  return {{"listen",
           {{"address", "127.0.0.1"},
            {"port", port},
            {"certs", {{{"cert", Hostile("server.pem")}, {"key", Hostile("server.key")}}}},
            {"client-auth", policy.clientAuth},
            {"client-verify", policy.clientVerify},
            {"ca", ca}}},
          {"connect", {{"address", "127.0.0.1"}, {"port", backendPort}, {"timeout", 5}}}};
}

// The client context of one kind, capped at `version`; the keyless impostor must send the pin.
void MakeClient(const ClientKind& kind, int version, std::unique_ptr<TlsClientContext>& ctx) {
  if (*kind.key != '\0') {
    TlsClientOptions opts;
    opts.cert = Hostile(kind.cert);
    opts.key = Hostile(kind.key);
    opts.maxVersion = version;
    opts.timeout = 3s;
    ctx = std::make_unique<TlsClientContext>(opts);
  } else {
    std::string sent;
    ctx = KeylessClient(Hostile(kind.cert), version, sent);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sent, Der(ReadCertificate(Hostile(kind.cert)).get()))
        << "the impostor must send the pin";
  }
  ASSERT_EQ(ctx->SetupError(), "") << kind.name;
}

// One client against one tunnel: served, or refused with the cell's alert and no byte through.
void ExpectCell(char cell, int port, TlsClientContext& ctx, const EchoBackend& backend) {
  size_t before = backend.Received();
  TlsClient client(port, ctx);
  if (cell == '+') {
    EXPECT_TRUE(client.RoundTrip())
        << client.Handshake().error << ", alert " << AlertName(client.Alert());
    return;
  }
  // A TLS 1.3 client learns of the refusal only by reading; data it sent first could turn the
  // server's close into a reset that overtakes the alert.
  client.Receive(1);
  EXPECT_EQ(AlertName(client.Alert()), AlertName(AlertOf(cell))) << client.Handshake().error;
  EXPECT_FALSE(client.RoundTrip());
  EXPECT_EQ(backend.Received(), before) << "a refused client's bytes reached the backend";
}

TEST(HostileClients, EveryPolicyRefusesWhatItMustAndNothingReachesTheBackend) {
  EchoBackend backend;
  ServingDaemon daemon;
  ASSERT_TRUE(daemon.Start(std::size(kPolicies), [&](const std::vector<int>& ports) {
    std::vector<json> tunnels;
    for (size_t r = 0; r < std::size(kPolicies); ++r)
      tunnels.push_back(PolicyTunnel(kPolicies[r], ports[r], backend.Port()));
    return tunnels;
  })) << daemon.Proc().Errors();
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    for (size_t k = 0; k < kClients.size(); ++k) {
      const ClientKind& kind = kClients[k];
      std::unique_ptr<TlsClientContext> ctx;
      ASSERT_NO_FATAL_FAILURE(MakeClient(kind, version, ctx));
      for (size_t r = 0; r < std::size(kPolicies); ++r) {
        const Policy& policy = kPolicies[r];
        SCOPED_TRACE(std::string("client-auth \"") + policy.clientAuth + "\", client-verify \"" +
                     policy.clientVerify + "\", client " + kind.name + ", " +
                     (version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2"));
        ExpectCell(policy.cells[k], daemon.Port(r), *ctx, backend);
      }
    }
  }
  // Refused handshakes end their relays without a word.
  EXPECT_EQ(Count(daemon.Proc().Errors(), "WARNING"), 0u) << daemon.Proc().Errors();
}

}  // namespace
