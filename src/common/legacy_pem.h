// Decryption of legacy encrypted PEM blocks (RFC 1423 "DEK-Info" header, as OpenSSL's
// traditional key format writes them): DES-CBC, DES-EDE3-CBC and AES-128/192/256-CBC, the key
// derived from the pass phrase by MD5 with the first 8 bytes of the IV as salt.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/pem.h"

// The text of the error that means the pass phrase does not open the block.
inline constexpr std::string_view kIncorrectPassword = "x509: decryption password incorrect";

// Whether err says the pass phrase does not open the key, so that another one may.
bool IsIncorrectPassword(const Error& err);

// Decrypts block's body with password into plain. Errors carry fixed texts that never include
// the pass phrase or the key material; a bad padding is kIncorrectPassword.
Error DecryptPemBlock(const PemBlock& block, std::string_view password, std::string& plain);

// Loads OpenSSL's legacy provider (single DES lives there) into a private library context, once
// per process; later calls return the first outcome. Safe to call from any thread.
Error LoadLegacyProvider();
