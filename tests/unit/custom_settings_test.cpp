#include "tls/custom_settings.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <vector>

#include "tls/cipher_suites.h"
#include "support/memory_tls.h"

namespace {

using Suites = std::vector<uint16_t>;
using Protos = std::vector<std::string>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, OpenSslDeleter<SSL_SESSION_free>>;

// Takes a pointer to member, so one helper builds the expected record for a single field of
// whatever type; the other fields keep their defaults.
CustomSettings With(auto field, auto value) {
  CustomSettings settings;
  settings.*field = value;
  return settings;
}

TEST(ApplyCustom, ParsesEntriesAndReportsTheFirstFailure) {
  // 0x0303 is TLS 1.2 on the wire and 0x0304 is TLS 1.3.
  CustomSettings min12 = With(&CustomSettings::MinVersion, uint16_t{0x0303});
  CustomSettings maxAndProtos = With(&CustomSettings::MaxVersion, uint16_t{0x0304});
  maxAndProtos.NextProtos = Protos{"h2", "imap"};
  struct Case {
    const char* custom;
    const char* error;  // "" for success
    // What the record holds afterwards, also when the string is refused.
    CustomSettings expected;
  };
  // The rows pin some uneven rules. Entries without a colon are skipped, but an empty key is an
  // error. An unknown key or suite is reported in lower case ("Bogus" becomes "bogus"), while a
  // group keeps its spelling ("P224"). An empty suite or group name is refused, yet "nextProtos:"
  // gives one empty name. Duplicates stay in lists: p384,p521,p384 gives 24, 25, 24. Parsing stops
  // at the first failure and keeps what came before: with "minVersion: tls1.2; bogus: 1;
  // maxVersion: tls1.3" only MinVersion is set.
  const Case cases[] = {
      {"", "", {}},
      {" ; ;\t;  ;", "", {}},
      {"minVersion tls1.2", "", {}},
      {"minVersion: TLS1.2", "", min12},
      {"  MINVERSION  :tls1.2  ", "", min12},
      // Unicode white space is trimmed too (no-break space, ideographic space, em space).
      {"\u00a0minVersion\u3000:\u2003tls1.2\u00a0", "", min12},
      {"maxversion : tls1.3;nextProtos: h2 , imap;", "", maxAndProtos},
      {"minVersion: tls1.0; minVersion: tls1.2", "", min12},
      {"minVersion: SSL3.0", "", With(&CustomSettings::MinVersion, uint16_t{0x0300})},
      {"maxVersion: tls1.1", "", With(&CustomSettings::MaxVersion, uint16_t{0x0302})},
      {"minVersion: tls1.4", "Invalid custom setting: \"minVersion: tls1.4\"", {}},
      {"maxVersion: TLS 1.2", "Invalid custom setting: \"maxVersion: TLS 1.2\"", {}},
      {"maxVersion: tls1.2: x", "Invalid custom setting: \"maxVersion: tls1.2: x\"", {}},
      {"minVersion:", "Invalid custom setting: \"minVersion: \"", {}},
      {"cipherSuites: ECDHE_RSA-AES_128_GCM_SHA256, rsa-aes_128_cbc_sha", "",
       With(&CustomSettings::CipherSuites, Suites{0xC02F, 0x002F})},
      {"ciphersuites: rsa-rc4_128_sha,rsa-rc4_128_sha", "",
       With(&CustomSettings::CipherSuites, Suites{0x0005, 0x0005})},
      {"cipherSuites:", "Invalid custom setting: \"cipherSuites: \"", {}},
      {"cipherSuites: rsa-aes_128_cbc_sha, ,", "Invalid custom setting: \"cipherSuites: \"", {}},
      {"cipherSuites: rsa-aes_128_cbc_sha, Bogus ",
       "Invalid custom setting: \"cipherSuites: bogus\"",
       {}},
      {"cipherSuites: tls_aes_128_gcm_sha256",
       "Invalid custom setting: \"cipherSuites: tls_aes_128_gcm_sha256\"",
       {}},
      {"curvePreferences: X25519, P256", "",
       With(&CustomSettings::CurvePreferences, Suites{29, 23})},
      {"curvepreferences: p384,p521,p384", "",
       With(&CustomSettings::CurvePreferences, Suites{24, 25, 24})},
      {"curvePreferences: p224", "Invalid custom setting: \"CurvePreferences: p224\"", {}},
      {"curvePreferences: x25519, P224 ", "Invalid custom setting: \"CurvePreferences: P224\"", {}},
      {"curvePreferences:", "Invalid custom setting: \"CurvePreferences: \"", {}},
      {"nextProtos:", "", With(&CustomSettings::NextProtos, Protos{""})},
      {"NextProtos: H2,, http/1.1 ", "",
       With(&CustomSettings::NextProtos, Protos{"H2", "", "http/1.1"})},
      {"sessionTicketsDisabled: true", "", With(&CustomSettings::SessionTicketsDisabled, true)},
      {"SESSIONTICKETSDISABLED:false", "", With(&CustomSettings::SessionTicketsDisabled, false)},
      {"sessionTicketsDisabled: True",
       "Invalid custom setting: \"SessionTicketsDisabled: True\"",
       {}},
      {"sessionTicketsDisabled: 1", "Invalid custom setting: \"SessionTicketsDisabled: 1\"", {}},
      {"dynamicRecordSizingDisabled: true", "",
       With(&CustomSettings::DynamicRecordSizingDisabled, true)},
      {"dynamicRecordSizingDisabled: FALSE",
       "Invalid custom setting: \"DynamicRecordSizingDisabled: FALSE\"",
       {}},
      {": tls1.2", "Unknown custom setting: \"\"", {}},
      {" Bogus Key : 1", "Unknown custom setting: \"bogus key\"", {}},
      {"minVersion: tls1.2; bogus: 1; maxVersion: tls1.3", "Unknown custom setting: \"bogus\"",
       min12},
      {"minVersion: tls1.2; maxVersion: x; curvePreferences: p256",
       "Invalid custom setting: \"maxVersion: x\"", min12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.custom);
    CustomSettings settings;
    Error err = applyCustom(c.custom, settings);
    EXPECT_EQ(err ? err.Text() : "", c.error);
    // Compared after errors too, which is what shows that the entries before a failure took effect
    // and those behind it did not.
    EXPECT_TRUE(settings == c.expected);
  }
}

// Starts from a filled record, since with an empty one a list left alone could not be told from a
// list that was cleared.
TEST(ApplyCustom, KeepsWhatTheStringDoesNotSetAndAFailingListUntouched) {
  CustomSettings settings;
  settings.MaxVersion = 0x0303;
  settings.CipherSuites = Suites{0x009C};
  settings.CurvePreferences = Suites{25};
  // The first name is valid, so adding suites to the record one by one would leave 0x002F there;
  // the old 0x009C must survive.
  Error err = applyCustom("cipherSuites: rsa-aes_128_cbc_sha, bogus", settings);
  EXPECT_EQ(err.Text(), "Invalid custom setting: \"cipherSuites: bogus\"");
  // Likewise p256 alone would have put 23 in place of 25.
  err = applyCustom("curvePreferences: p256, p999", settings);
  EXPECT_EQ(err.Text(), "Invalid custom setting: \"CurvePreferences: p999\"");
  EXPECT_FALSE(applyCustom("minVersion: tls1.2", settings));
  CustomSettings expected;
  expected.MinVersion = 0x0303;
  expected.MaxVersion = 0x0303;
  expected.CipherSuites = Suites{0x009C};
  expected.CurvePreferences = Suites{25};
  EXPECT_TRUE(settings == expected);
}

TEST(CipherSuiteNames, EveryNameButRc4AndTripleDesHasAnOpenSslSuite) {
  // Guards the loop below, which would pass without testing anything if the table were empty.
  ASSERT_EQ(cipherSuiteNames().size(), 22u);
  SslCtxPtr ctx = MakeClientContext();
  ASSERT_TRUE(ctx);
  for (const auto& [name, id] : cipherSuiteNames()) {
    SCOPED_TRACE(name);
    // The OpenSSL used here is expected to offer neither RC4 nor 3DES, so these names must give an
    // empty list instead of an error.
    bool compiledOut =
        name.find("rc4") != std::string::npos || name.find("3des") != std::string::npos;
    EXPECT_EQ(OpenSslCipherNames(ctx.get(), {id}).size(), compiledOut ? 0u : 1u);
  }
  // The given order and the duplicate are kept and only RC4 (0x0005) drops out, so four
  // identifiers give three names.
  EXPECT_EQ(OpenSslCipherNames(ctx.get(), {0xC030, 0x0005, 0x002F, 0xC030}),
            (std::vector<std::string>{"ECDHE-RSA-AES256-GCM-SHA384", "AES128-SHA",
                                      "ECDHE-RSA-AES256-GCM-SHA384"}));
}

// A context of the given side with a custom string applied; the parsed record is gone by the
// time the context is used, as the context must not depend on it.
SslCtxPtr WithCustom(SslCtxPtr ctx, const char* custom, bool server) {
  // Passes a failed context on as null for the caller's ASSERT_TRUE. The checks below are EXPECT
  // because ASSERT needs a function returning void.
  if (!ctx) return nullptr;
  CustomSettings settings;
  Error err = applyCustom(custom, settings);
  EXPECT_FALSE(err) << err.Text();
  err = ApplyToContext(settings, ctx.get(), server);
  EXPECT_FALSE(err) << err.Text();
  return ctx;
}

const char* GroupName(SSL* ssl) {
  // SSL_get_negotiated_group crashes in OpenSSL 3.0 without a session.
  if (!SSL_get_session(ssl)) return "";
  int nid = SSL_get_negotiated_group(ssl);
  if (nid == NID_undef) return "";
  // A group without an object identifier (OpenSSL 3.5's hybrid X25519MLKEM768) comes flagged.
  const char* name =
      (nid & TLSEXT_nid_unknown) != 0 ? SSL_group_to_name(ssl, nid) : OBJ_nid2sn(nid);
  return name ? name : "";
}

std::string AlpnSelected(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  // The bytes have no terminating zero, so the length is needed. Without a chosen protocol the
  // length is 0 and the result is empty.
  return std::string(reinterpret_cast<const char*>(data), len);
}

TEST(ApplyToContext, HandshakesShowTheSettings) {
  constexpr int kNoAppProtocol = 120;
  struct Case {
    const char* server;
    const char* client;
    bool ok;
    const char* version;  // of a success
    const char* cipher;   // "" = not checked
    const char* group;    // "" = not checked
    const char* alpn;     // selected protocol of a success
    int alert;            // the client received, -1 = none checked
  };
  const Case cases[] = {
      {"", "", true, "TLSv1.3", "", "", "", -1},
      {"maxVersion: tls1.2", "", true, "TLSv1.2", "", "", "", -1},
      {"", "maxversion: TLS1.2", true, "TLSv1.2", "", "", "", -1},
      {"minVersion: tls1.3", "maxVersion: tls1.2", false, "", "", "", "", -1},
      {"maxVersion: tls1.2", "minVersion: tls1.3", false, "", "", "", "", -1},
      {"minVersion: tls1.3; maxVersion: tls1.2", "", false, "", "", "", "", -1},
      // Below TLS 1.2 the default security level refuses, and SSL 3.0 is not built in.
      {"minVersion: tls1.0; maxVersion: tls1.1", "minVersion: tls1.0; maxVersion: tls1.1", false,
       "", "", "", "", -1},
      {"minVersion: ssl3.0; maxVersion: ssl3.0", "minVersion: ssl3.0; maxVersion: ssl3.0", false,
       "", "", "", "", -1},
      // The server follows its own order, though the client prefers AES-256.
      {"maxVersion: tls1.2; cipherSuites: ecdhe_rsa-aes_128_gcm_sha256, "
       "ecdhe_rsa-aes_256_gcm_sha384",
       "", true, "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256", "", "", -1},
      {"", "maxVersion: tls1.2; cipherSuites: ecdhe_rsa-chacha20_poly1305_sha256", true, "TLSv1.2",
       "ECDHE-RSA-CHACHA20-POLY1305", "", "", -1},
      {"cipherSuites: rsa-rc4_128_sha, rsa-aes_256_cbc_sha", "maxVersion: tls1.2", true, "TLSv1.2",
       "AES256-SHA", "", "", -1},
      // Nothing left after RC4 and 3DES: TLS 1.2 fails, TLS 1.3 keeps its own suites.
      {"maxVersion: tls1.2; cipherSuites: rsa-rc4_128_sha, ecdhe_rsa-3des_ede_cbc_sha", "", false,
       "", "", "", "", -1},
      {"", "maxVersion: tls1.2; cipherSuites: rsa-3des_ede_cbc_sha", false, "", "", "", "", -1},
      {"cipherSuites: rsa-rc4_128_sha", "", true, "TLSv1.3", "TLS_AES_256_GCM_SHA384", "", "", -1},
      {"curvePreferences: p384", "", true, "TLSv1.3", "", "secp384r1", "", -1},
      // The client's order decides: its first curve gets the key share, which a server whose
      // list holds it takes. (A server on the library's defaults may ask for another: OpenSSL
      // 3.5's own list ranks X25519 above P-521.)
      {"curvePreferences: x25519, p521", "curvePreferences: p521, x25519", true, "TLSv1.3", "",
       "secp521r1", "", -1},
      {"curvePreferences: p256, p256, x25519", "curvePreferences: x25519", true, "TLSv1.3", "",
       "X25519", "", -1},
      {"maxVersion: tls1.2; curvePreferences: p384", "", true, "TLSv1.2", "", "secp384r1", "", -1},
      {"curvePreferences: p384", "curvePreferences: p256", false, "", "", "", "", -1},
      {"nextProtos: h2, http/1.1", "nextProtos: http/1.1, h2", true, "TLSv1.3", "", "", "h2", -1},
      {"nextProtos: imap", "nextProtos: http/1.1, imap", true, "TLSv1.3", "", "", "imap", -1},
      {"nextProtos: h2", "nextProtos: imap", false, "", "", "", "", kNoAppProtocol},
      {"maxVersion: tls1.2; nextProtos: h2", "nextProtos: imap", false, "", "", "", "",
       kNoAppProtocol},
      {"nextProtos: h2", "", true, "TLSv1.3", "", "", "", -1},
      {"", "nextProtos: h2", true, "TLSv1.3", "", "", "", -1},
      // An empty name is left out; a list of only empty names offers no ALPN.
      {"nextProtos: , h2", "nextProtos: h2,", true, "TLSv1.3", "", "", "h2", -1},
      {"nextProtos:", "nextProtos: h2", true, "TLSv1.3", "", "", "", -1},
      {"nextProtos: h2", "nextProtos:", true, "TLSv1.3", "", "", "", -1},
      {"dynamicRecordSizingDisabled: true", "dynamicRecordSizingDisabled: false", true, "TLSv1.3",
       "", "", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("server \"") + c.server + "\", client \"" + c.client + "\"");
    SslCtxPtr server = WithCustom(MakeServerContext("rsa.pem", "rsa.key"), c.server, true);
    SslCtxPtr client = WithCustom(MakeClientContext(), c.client, false);
    ASSERT_TRUE(server && client);
    Handshake hs = ShakeHands(server.get(), client.get());
    ASSERT_EQ(hs.ok, c.ok);
    if (c.alert != -1) {
      EXPECT_EQ(hs.Alert(), c.alert);
    }
    if (!c.ok) continue;
    EXPECT_STREQ(SSL_get_version(hs.client.get()), c.version);
    if (*c.cipher) {
      EXPECT_STREQ(SSL_get_cipher_name(hs.client.get()), c.cipher);
    }
    if (*c.group) {
      EXPECT_STREQ(GroupName(hs.client.get()), c.group);
    }
    EXPECT_EQ(AlpnSelected(hs.client.get()), c.alpn);
  }
}

// The sessions a client was handed: one per TLS 1.3 ticket, one per TLS 1.2 handshake.
std::vector<SslSessionPtr>* receivedSessions = nullptr;

// Returning 1 tells OpenSSL that the reference now belongs to the callback; the SslSessionPtr in
// the vector releases it. With 0 OpenSSL would release it as well.
int KeepSession(SSL*, SSL_SESSION* session) {
  receivedSessions->emplace_back(session);
  return 1;
}

TEST(ApplyToContext, TicketsDisabledMeansNoTicketAndNoResumption) {
  struct Case {
    const char* server;
    bool resumes;
  };
  // The rows without the disabling setting prove that resumption works in this setup, so that its
  // absence in the others means something. TLS 1.2 could also resume by session ID from a server
  // cache, and the disabled row expects that to fail too.
  const Case cases[] = {
      {"maxVersion: tls1.3", true},
      {"maxVersion: tls1.3; sessionTicketsDisabled: false", true},
      {"maxVersion: tls1.3; sessionTicketsDisabled: true", false},
      {"maxVersion: tls1.2", true},
      {"maxVersion: tls1.2; sessionTicketsDisabled: true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    SslCtxPtr server = WithCustom(MakeServerContext("ec.pem", "ec.key"), c.server, true);
    SslCtxPtr client = MakeClientContext();
    ASSERT_TRUE(server && client);
    // OpenSSL calls the new-session callback on a client only with client caching on. Internal
    // storage is off because the test keeps the sessions itself.
    SSL_CTX_set_session_cache_mode(client.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(client.get(), KeepSession);
    std::vector<SslSessionPtr> sessions;
    receivedSessions = &sessions;

    Handshake first = ShakeHands(server.get(), client.get());
    ASSERT_TRUE(first.ok);
    bool tls13 = SSL_version(first.client.get()) == TLS1_3_VERSION;
    // A TLS 1.3 session reaches the callback only through a ticket, so having one is proof. In TLS
    // 1.2 the callback also runs for a session without a ticket, so the session itself is asked.
    bool ticket = tls13 ? !sessions.empty()
                        : SSL_SESSION_has_ticket(SSL_get_session(first.client.get())) == 1;
    EXPECT_EQ(ticket, c.resumes);

    // A fallback for when the callback received nothing, as in TLS 1.3 without tickets: there is
    // still something to offer, and the server must not resume it. SSL_get1_session adds a
    // reference, which offered releases.
    SslSessionPtr offered(SSL_get1_session(first.client.get()));
    if (!sessions.empty()) offered = std::move(sessions.front());
    // Uses the same server context, since the keys that open its tickets live there; a new one
    // could not resume even with tickets on.
    Handshake second = ShakeHands(server.get(), client.get(), offered.get());
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(SSL_session_reused(second.client.get()) == 1, c.resumes);
    // The vector goes away at the end of the row, so the pointer is cleared before that.
    receivedSessions = nullptr;
  }
}

}  // namespace
