#include "tls/pin_check.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <string_view>

#include "common/pem.h"
#include "support/memory_tls.h"
#include "support/process.h"

namespace {

std::string Fixture(const std::string& name) {
  return ReadFile(FixturePath(name));
}

// The DER body of a fixture's first PEM block.
std::string Der(const std::string& name) {
  std::string text = Fixture(name);
  std::string_view rest = text;
  std::optional<PemBlock> block = DecodePem(rest, rest);
  // A fixture without a block fails the test but does not stop it; the caller then works with an
  // empty string.
  EXPECT_TRUE(block) << name;
  return block ? block->Bytes : "";
}

// A ca_pem text from pieces: "@name" is a fixture file's content, "~name" the same certificate
// under another block label, anything else literal text.
std::string Text(std::initializer_list<std::string> pieces) {
  std::string text;
  for (const std::string& piece : pieces) {
    if (piece.starts_with("@")) {
      text += Fixture(piece.substr(1));
    } else if (piece.starts_with("~")) {
      std::string pem = Fixture(piece.substr(1));
      // Each pass relabels one occurrence, 11 being the length of CERTIFICATE, so the BEGIN and
      // END lines still agree afterwards. The search ends because the new label does not contain
      // the old one.
      for (size_t at; (at = pem.find("CERTIFICATE")) != std::string::npos;)
        pem.replace(at, 11, "PINNED THING");
      text += pem;
    } else {
      text += piece;
    }
  }
  return text;
}

// Gives each text an entry of its own, so a case can place a certificate in a second entry as well
// as in a second block.
List<CertItem> CaPem(std::vector<std::string> texts) {
  std::vector<CertItem> items;
  for (std::string& text : texts) items.push_back({"ca.crt", std::move(text)});
  return items;
}

TEST(PinCheck, MatchesAnyPresentedCertificateAgainstAnyBlockOfAnyText) {
  const std::string rsa = Der("rsa.pem"), ec = Der("ec.pem"), ca = Der("ca.pem");
  struct Case {
    const char* what;
    std::vector<std::string> caTexts;
    std::vector<std::string> presented;
    bool matches;
  };
  // A pin matches on the whole DER body: rsa with one zero byte added, or with its last byte cut
  // off, is refused. The block's label plays no part, so the relabelled certificate still matches.
  // A pinned issuer helps only when it is itself among the presented certificates.
  const Case cases[] = {
      {"the leaf pinned", {Text({"@rsa.pem"})}, {rsa}, true},
      {"another leaf pinned", {Text({"@ec.pem"})}, {rsa}, false},
      {"a key block before the certificate", {Text({"@rsa.key", "@rsa.pem"})}, {rsa}, true},
      {"the second of several blocks", {Text({"@ec.pem", "@rsa.pem", "@ca.pem"})}, {rsa}, true},
      {"the second entry", {Text({"@ec.pem"}), Text({"@rsa.pem"})}, {rsa}, true},
      {"text outside blocks", {Text({"junk before\n", "@rsa.pem", "and after"})}, {rsa}, true},
      {"a malformed block skipped",
       {Text({"-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n", "@rsa.pem"})},
       {rsa},
       true},
      {"a block of another type", {Text({"~rsa.pem"})}, {rsa}, true},
      {"a match deeper in the chain", {Text({"@ca.pem"})}, {rsa, ca}, true},
      {"an issuer pinned but not sent", {Text({"@ca.pem"})}, {rsa}, false},
      {"a longer certificate", {Text({"@rsa.pem"})}, {rsa + '\0'}, false},
      {"a shorter certificate", {Text({"@rsa.pem"})}, {rsa.substr(0, rsa.size() - 1)}, false},
      {"no certificate presented", {Text({"@rsa.pem"})}, {}, false},
      {"an empty presented certificate", {Text({"@rsa.pem"})}, {""}, false},
      {"no pins", {}, {rsa, ec}, false},
      {"a text without blocks", {Text({"not PEM at all\n"})}, {rsa}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both checks must agree with MatchesPin and differ from each other in the message alone.
    PinSet pins = MakePinSet(CaPem(c.caTexts));
    EXPECT_EQ(MatchesPin(pins, c.presented), c.matches);
    Error client = checkClientPin(pins, c.presented);
    Error server = checkServerPin(pins, c.presented);
    EXPECT_EQ(client ? client.Text() : "", c.matches ? "" : "Failed to verify client certificate");
    EXPECT_EQ(server ? server.Text() : "", c.matches ? "" : "Failed to verify server certificate");
  }
}

TEST(PinCheck, PinSetHoldsEveryBlockInEntryThenBlockOrder) {
  // The private key's body is kept as a pin too, since blocks are not sorted out by type.
  PinSet pins = MakePinSet(CaPem({Text({"@ec.pem", "@rsa.key"}), Text({"@ca.pem"})}));
  EXPECT_EQ(pins.Bodies, (std::vector<std::string>{Der("ec.pem"), Der("rsa.key"), Der("ca.pem")}));
  // An absent list must give no pins, just like an empty one.
  EXPECT_TRUE(MakePinSet(std::nullopt).Bodies.empty());
}

// The caller owns the result, which is null when the PEM can't be parsed. The BIO reads straight
// from pem's memory, so pem is declared first and destroyed last.
X509* ReadCert(const std::string& name) {
  std::string pem = Fixture(name);
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
}

// What the server's verify hook last saw, and the pins it checks against.
std::vector<std::string> seen;
// Points to a local of ShakeHandsWithPin and is null outside it; VerifyWithPins needs it set, so
// handshakes go through that function.
const PinSet* serverPins = nullptr;

// Stands in for OpenSSL's own chain verification, where 1 accepts the peer and 0 refuses it.
// OpenSSL picks the alert from the error set on the store: X509_V_ERR_CERT_REJECTED is sent as
// bad_certificate, number 42.
int VerifyWithPins(X509_STORE_CTX* store, void*) {
  seen = PresentedPathDer(store);
  if (!checkClientPin(*serverPins, seen)) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// A server that checks the client's presented path against `serverPins` (TLS 1.2, so the
// client learns of a refusal within its own handshake), and a client sending rsa.pem with one
// chain certificate after it.
struct PinnedHandshake {
  SslCtxPtr server, client;
};
void MakePinnedHandshake(PinnedHandshake& pair, const std::string& chainCert) {
  pair.server = MakeServerContext("ec.pem", "ec.key");
  pair.client = MakeClientContext();
  // A failed ASSERT leaves just this function, so the tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(pair.server && pair.client);
  // Without SSL_VERIFY_PEER the server would not ask for a client certificate, and the callback
  // would have nothing to judge.
  SSL_CTX_set_verify(pair.server.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(pair.server.get(), VerifyWithPins, nullptr);
  SSL_CTX_set_max_proto_version(pair.client.get(), TLS1_2_VERSION);
  X509Ptr chain(ReadCert(chainCert));
  ASSERT_TRUE(chain);
  SSL_CTX* client = pair.client.get();
  ASSERT_EQ(SSL_CTX_use_certificate_file(client, FixturePath("rsa.pem").c_str(), SSL_FILETYPE_PEM),
            1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(client, FixturePath("rsa.key").c_str(), SSL_FILETYPE_PEM),
            1);
  // add1 takes a reference of its own, so chain may release its one on return.
  ASSERT_EQ(SSL_CTX_add1_chain_cert(client, chain.get()), 1);
}

// One handshake with the server pinning the certificate of `pinFile`; `seen` is what it saw.
Handshake ShakeHandsWithPin(PinnedHandshake& pair, const std::string& pinFile) {
  PinSet pins = MakePinSet(CaPem({Text({"@" + pinFile})}));
  serverPins = &pins;
  // Cleared so that a handshake that fails before the callback can't show the list of an earlier
  // one.
  seen.clear();
  Handshake result = ShakeHands(pair.server.get(), pair.client.get());
  serverPins = nullptr;
  return result;
}

TEST(PresentedPathDer, GivesTheLeafAndTheSentCertificatesThatIssuedItLeafFirst) {
  PinnedHandshake pair;
  ASSERT_NO_FATAL_FAILURE(MakePinnedHandshake(pair, "ca.pem"));
  EXPECT_TRUE(ShakeHandsWithPin(pair, "ca.pem").ok);
  EXPECT_EQ(seen, (std::vector<std::string>{Der("rsa.pem"), Der("ca.pem")}));
}

TEST(PresentedPathDer, APathWithNoPinnedCertificateIsRefusedAsABadCertificate) {
  constexpr int kBadCertificate = 42;
  PinnedHandshake pair;
  ASSERT_NO_FATAL_FAILURE(MakePinnedHandshake(pair, "ca.pem"));
  Handshake refused = ShakeHandsWithPin(pair, "ec.pem");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.Alert(), kBadCertificate);
  // Leaf and CA were both seen; the refusal comes from neither being ec.pem, not from a short
  // list.
  EXPECT_EQ(seen.size(), 2u);
}

// A CA that did not issue the leaf, sent after it: a copy anyone may send, so it is off the
// path and its pin does not let the client in.
TEST(PresentedPathDer, LeavesOutASentCertificateThatDidNotIssueTheLeaf) {
  PinnedHandshake pair;
  ASSERT_NO_FATAL_FAILURE(MakePinnedHandshake(pair, "other-ca.pem"));
  EXPECT_FALSE(ShakeHandsWithPin(pair, "other-ca.pem").ok);
  EXPECT_EQ(seen, std::vector<std::string>{Der("rsa.pem")});
}

TEST(PresentedPathDer, GivesNothingWithoutAStore) {
  EXPECT_TRUE(PresentedPathDer(nullptr).empty());
}

}  // namespace
