// Legacy PEM decryption. Half the inputs are taken as a pass phrase, a NUL and a PEM text to
// decrypt as it stands; the other half drive an encryption made here with libcrypto (cipher,
// IV, pass phrase and plain text from the input) whose decryption must give the plain text back.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/legacy_pem.h"
#include "common/pem.h"
#include "fuzz_check.h"

namespace {

struct Cipher {
  const char* name;
  size_t blockSize;
};
constexpr Cipher kCiphers[] = {
    {"DES-CBC", 8},      {"DES-EDE3-CBC", 8}, {"AES-128-CBC", 16},
    {"AES-192-CBC", 16}, {"AES-256-CBC", 16},
};

OSSL_LIB_CTX* libctx = nullptr;  // legacy and default: DES-CBC lives in the legacy provider

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// What "openssl ... -traditional" writes: EVP_BytesToKey with MD5, one round, the IV's first
// 8 bytes as salt, CBC with RFC 1423 padding (the same as PKCS #7).
std::string Encrypt(const Cipher& c, const std::string& iv, std::string_view pass,
                    const std::string& plain) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(libctx, c.name, nullptr);
  FUZZ_CHECK(cipher != nullptr);
  unsigned char key[EVP_MAX_KEY_LENGTH];
  FUZZ_CHECK(EVP_BytesToKey(cipher, EVP_md5(), reinterpret_cast<const unsigned char*>(iv.data()),
                            reinterpret_cast<const unsigned char*>(pass.data()),
                            static_cast<int>(pass.size()), 1, key, nullptr) > 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + c.blockSize, '\0');
  int n = 0, m = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  FUZZ_CHECK(EVP_EncryptInit_ex2(ctx, cipher, key,
                                 reinterpret_cast<const unsigned char*>(iv.data()), nullptr) == 1);
  FUZZ_CHECK(EVP_EncryptUpdate(ctx, dst, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size())) == 1);
  FUZZ_CHECK(EVP_EncryptFinal_ex(ctx, dst + n, &m) == 1);
  out.resize(static_cast<size_t>(n + m));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

void RoundTrip(FuzzedDataProvider& in) {
  const Cipher& c = in.PickValueInArray(kCiphers);
  std::string iv = in.ConsumeBytesAsString(c.blockSize);
  if (iv.size() != c.blockSize) return;
  std::string pass = in.ConsumeRandomLengthString(64);
  std::string plain = in.ConsumeRemainingBytesAsString();

  PemBlock block;
  block.Type = "RSA PRIVATE KEY";
  block.Headers["Proc-Type"] = "4,ENCRYPTED";
  block.Headers["DEK-Info"] = std::string(c.name) + "," + Hex(iv);
  block.Bytes = Encrypt(c, iv, pass, plain);
  std::string decrypted;
  Error err = DecryptPemBlock(block, pass, decrypted);
  FUZZ_CHECK(!err);
  FUZZ_CHECK(decrypted == plain);
}

void DecryptAsGiven(std::string_view text) {
  size_t nul = text.find('\0');
  std::string_view pass = text.substr(0, nul);
  std::string_view pem = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  std::string_view rest;
  auto block = DecodePem(pem, rest);
  if (!block) return;
  std::string plain = "untouched";
  Error err = DecryptPemBlock(*block, pass, plain);
  if (err) {
    FUZZ_CHECK(plain == "untouched");
    return;
  }
  // The padding taken off is one to eight or sixteen bytes.
  FUZZ_CHECK(plain.size() < block->Bytes.size() && block->Bytes.size() - plain.size() <= 16);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  libctx = OSSL_LIB_CTX_new();
  if (!libctx || !OSSL_PROVIDER_load(libctx, "legacy") || !OSSL_PROVIDER_load(libctx, "default"))
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    FuzzedDataProvider in(data + 1, size - 1);
    RoundTrip(in);
  } else {
    DecryptAsGiven(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  }
  return 0;
}
