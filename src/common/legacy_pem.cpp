/*
 * Turns the encrypted body of a PEM block back into plain bytes with a pass phrase.
 * DecryptPemBlock first has ParseDekInfo read the cipher and IV from the header, then DecryptBody
 * fetches the cipher, derives the key, decrypts and strips the padding. Only that last step
 * reports kIncorrectPassword, which tells a caller that another pass phrase may work; other
 * failures have texts of their own. The one shared state is the library context that Legacy()
 * builds on first use for single DES.
 */
#include "common/legacy_pem.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstdio>

#include "common/openssl_ptr.h"

namespace {

// Sizes are in bytes; blockSize is also the IV length that ParseDekInfo demands.
struct LegacyCipher {
  std::string_view name;
  size_t keySize;
  size_t blockSize;
  bool needsLegacy;
};

constexpr LegacyCipher kCiphers[] = {
    {"DES-CBC", 8, 8, true},        {"DES-EDE3-CBC", 24, 8, false}, {"AES-128-CBC", 16, 16, false},
    {"AES-192-CBC", 24, 16, false}, {"AES-256-CBC", 32, 16, false},
};

const LegacyCipher* CipherByName(std::string_view name) {
  for (const auto& c : kCiphers)
    if (c.name == name) return &c;
  return nullptr;
}

// Single DES is only in the legacy provider; loading that into the global context would switch
// the default provider off there, so it gets a private context with both, for this use only.
struct LegacyContext {
  OSSL_LIB_CTX* ctx = nullptr;
  // Set when the context or either provider is unavailable; FetchCipher checks it before using
  // ctx.
  Error err;
  LegacyContext() {
    ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr || OSSL_PROVIDER_load(ctx, "legacy") == nullptr ||
        OSSL_PROVIDER_load(ctx, "default") == nullptr) {
      ERR_clear_error();
      err = Error("x509: DES-CBC needs OpenSSL's legacy provider, which is not available");
    }
  }
};

const LegacyContext& Legacy() {
  static const LegacyContext context;  // built once, thread-safe
  return context;
}

std::string InvalidHexByte(unsigned char c) {
  char buf[64];
  if (c >= 0x20 && c < 0x7f)
    std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X '%c'", c, c);
  else
    std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", c);
  return buf;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes two digits per byte, with i on the second digit of each pair: "1aF0" becomes 0x1A 0xF0.
// On an error out may hold the bytes decoded so far.
Error DecodeHex(std::string_view hex, std::string& out) {
  out.clear();
  size_t i = 1;
  for (; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i - 1]);
    if (hi < 0) return Error(InvalidHexByte(static_cast<unsigned char>(hex[i - 1])));
    int lo = HexValue(hex[i]);
    if (lo < 0) return Error(InvalidHexByte(static_cast<unsigned char>(hex[i])));
    out += static_cast<char>(hi << 4 | lo);
  }
  if (hex.size() % 2 == 1) {
    // With an odd length i has stopped at hex.size(), so hex[i - 1] is the unpaired last
    // character; a bad digit there is reported in preference to the length.
    if (HexValue(hex[i - 1]) < 0)
      return Error(InvalidHexByte(static_cast<unsigned char>(hex[i - 1])));
    return Error("encoding/hex: odd length hex string");
  }
  return {};
}

Error FetchCipher(const LegacyCipher& c, EvpCipherPtr& cipher) {
  // A null context means OpenSSL's default one, which every cipher but DES-CBC is fetched from.
  OSSL_LIB_CTX* libctx = nullptr;
  if (c.needsLegacy) {
    const LegacyContext& legacy = Legacy();
    if (legacy.err) return legacy.err;
    libctx = legacy.ctx;
  }
  cipher.reset(EVP_CIPHER_fetch(libctx, std::string(c.name).c_str(), nullptr));
  if (!cipher) {
    ERR_clear_error();
    return Error("x509: cipher " + std::string(c.name) + " is not available in this OpenSSL");
  }
  return {};
}

Error CbcDecrypt(const EVP_CIPHER* cipher, const unsigned char* key, const std::string& iv,
                 const std::string& in, std::string& out) {
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  out.assign(in.size() + EVP_MAX_BLOCK_LENGTH, '\0');
  int n = 0, m = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // Padding is switched off so that StripPadding judges it and a wrong pass phrase can be told
  // from a failure in the library.
  bool ok = ctx &&
            EVP_DecryptInit_ex2(ctx.get(), cipher, key,
                                reinterpret_cast<const unsigned char*>(iv.data()), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_DecryptUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(in.data()),
                              static_cast<int>(in.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), dst + n, &m) == 1;
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return Error("x509: decryption failed in the cipher library");
  }
  out.resize(static_cast<size_t>(n + m));
  return {};
}

// RFC 1423: 1 to blockSize bytes, each holding the padding length.
bool StripPadding(std::string& data, size_t blockSize) {
  // data must not be empty. Example with blockSize 8: 16 bytes ending in 03 03 03 shrink to 13,
  // while an end of 02 03 03 is refused.
  size_t last = static_cast<unsigned char>(data.back());
  if (last == 0 || last > blockSize || last > data.size()) return false;
  for (size_t i = data.size() - last; i < data.size(); ++i)
    if (static_cast<unsigned char>(data[i]) != last) return false;
  data.resize(data.size() - last);
  return true;
}

// The cipher and the IV that the block's DEK-Info header names ("<cipher>,<hex IV>").
Error ParseDekInfo(const PemBlock& block, const LegacyCipher*& c, std::string& iv) {
  auto dek = block.Headers.find("DEK-Info");
  if (dek == block.Headers.end()) return Error("x509: no DEK-Info header in block");
  std::string_view info = dek->second;
  size_t comma = info.find(',');
  if (comma == std::string::npos) return Error("x509: malformed DEK-Info header");
  c = CipherByName(info.substr(0, comma));
  if (c == nullptr) return Error("x509: unknown encryption mode");
  if (Error err = DecodeHex(info.substr(comma + 1), iv)) return err;
  // DeriveKey reads 8 salt bytes from iv and the cipher reads a full block, so a shorter IV must
  // stop here.
  if (iv.size() != c->blockSize) return Error("x509: incorrect IV size");
  return {};
}

// The key derived from password as OpenSSL's traditional format does it: one MD5 round over the
// pass phrase salted with the IV's first 8 bytes.
Error DeriveKey(const LegacyCipher& c, const EVP_CIPHER* cipher, const std::string& iv,
                std::string_view password, unsigned char (&key)[EVP_MAX_KEY_LENGTH]) {
  // EVP_BytesToKey derives nothing from a null pointer (an empty view may have one) and leaves
  // the key unwritten; the empty pass phrase must be hashed like any other.
  const char* pass = password.empty() ? "" : password.data();
  // The return value is the key length, compared with the table's keySize. MD5 gives 16 bytes, so
  // AES-128 takes one digest and the 32 bytes of AES-256 take two chained ones.
  if (EVP_BytesToKey(cipher, EVP_md5(), reinterpret_cast<const unsigned char*>(iv.data()),
                     reinterpret_cast<const unsigned char*>(pass),
                     static_cast<int>(password.size()), 1, key,
                     nullptr) != static_cast<int>(c.keySize)) {
    ERR_clear_error();
    OPENSSL_cleanse(key, sizeof key);
    return Error("x509: key derivation failed");
  }
  return {};
}

// Decrypts body with the key derived from password; a bad padding is kIncorrectPassword.
Error DecryptBody(const LegacyCipher& c, const std::string& iv, std::string_view password,
                  const std::string& body, std::string& plain) {
  EvpCipherPtr cipher;
  if (Error err = FetchCipher(c, cipher)) return err;
  unsigned char key[EVP_MAX_KEY_LENGTH];
  if (Error err = DeriveKey(c, cipher.get(), iv, password, key)) return err;
  // key is filled by now, so this return has to wipe it too. 20 bytes with a 16-byte block leave 4
  // over and are refused; 0 bytes pass.
  if (body.size() % c.blockSize != 0) {
    OPENSSL_cleanse(key, sizeof key);
    return Error("x509: encrypted PEM data is not a multiple of the block size");
  }
  std::string data;
  Error err = CbcDecrypt(cipher.get(), key, iv, body, data);
  OPENSSL_cleanse(key, sizeof key);
  if (err) return err;
  // StripPadding reads data.back(), so the empty result of an empty body has to be caught first.
  if (data.empty()) return Error("x509: invalid padding");
  if (!StripPadding(data, c.blockSize)) {
    OPENSSL_cleanse(data.data(), data.size());
    return Error(std::string(kIncorrectPassword));
  }
  // plain is written only here, so a failed call leaves it as the caller passed it.
  plain = std::move(data);
  return {};
}

}  // namespace

bool IsIncorrectPassword(const Error& err) {
  return err && err.Text() == kIncorrectPassword;
}

// Forces the one-time build in Legacy(), whose context or error FetchCipher then uses for DES-CBC.
Error LoadLegacyProvider() {
  return Legacy().err;
}

Error DecryptPemBlock(const PemBlock& block, std::string_view password, std::string& plain) {
  const LegacyCipher* c = nullptr;
  std::string iv;
  if (Error err = ParseDekInfo(block, c, iv)) return err;
  return DecryptBody(*c, iv, password, block.Bytes, plain);
}
