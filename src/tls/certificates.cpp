#include "tls/certificates.h"

#include <openssl/err.h>

#include <utility>

#include "common/status.h"

CertificateChain MakeCertificateChain(TlsKeyPair pair) {
  CertificateChain chain{std::move(pair), X509StackPtr(sk_X509_new_null())};
  for (size_t i = 1; chain.Intermediates && i < chain.Pair.Chain.size(); ++i) {
    X509_up_ref(chain.Pair.Chain[i].get());
    sk_X509_push(chain.Intermediates.get(), chain.Pair.Chain[i].get());
  }
  return chain;
}

void AddCaTexts(const List<CertItem>& caTexts, X509_STORE* store, bool mono,
                std::vector<std::string>& warnings, SSL_CTX* clientCas) {
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  if (!caTexts) return;
  for (const auto& item : *caTexts) {
    std::vector<X509Ptr> certs = CertificatesFromPem(item.CertPem);
    if (certs.empty())
      warnings.push_back(StatusLine(nullptr, false, -1, mono,
                                    "Falied to load CA certificate file: %s.", {item.CertFile}));
    for (const auto& cert : certs) {
      X509_STORE_add_cert(store, cert.get());
      if (clientCas) SSL_CTX_add_client_CA(clientCas, cert.get());
    }
  }
  ERR_clear_error();
}

std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}
