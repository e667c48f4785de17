#include "main/tls/pin_check.h"

#include <openssl/x509.h>

#include <algorithm>
#include <string_view>

#include "common/pem.h"

PinSet MakePinSet(const List<CertItem>& caPem) {
  PinSet pins;
  if (!caPem) return pins;
  for (const CertItem& item : *caPem) {
    std::string_view rest = item.CertPem;
    // DecodePem moves rest past the block it returns, so one text can yield several pins.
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

std::vector<std::string> PresentedDer(X509_STORE_CTX* store) {
  std::vector<std::string> ders;
  STACK_OF(X509)* sent = store ? X509_STORE_CTX_get0_untrusted(store) : nullptr;
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    X509* cert = sk_X509_value(sent, i);
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) continue;
    std::string der(static_cast<size_t>(len), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert, &out) == len) ders.push_back(std::move(der));
  }
  return ders;
}
