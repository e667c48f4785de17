/*
 * Decides whether a peer's certificates include a pinned one, by comparing raw DER bytes.
 * MakePinSet decodes the configured texts once; at each handshake PresentedPathDer walks from the
 * leaf through its issuers, and its result goes to checkClientPin or checkServerPin, which differ
 * only in their message.
 */
#include "tls/pin_check.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string_view>

#include "common/pem.h"

PinSet MakePinSet(const List<CertItem>& caPem) {
  PinSet pins;
  if (!caPem) return pins;
  for (const CertItem& item : *caPem) {
    std::string_view rest = item.CertPem;
    // The view rest is both input and output, so each pass resumes after the block just decoded; a
    // text with three blocks adds three bodies.
    while (std::optional<PemBlock> block = DecodePem(rest, rest))
      pins.Bodies.push_back(std::move(block->Bytes));
  }
  return pins;
}

bool MatchesPin(const PinSet& pins, const std::vector<std::string>& presentedDer) {
  for (const std::string& der : presentedDer)
    if (std::find(pins.Bodies.begin(), pins.Bodies.end(), der) != pins.Bodies.end()) return true;
  return false;
}

Error checkClientPin(const PinSet& pins, const std::vector<std::string>& presentedDer) {
  if (MatchesPin(pins, presentedDer)) return {};
  return Error("Failed to verify client certificate");
}

Error checkServerPin(const PinSet& pins, const std::vector<std::string>& presentedDer) {
  if (MatchesPin(pins, presentedDer)) return {};
  return Error("Failed to verify server certificate");
}

namespace {

std::string DerOf(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return "";
  std::string der(static_cast<size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  // i2d_X509 advances out past the bytes written, so der itself is returned; a failed or differing
  // second encoding gives "", which the caller leaves out.
  return i2d_X509(cert, &out) == len ? der : "";
}

// The sent certificate, not yet on the path, that issued `cert` and whose key signed it.
X509* SentIssuer(STACK_OF(X509) * sent, X509* cert, std::vector<bool>& onPath) {
  for (int i = 1; i < sk_X509_num(sent); ++i) {
    X509* candidate = sk_X509_value(sent, i);
    if (onPath[static_cast<size_t>(i)] || X509_check_issued(candidate, cert) != X509_V_OK) continue;
    EVP_PKEY* key = X509_get0_pubkey(candidate);
    // X509_check_issued compares names and extensions, not the signature, so the key check is what
    // proves issuance.
    if (key && X509_verify(cert, key) == 1) {
      onPath[static_cast<size_t>(i)] = true;
      return candidate;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> PresentedPathDer(X509_STORE_CTX* store) {
  std::vector<std::string> ders;
  STACK_OF(X509)* sent = store ? X509_STORE_CTX_get0_untrusted(store) : nullptr;
  if (sk_X509_num(sent) <= 0) return ders;
  std::vector<bool> onPath(static_cast<size_t>(sk_X509_num(sent)), false);
  // Marking the leaf and each issuer found ends the walk: a self-signed root matches itself as
  // issuer but is already marked.
  onPath[0] = true;
  for (X509* cert = sk_X509_value(sent, 0); cert; cert = SentIssuer(sent, cert, onPath))
    if (std::string der = DerOf(cert); !der.empty()) ders.push_back(std::move(der));
  // Failed signature checks leave entries in the thread's OpenSSL error queue, which later SSL
  // calls could mistake for their own.
  ERR_clear_error();
  return ders;
}
