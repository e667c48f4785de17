// The TLS 1.2 cipher suites a custom settings string may name: lower-case names to their IANA
// identifiers, and the translation of identifiers into the names OpenSSL's cipher lists take.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The 22 names and their identifiers. Built once, on first use (thread-safe), and only read
// afterwards, so lookups need no lock.
const std::map<std::string, uint16_t>& cipherSuiteNames();

// The OpenSSL names of the suites in ids that this build of the library knows, in the order
// given, duplicates kept. Unknown ids (RC4 and 3DES are compiled out) are left out quietly.
// ctx only supplies the library context to look the suites up in; it is not changed.
std::vector<std::string> OpenSslCipherNames(SSL_CTX* ctx, const std::vector<uint16_t>& ids);
