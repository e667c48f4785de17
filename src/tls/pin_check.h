// Certificate pinning of either side of a tunnel: a peer passes when one certificate it
// presented for itself equals, byte for byte, the decoded body of one PEM block of the side's
// ca_pem texts. Runs inside OpenSSL's certificate verification, after the library's own checks.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "config/records.h"

// The pinned certificates of one side: the decoded body of every PEM block (any type) of every
// ca_pem text, in entry order then block order. Decoded once at tunnel start.
struct PinSet {
  std::vector<std::string> Bodies;
};

PinSet MakePinSet(const List<CertItem>& caPem);

// True when one presented DER certificate equals one pinned body byte for byte. Nothing
// presented, or nothing pinned, never matches.
bool MatchesPin(const PinSet& pins, const std::vector<std::string>& presentedDer);

// The checks of a listener ("Failed to verify client certificate") and of a backend
// connection ("Failed to verify server certificate"): no error when MatchesPin holds.
Error checkClientPin(const PinSet& pins, const std::vector<std::string>& presentedDer);
Error checkServerPin(const PinSet& pins, const std::vector<std::string>& presentedDer);

// The DER encodings of the certificates the peer sent that vouch for it, leaf first: the leaf,
// whose key the handshake proves the peer holds, then in turn each sent certificate that issued
// the one before (names and signature checked). A sent certificate off that path proves
// nothing, since anyone may send a copy of a pinned certificate. Call it inside a cert-verify
// callback (SSL_CTX_set_cert_verify_callback), where the store's untrusted list is the peer's
// chain as sent. Empty when the store holds none.
std::vector<std::string> PresentedPathDer(X509_STORE_CTX* store);
