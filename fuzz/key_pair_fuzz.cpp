// The PEM decoder and X509KeyPair. An input is a pass phrase, a NUL, the certificate text, a
// NUL and the key text (missing parts are empty), so seeds are real PEM files joined by NULs.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/key_pair.h"
#include "common/legacy_pem.h"
#include "common/pem.h"
#include "fuzz_check.h"

namespace {

std::string_view NextPart(std::string_view& rest) {
  size_t nul = rest.find('\0');
  std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return part;
}

// Every block of text, in order; each step must move on, so the walk ends.
void WalkBlocks(std::string_view text) {
  std::string_view rest = text;
  size_t left = rest.size();
  while (auto block = DecodePem(rest, rest)) {
    FUZZ_CHECK(rest.size() < left && rest.data() + rest.size() == text.data() + text.size());
    left = rest.size();
  }
  FUZZ_CHECK(rest.data() + rest.size() == text.data() + text.size());
}

// Base64 of any bytes, as OpenSSL writes it, decodes back to them.
void Base64RoundTrip(std::string_view bytes) {
  bytes = bytes.substr(0, 3 * 256);
  std::vector<unsigned char> encoded(4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  std::string decoded;
  FUZZ_CHECK(DecodeBase64(std::string_view(reinterpret_cast<char*>(encoded.data()), n), decoded));
  FUZZ_CHECK(decoded == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view passphrase = NextPart(rest);
  std::string_view certPem = NextPart(rest);
  std::string_view keyPem = rest;

  WalkBlocks(certPem);
  WalkBlocks(keyPem);
  Base64RoundTrip(keyPem);
  (void)CertificatesFromPem(certPem);

  TlsKeyPair pair;
  Error err = X509KeyPair(certPem, keyPem, passphrase, pair);
  if (err) {
    FUZZ_CHECK(pair.Chain.empty() && !pair.PrivateKey);
    FUZZ_CHECK(!err.Text().empty());
  } else {
    FUZZ_CHECK(!pair.Chain.empty() && pair.PrivateKey);
    FUZZ_CHECK(X509_check_private_key(pair.Chain.front().get(), pair.PrivateKey.get()) == 1);
  }
  return 0;
}
