#include "tls/cipher_suites.h"

#include <openssl/ssl.h>

#include "common/openssl_ptr.h"

const std::map<std::string, uint16_t>& cipherSuiteNames() {
  static const std::map<std::string, uint16_t> names = {
      {"rsa-rc4_128_sha", 0x0005},
      {"rsa-3des_ede_cbc_sha", 0x000A},
      {"rsa-aes_128_cbc_sha", 0x002F},
      {"rsa-aes_256_cbc_sha", 0x0035},
      {"rsa-aes_128_cbc_sha256", 0x003C},
      {"rsa-aes_128_gcm_sha256", 0x009C},
      {"rsa-aes_256_gcm_sha384", 0x009D},
      {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
      {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009},
      {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
      {"ecdhe_rsa-rc4_128_sha", 0xC011},
      {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
      {"ecdhe_rsa-aes_128_cbc_sha", 0xC013},
      {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
      {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023},
      {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
      {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F},
      {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
      {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030},
      {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
      {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8},
      {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9},
  };
  return names;
}

std::vector<std::string> OpenSslCipherNames(SSL_CTX* ctx, const std::vector<uint16_t>& ids) {
  std::vector<std::string> names;
  // SSL_CIPHER_find looks suites up through an SSL object; a scratch one does.
  SslPtr scratch(SSL_new(ctx));
  if (!scratch) return names;
  for (uint16_t id : ids) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8),
                                    static_cast<unsigned char>(id & 0xff)};
    if (const SSL_CIPHER* cipher = SSL_CIPHER_find(scratch.get(), bytes))
      names.emplace_back(SSL_CIPHER_get_name(cipher));
  }
  return names;
}
