// Which of a listener's server certificates a handshake gets: the first, in the configured
// order, whose names cover the server name the client asked for and whose key the client can
// take, else the first. Chosen from what the ClientHello itself offers (signature schemes,
// curves, cipher suites), never from the library's own verdicts, which depend on how far the
// handshake has got when the choice is made.
#pragma once

#include <openssl/types.h>

#include <vector>

#include "tls/certificates.h"

// A server certificate with what the choice looks at in its key, worked out once.
struct ServerCertificate {
  CertificateChain Chain;
  int KeyType = 0;  // EVP_PKEY_RSA, EVP_PKEY_EC or EVP_PKEY_ED25519
  int Curve = 0;    // an EC key's named curve (NID), NID_undef for other keys
};

ServerCertificate MakeServerCertificate(CertificateChain chain);

// The certificate for the handshake of ssl, from inside the library's certificate callback,
// once the ClientHello is read and the version chosen. certs is not empty.
const ServerCertificate& ChooseCertificate(SSL* ssl, const std::vector<ServerCertificate>& certs);
