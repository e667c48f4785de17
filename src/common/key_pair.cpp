// d2i_RSAPrivateKey and d2i_ECPrivateKey are the strict PKCS #1 and SEC 1 parsers that tell the
// formats apart; OpenSSL 3.0 marks them deprecated without a strict replacement.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "common/key_pair.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <optional>

#include "common/legacy_pem.h"
#include "common/pem.h"

namespace {

const unsigned char* Der(const std::string& bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

std::string TypeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) out += (i ? " " : "") + types[i];
  return out + "]";
}

// Parses DER that must be one whole certificate.
Error ParseCertificate(const std::string& der, X509Ptr& cert) {
  const unsigned char* p = Der(der);
  cert.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    ERR_clear_error();
    return Error("x509: malformed certificate");
  }
  if (p != Der(der) + der.size()) {
    cert.reset();
    return Error("x509: trailing data");
  }
  return {};
}

EvpPkeyPtr ParsePkcs1(const std::string& der) {
  const unsigned char* p = Der(der);
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (rsa == nullptr) return nullptr;
  EvpPkeyPtr key(EVP_PKEY_new());
  if (p != Der(der) + der.size() || !key || EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
    RSA_free(rsa);
    return nullptr;
  }
  return key;
}

// nullopt when der is no PKCS #8 structure; a null key when its algorithm is not taken.
std::optional<EvpPkeyPtr> ParsePkcs8(const std::string& der, Error& unknownType) {
  const unsigned char* p = Der(der);
  Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info || p != Der(der) + der.size()) return std::nullopt;
  EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return std::nullopt;
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
      return key;
    case EVP_PKEY_X25519:  // a key the certificate parser knows, but not one to sign with
      unknownType = Error("tls: found unknown private key type in PKCS#8 wrapping");
      return EvpPkeyPtr();
    default:
      return std::nullopt;
  }
}

EvpPkeyPtr ParseSec1(const std::string& der) {
  const unsigned char* p = Der(der);
  EC_KEY* ec = d2i_ECPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (ec == nullptr) return nullptr;
  EvpPkeyPtr key(EVP_PKEY_new());
  if (p != Der(der) + der.size() || !key || EVP_PKEY_assign_EC_KEY(key.get(), ec) != 1) {
    EC_KEY_free(ec);
    return nullptr;
  }
  return key;
}

Error ParsePrivateKey(const std::string& der, EvpPkeyPtr& key) {
  key = ParsePkcs1(der);
  if (!key) {
    Error unknownType;
    if (auto pkcs8 = ParsePkcs8(der, unknownType)) {
      if (unknownType) return unknownType;
      key = std::move(*pkcs8);
    }
  }
  if (!key) key = ParseSec1(der);
  ERR_clear_error();
  if (!key) return Error("tls: failed to parse private key");
  return {};
}

// Whether der is a private key in an encoding the parsers know, whatever its key type.
bool HoldsKeyEncoding(const std::string& der) {
  Error unknownType;
  bool known = ParsePkcs1(der) || ParsePkcs8(der, unknownType) || unknownType || ParseSec1(der);
  ERR_clear_error();
  return known;
}

// Step 1 to 4: the key block to pair, decrypted when it carries "DEK-Info"; nullopt when the
// key text holds no block.
Error KeyInput(std::string_view keyPem, std::string_view passphrase,
               std::optional<PemBlock>& input) {
  std::string_view rest;
  input = DecodePem(keyPem, rest);
  if (!input || input->Headers.count("DEK-Info") == 0) return {};
  std::string plain;
  if (Error err = DecryptPemBlock(*input, passphrase, plain)) return err;
  // A wrong pass phrase passes the padding check about once in 256 tries; the bytes it gives
  // are then no key at all. The right one always gives a key: say which it was, so the
  // pass phrase is asked for again rather than the key file called broken.
  if (!HoldsKeyEncoding(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error(std::string(kIncorrectPassword));
  }
  OPENSSL_cleanse(input->Bytes.data(), input->Bytes.size());
  input->Bytes = std::move(plain);
  input->Headers.clear();
  return {};
}

Error CertificateBlocks(std::string_view certPem, std::vector<std::string>& ders) {
  std::vector<std::string> skipped;
  std::string_view rest = certPem;
  while (auto block = DecodePem(rest, rest)) {
    if (block->Type == "CERTIFICATE")
      ders.push_back(std::move(block->Bytes));
    else
      skipped.push_back(block->Type);
  }
  if (!ders.empty()) return {};
  if (skipped.empty()) return Error("tls: failed to find any PEM data in certificate input");
  if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY"))
    return Error(
        "tls: failed to find certificate PEM data in certificate input, but did find a private "
        "key; PEM inputs may have been switched");
  return Error(
      "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
      "blocks of the following types: " +
      TypeList(skipped));
}

Error CheckKeyBlock(const std::optional<PemBlock>& key) {
  if (!key) return Error("tls: failed to find any PEM data in key input");
  if (key->Type == "PRIVATE KEY" || key->Type.ends_with(" PRIVATE KEY")) return {};
  if (key->Type == "CERTIFICATE")
    return Error("tls: found a certificate rather than a key in the PEM for the private key");
  return Error(
      "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
      "skipping PEM blocks of the following types: " +
      TypeList({key->Type}));
}

Error MatchKey(X509* leaf, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  ERR_clear_error();
  int pubType = pub ? EVP_PKEY_get_base_id(pub) : EVP_PKEY_NONE;
  if (pubType != EVP_PKEY_RSA && pubType != EVP_PKEY_EC && pubType != EVP_PKEY_ED25519)
    return Error("tls: unknown public key algorithm");
  if (EVP_PKEY_get_base_id(key) != pubType)
    return Error("tls: private key type does not match public key type");
  if (EVP_PKEY_eq(pub, key) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return {};
}

}  // namespace

Error X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase,
                  TlsKeyPair& pair) {
  pair = TlsKeyPair();
  std::optional<PemBlock> keyBlock;
  if (Error err = KeyInput(keyPem, passphrase, keyBlock)) return err;
  std::vector<std::string> ders;
  if (Error err = CertificateBlocks(certPem, ders)) return err;
  if (Error err = CheckKeyBlock(keyBlock)) return err;

  TlsKeyPair result;
  X509Ptr leaf;
  if (Error err = ParseCertificate(ders[0], leaf)) return err;
  Error err = ParsePrivateKey(keyBlock->Bytes, result.PrivateKey);
  OPENSSL_cleanse(keyBlock->Bytes.data(), keyBlock->Bytes.size());
  if (err) return err;
  if (Error err = MatchKey(leaf.get(), result.PrivateKey.get())) return err;
  result.Chain.push_back(std::move(leaf));
  // The TLS library can only send certificates it has parsed, so a broken chain certificate is
  // reported here rather than failing every handshake later.
  for (size_t i = 1; i < ders.size(); ++i) {
    X509Ptr cert;
    if (Error err = ParseCertificate(ders[i], cert))
      return Error("x509: chain certificate " + std::to_string(i) + ": " + err.Text());
    result.Chain.push_back(std::move(cert));
  }
  pair = std::move(result);
  return {};
}

std::vector<X509Ptr> CertificatesFromPem(std::string_view pem) {
  std::vector<X509Ptr> certs;
  std::string_view rest = pem;
  while (auto block = DecodePem(rest, rest)) {
    if (block->Type != "CERTIFICATE" || !block->Headers.empty()) continue;
    X509Ptr cert;
    if (!ParseCertificate(block->Bytes, cert)) certs.push_back(std::move(cert));
  }
  return certs;
}
