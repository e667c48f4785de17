// Key pair decoding: the PEM text of a certificate file and of a private key file, with a pass
// phrase for legacy encrypted keys ("DEK-Info"), become a certificate chain with its private
// key. Stateless: every call decodes afresh, and calls may run on many threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/openssl_ptr.h"

struct TlsKeyPair {
  std::vector<X509Ptr> Chain;  // leaf first, in the order of the certificate text
  EvpPkeyPtr PrivateKey;       // RSA, ECDSA or Ed25519
};

// Decodes every "CERTIFICATE" block of certPem and the first PEM block of keyPem (decrypted
// with passphrase when it carries "DEK-Info") and checks that the key belongs to the leaf. On
// failure pair stays empty and the error has a fixed text, never the pass phrase or key bytes;
// a pass phrase that does not open the key gives kIncorrectPassword (common/legacy_pem.h).
Error X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase,
                  TlsKeyPair& pair);

// The certificates a CA pool takes from PEM text: every "CERTIFICATE" block without headers
// whose body parses as X.509; other blocks are skipped.
std::vector<X509Ptr> CertificatesFromPem(std::string_view pem);
