#include "tls/certificate_choice.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

namespace {

int NamedCurve(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return NID_undef;
  char name[80];
  int nid = NID_undef;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, nullptr) == 1) {
    nid = OBJ_sn2nid(name);
    if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  }
  ERR_clear_error();
  return nid;
}

bool NameMatches(X509* leaf, const char* serverName) {
  if (serverName == nullptr) return true;
  return X509_check_host(leaf, serverName, std::strlen(serverName),
                         X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                         nullptr) == 1;
}

// What a signature scheme, by its TLS code point, signs with.
struct Scheme {
  int keyType;
  int curve;     // TLS 1.3 ECDSA binds the curve to the scheme; below it any curve signs
  int hashBits;  // the strength the security level weighs
  bool tls13;    // TLS 1.3 takes it; every scheme here is one TLS 1.2 takes
};

// The strength of a hash by the code TLS 1.2 gives it: MD5, SHA-1, SHA-224, SHA-256, SHA-384,
// SHA-512. MD5 and SHA-1 fall below the 80 bits of level 1.
int HashBits(uint8_t hash) {
  static constexpr int kBits[] = {-1, 39, 63, 112, 128, 192, 256};
  return hash < std::size(kBits) ? kBits[hash] : -1;
}

// False for schemes that no key a listener loads (RSA, EC, Ed25519) can make.
bool Decode(uint16_t code, Scheme& scheme) {
  uint8_t high = code >> 8, low = code & 0xff;
  if (high == 0x08) {
    // The newer block: rsa_pss_rsae_sha256/384/512 and ed25519. RSA-PSS and Ed448 keys are
    // not loaded.
    if (low >= 0x04 && low <= 0x06)
      scheme = {EVP_PKEY_RSA, NID_undef, HashBits(low), true};
    else if (low == 0x07)
      scheme = {EVP_PKEY_ED25519, NID_undef, 128, true};
    else
      return false;
    return true;
  }
  // The schemes TLS 1.2 took over: the hash in the high byte, the signature in the low one.
  int bits = HashBits(high);
  if (bits < 0) return false;
  if (low == 0x01) {
    scheme = {EVP_PKEY_RSA, NID_undef, bits, false};  // PKCS #1 signs no TLS 1.3 handshake
    return true;
  }
  if (low != 0x03) return false;
  int curve = high == 4   ? NID_X9_62_prime256v1
              : high == 5 ? NID_secp384r1
              : high == 6 ? NID_secp521r1
                          : NID_undef;
  scheme = {EVP_PKEY_EC, curve, bits, curve != NID_undef};
  return true;
}

// The least strength each security level admits, as the library's documentation gives it.
int LeastBits(SSL* ssl) {
  static constexpr int kBits[] = {0, 80, 112, 128, 192, 256};
  int level = std::clamp(SSL_get_security_level(ssl), 0, 5);
  return kBits[level];
}

bool SchemeFits(uint16_t code, const ServerCertificate& cert, bool tls13, int leastBits) {
  Scheme scheme;
  if (!Decode(code, scheme) || scheme.keyType != cert.KeyType || scheme.hashBits < leastBits)
    return false;
  if (!tls13) return true;
  return scheme.tls13 && (scheme.curve == NID_undef || scheme.curve == cert.Curve);
}

// Some scheme the client offers signs with the key. The client's own list, as the ClientHello
// carries it: the list shared with the server is not made yet when the choice runs, at least
// on OpenSSL 3.0.
bool SignatureFits(SSL* ssl, const ServerCertificate& cert, bool tls13) {
  int count = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  // Without the extension TLS 1.2 signs with the suite's default (SHA-1): the suite decides.
  if (count <= 0) return true;
  int leastBits = LeastBits(ssl);
  for (int i = 0; i < count; ++i) {
    unsigned char sig = 0, hash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &sig, &hash);
    if (SchemeFits(static_cast<uint16_t>(hash << 8 | sig), cert, tls13, leastBits)) return true;
  }
  return false;
}

// Below TLS 1.3 an ECDSA key must lie on a curve the client names, if it names any.
bool CurveFits(SSL* ssl, const ServerCertificate& cert) {
  if (cert.KeyType != EVP_PKEY_EC) return true;
  int count = SSL_get1_curves(ssl, nullptr);
  if (count <= 0) return true;
  std::vector<int> curves(static_cast<size_t>(count));
  SSL_get1_curves(ssl, curves.data());
  return std::find(curves.begin(), curves.end(), cert.Curve) != curves.end();
}

bool Enabled(STACK_OF(SSL_CIPHER) * enabled, const SSL_CIPHER* suite) {
  uint32_t id = SSL_CIPHER_get_id(suite);
  for (int i = 0; enabled && i < sk_SSL_CIPHER_num(enabled); ++i)
    if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(enabled, i)) == id) return true;
  return false;
}

// Below TLS 1.3 the suite carries the authentication: some suite that the client offers and
// the listener enables must fit the key and be one the handshake can complete.
bool SuiteFits(SSL* ssl, const ServerCertificate& cert) {
  int auth = cert.KeyType == EVP_PKEY_RSA ? NID_auth_rsa : NID_auth_ecdsa;
  bool sharedGroup = SSL_get_shared_group(ssl, -1) > 0;
  bool beforeTls12 = SSL_version(ssl) < TLS1_2_VERSION;
  STACK_OF(SSL_CIPHER)* offered = SSL_get_client_ciphers(ssl);
  STACK_OF(SSL_CIPHER)* enabled = SSL_get_ciphers(ssl);
  for (int i = 0; offered && i < sk_SSL_CIPHER_num(offered); ++i) {
    const SSL_CIPHER* suite = sk_SSL_CIPHER_value(offered, i);
    // The TLS 1.3 suites a client offers too name no authentication and do not count.
    if (SSL_CIPHER_get_auth_nid(suite) != auth) continue;
    // ECDHE needs a group both sides take; the listener sets no DH parameters for DHE.
    int kx = SSL_CIPHER_get_kx_nid(suite);
    if (kx != NID_kx_rsa && !(kx == NID_kx_ecdhe && sharedGroup)) continue;
    if (beforeTls12 && std::string_view(SSL_CIPHER_get_version(suite)) == "TLSv1.2") continue;
    if (Enabled(enabled, suite)) return true;
  }
  return false;
}

bool Fits(SSL* ssl, const ServerCertificate& cert, const char* serverName, bool tls13) {
  if (!NameMatches(cert.Chain.Pair.Chain.front().get(), serverName)) return false;
  if (!SignatureFits(ssl, cert, tls13)) return false;
  // In TLS 1.3 neither the key exchange groups nor the suites depend on the certificate.
  return tls13 || (CurveFits(ssl, cert) && SuiteFits(ssl, cert));
}

}  // namespace

ServerCertificate MakeServerCertificate(CertificateChain chain) {
  EVP_PKEY* key = chain.Pair.PrivateKey.get();
  int type = EVP_PKEY_get_base_id(key);
  int curve = NamedCurve(key);
  return {std::move(chain), type, curve};
}

const ServerCertificate& ChooseCertificate(SSL* ssl, const std::vector<ServerCertificate>& certs) {
  const char* serverName = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  bool tls13 = SSL_version(ssl) >= TLS1_3_VERSION;
  for (const auto& cert : certs)
    if (Fits(ssl, cert, serverName, tls13)) return cert;
  return certs.front();
}
