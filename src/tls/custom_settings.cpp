#include "tls/custom_settings.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <utility>

#include "common/format.h"
#include "common/preprocess.h"
#include "tls/cipher_suites.h"

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

Error Invalid(const char* name, std::string_view value) {
  return Error(Format("Invalid custom setting: \"%s: %s\"", {name, value}));
}

// One entry's value: as written (trimmed) and a lower-cased copy.
struct Value {
  std::string_view raw;
  std::string lower;
};

using KeyParser = Error (*)(const Value& value, CustomSettings& settings);

std::optional<uint16_t> VersionNumber(const std::string& word) {
  static const std::pair<const char*, uint16_t> versions[] = {
      {"ssl3.0", 0x0300}, {"tls1.0", 0x0301}, {"tls1.1", 0x0302},
      {"tls1.2", 0x0303}, {"tls1.3", 0x0304},
  };
  for (const auto& [name, number] : versions)
    if (word == name) return number;
  return std::nullopt;
}

Error ParseMinVersion(const Value& value, CustomSettings& settings) {
  std::optional<uint16_t> number = VersionNumber(value.lower);
  if (!number) return Invalid("minVersion", value.raw);
  settings.MinVersion = number;
  return {};
}

Error ParseMaxVersion(const Value& value, CustomSettings& settings) {
  std::optional<uint16_t> number = VersionNumber(value.lower);
  if (!number) return Invalid("maxVersion", value.raw);
  settings.MaxVersion = number;
  return {};
}

Error ParseCipherSuites(const Value& value, CustomSettings& settings) {
  const auto& table = cipherSuiteNames();
  std::vector<uint16_t> ids;
  for (std::string_view item : Split(value.lower, ',')) {
    item = TrimSpace(item);
    auto found = table.find(std::string(item));
    if (found == table.end()) return Invalid("cipherSuites", item);
    ids.push_back(found->second);
  }
  settings.CipherSuites = std::move(ids);
  return {};
}

Error ParseCurvePreferences(const Value& value, CustomSettings& settings) {
  static const std::pair<const char*, uint16_t> curves[] = {
      {"p256", 23}, {"p384", 24}, {"p521", 25}, {"x25519", 29}};
  std::vector<uint16_t> ids;
  for (std::string_view item : Split(value.raw, ',')) {
    item = TrimSpace(item);
    std::string lower = Lower(item);
    auto found = std::find_if(std::begin(curves), std::end(curves),
                              [&](const auto& curve) { return lower == curve.first; });
    if (found == std::end(curves)) return Invalid("CurvePreferences", item);
    ids.push_back(found->second);
  }
  settings.CurvePreferences = std::move(ids);
  return {};
}

Error ParseNextProtos(const Value& value, CustomSettings& settings) {
  std::vector<std::string> protos;
  for (std::string_view item : Split(value.raw, ',')) protos.emplace_back(TrimSpace(item));
  settings.NextProtos = std::move(protos);
  return {};
}

// "true" and "false" exactly, unlike the other keywords.
std::optional<bool> ExactBool(std::string_view raw) {
  if (raw == "true") return true;
  if (raw == "false") return false;
  return std::nullopt;
}

Error ParseSessionTicketsDisabled(const Value& value, CustomSettings& settings) {
  std::optional<bool> flag = ExactBool(value.raw);
  if (!flag) return Invalid("SessionTicketsDisabled", value.raw);
  settings.SessionTicketsDisabled = flag;
  return {};
}

Error ParseDynamicRecordSizingDisabled(const Value& value, CustomSettings& settings) {
  std::optional<bool> flag = ExactBool(value.raw);
  if (!flag) return Invalid("DynamicRecordSizingDisabled", value.raw);
  settings.DynamicRecordSizingDisabled = flag;
  return {};
}

const std::pair<const char*, KeyParser> keys[] = {
    {"minversion", ParseMinVersion},
    {"maxversion", ParseMaxVersion},
    {"ciphersuites", ParseCipherSuites},
    {"curvepreferences", ParseCurvePreferences},
    {"nextprotos", ParseNextProtos},
    {"sessionticketsdisabled", ParseSessionTicketsDisabled},
    {"dynamicrecordsizingdisabled", ParseDynamicRecordSizingDisabled},
};

Error ApplyEntry(std::string_view entry, CustomSettings& settings) {
  size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return {};  // blanks and stray words are not settings
  std::string key = Lower(TrimSpace(entry.substr(0, colon)));
  Value value{TrimSpace(entry.substr(colon + 1)), ""};
  value.lower = Lower(value.raw);
  for (const auto& [name, parse] : keys)
    if (key == name) return parse(value, settings);
  return Error(Format("Unknown custom setting: \"%s\"", {key}));
}

// OpenSSL's reason for the last refusal, the queue drained.
Error LibraryError(const char* what) {
  unsigned long code = ERR_get_error();
  std::string text = what;
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return Error(text);
}

Error ApplyVersions(const CustomSettings& settings, SSL_CTX* ctx) {
  if (settings.MinVersion && !SSL_CTX_set_min_proto_version(ctx, *settings.MinVersion))
    return LibraryError("cannot set the minimum protocol version");
  if (settings.MaxVersion && !SSL_CTX_set_max_proto_version(ctx, *settings.MaxVersion))
    return LibraryError("cannot set the maximum protocol version");
  return {};
}

bool HasTls12Suite(SSL_CTX* ctx) {
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
    if (std::string_view(SSL_CIPHER_get_version(sk_SSL_CIPHER_value(ciphers, i))) != "TLSv1.3")
      return true;
  return false;
}

// The TLS 1.2 list only; TLS 1.3 suites have their own list and keep the library's.
Error ApplyCipherSuites(const std::vector<uint16_t>& ids, SSL_CTX* ctx, bool server) {
  std::string list;
  for (const std::string& name : OpenSslCipherNames(ctx, ids)) {
    if (!list.empty()) list += ':';
    list += name;
  }
  if (list.empty()) {
    // Nothing this build can offer: "!ALL" leaves no TLS 1.2 suite at all (the call reports
    // that as a failure), so TLS 1.2 handshakes fail instead of falling back to the defaults.
    SSL_CTX_set_cipher_list(ctx, "!ALL");
    ERR_clear_error();
    if (HasTls12Suite(ctx)) return Error("cannot clear the TLS 1.2 cipher suite list");
  } else if (!SSL_CTX_set_cipher_list(ctx, list.c_str())) {
    return LibraryError("cannot set the cipher suite list");
  }
  // The operator's order is the order of preference, so the server follows its own list.
  if (server) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return {};
}

Error ApplyCurves(const std::vector<uint16_t>& ids, SSL_CTX* ctx) {
  std::vector<int> nids;
  for (uint16_t id : ids) {
    int nid = id == 23   ? NID_X9_62_prime256v1
              : id == 24 ? NID_secp384r1
              : id == 25 ? NID_secp521r1
              : id == 29 ? NID_X25519
                         : NID_undef;
    if (nid == NID_undef) return Error(Format("unknown curve identifier %d", {int{id}}));
    // OpenSSL refuses repeated groups; the first occurrence already set the preference.
    if (std::find(nids.begin(), nids.end(), nid) == nids.end()) nids.push_back(nid);
  }
  if (nids.empty()) return Error("empty curve preference list");
  if (!SSL_CTX_set1_groups(ctx, nids.data(), static_cast<long>(nids.size())))
    return LibraryError("cannot set the curve preferences");
  return {};
}

// The ALPN wire form: each name behind its length byte. Names the wire cannot carry (empty,
// or longer than 255 bytes) are left out.
std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const std::string& proto : protos) {
    if (proto.empty() || proto.size() > 255) continue;
    wire += static_cast<char>(proto.size());
    wire += proto;
  }
  return wire;
}

// The server's list lives with the context, so the callback never outlives what it reads.
void FreeAlpnList(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int AlpnIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeAlpnList);
  return index;
}

// Picks, in the server's order, the first protocol the client offered too. No overlap gets
// the no_application_protocol alert, as RFC 7301 asks.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const std::string& ours = *static_cast<const std::string*>(arg);
  std::string_view offered(reinterpret_cast<const char*>(in), inlen);
  for (size_t i = 0; i < ours.size(); i += 1 + static_cast<unsigned char>(ours[i])) {
    std::string_view mine(ours.data() + i + 1, static_cast<unsigned char>(ours[i]));
    for (size_t j = 0; j < offered.size(); j += 1 + static_cast<unsigned char>(offered[j])) {
      size_t len = static_cast<unsigned char>(offered[j]);
      if (j + 1 + len > offered.size()) break;
      if (offered.substr(j + 1, len) != mine) continue;
      *out = in + j + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

Error ApplyNextProtos(const std::vector<std::string>& protos, SSL_CTX* ctx, bool server) {
  std::string wire = AlpnWire(protos);
  if (!server) {
    // Inverted convention: 0 is success. An empty list clears any offer.
    const auto* bytes = reinterpret_cast<const unsigned char*>(wire.data());
    if (SSL_CTX_set_alpn_protos(ctx, wire.empty() ? nullptr : bytes,
                                static_cast<unsigned int>(wire.size())) != 0)
      return LibraryError("cannot set the application protocols");
    return {};
  }
  int index = AlpnIndex();
  if (index < 0) return LibraryError("cannot keep the application protocols");
  delete static_cast<std::string*>(SSL_CTX_get_ex_data(ctx, index));
  SSL_CTX_set_ex_data(ctx, index, nullptr);
  if (wire.empty()) {
    SSL_CTX_set_alpn_select_cb(ctx, nullptr, nullptr);
    return {};
  }
  auto* kept = new std::string(std::move(wire));
  if (!SSL_CTX_set_ex_data(ctx, index, kept)) {
    delete kept;
    return LibraryError("cannot keep the application protocols");
  }
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, kept);
  return {};
}

void ApplySessionTickets(bool disabled, SSL_CTX* ctx, bool server) {
  if (!disabled) {
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    return;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);  // TLS 1.2 tickets
  SSL_CTX_set_num_tickets(ctx, 0);             // TLS 1.3 tickets
  // Without tickets a TLS 1.2 session could still resume through the session-ID cache.
  if (server) SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
}

}  // namespace

Error ApplyToContext(const CustomSettings& settings, SSL_CTX* ctx, bool server) {
  if (Error err = ApplyVersions(settings, ctx)) return err;
  if (settings.CipherSuites)
    if (Error err = ApplyCipherSuites(*settings.CipherSuites, ctx, server)) return err;
  if (settings.CurvePreferences)
    if (Error err = ApplyCurves(*settings.CurvePreferences, ctx)) return err;
  if (settings.NextProtos)
    if (Error err = ApplyNextProtos(*settings.NextProtos, ctx, server)) return err;
  if (settings.SessionTicketsDisabled)
    ApplySessionTickets(*settings.SessionTicketsDisabled, ctx, server);
  // DynamicRecordSizingDisabled: OpenSSL always writes full-size records, so both values hold.
  return {};
}

Error applyCustom(std::string_view custom, CustomSettings& settings) {
  for (std::string_view entry : Split(custom, ';'))
    if (Error err = ApplyEntry(entry, settings)) return err;
  return {};
}
