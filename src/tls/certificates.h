// What the server and the client side of a tunnel share in building their TLS contexts: key
// pairs with the chain a handshake sends, CA texts loaded into a store, and OpenSSL's reason
// for a refusal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/key_pair.h"
#include "common/openssl_ptr.h"
#include "config/records.h"

inline void FreeX509Stack(STACK_OF(X509) * stack) {
  sk_X509_pop_free(stack, X509_free);
}
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpenSslDeleter<FreeX509Stack>>;

// A decoded key pair and the certificates after its leaf, made once so that handshakes only
// hand them over.
struct CertificateChain {
  TlsKeyPair Pair;
  X509StackPtr Intermediates;
};

CertificateChain MakeCertificateChain(TlsKeyPair pair);

// Every certificate of every CA text into store, each a trust anchor as given (partial chains
// too); with clientCas, also named in the certificate request of that context. A text without
// certificates adds the warning line "Falied to load CA certificate file: <file>.".
void AddCaTexts(const List<CertItem>& caTexts, X509_STORE* store, bool mono,
                std::vector<std::string>& warnings, SSL_CTX* clientCas = nullptr);

// The first error OpenSSL queued on this thread, as text; the queue is drained.
std::string OpenSslReason();
