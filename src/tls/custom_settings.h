// Custom TLS settings: a "key: value; ..." string that adjusts the protocol versions, TLS 1.2
// cipher suites, groups, ALPN protocols, session tickets and record sizing of one side of a
// tunnel. Parsing fills our own record; a separate step writes the record onto an SSL_CTX.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// Our own record of what a custom TLS settings string sets; absent = not named by the string.
struct CustomSettings {
  std::optional<uint16_t> MinVersion, MaxVersion;         // 0x0300 (SSL 3.0) .. 0x0304
  std::optional<std::vector<uint16_t>> CipherSuites;      // IANA ids, duplicates kept
  std::optional<std::vector<uint16_t>> CurvePreferences;  // 23, 24, 25, 29
  std::optional<std::vector<std::string>> NextProtos;     // empty names kept
  std::optional<bool> SessionTicketsDisabled;
  std::optional<bool> DynamicRecordSizingDisabled;
  bool operator==(const CustomSettings&) const = default;
};

// Parses custom into settings: entries split at ";", key and value at the first ":", both
// trimmed of Unicode white space, the key lower-cased; entries without ":" are skipped, later
// entries win. The first failing entry ends the parse with its error ("Invalid custom
// setting: ..." or "Unknown custom setting: ..."); settings written before it stay.
Error applyCustom(std::string_view custom, CustomSettings& settings);

// Writes the settings onto an OpenSSL context of the server or the client side; the context
// keeps its own copy of what its callbacks read, so the record may go afterwards. Settings the
// library cannot honour are left out quietly (RC4/3DES suites; an empty protocol name); a suite
// list left empty makes every TLS 1.2 handshake fail. An error only when OpenSSL refuses a setting
// it should have taken, with the library's reason.
Error ApplyToContext(const CustomSettings& settings, SSL_CTX* ctx, bool server);
