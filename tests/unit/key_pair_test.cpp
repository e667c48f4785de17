#include "common/key_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/legacy_pem.h"
#include "support/process.h"

namespace {

constexpr const char* kPass = "pass phrase 1";

std::string Fixture(const std::string& name) {
  if (name.empty()) return "";
  return ReadFile(std::string(QUILLGATE_FIXTURE_DIR) + "/" + name);
}

// The error text of decoding, "" on success; a success must hold a chain and a key.
std::string Decode(std::string_view cert, std::string_view key, std::string_view pass) {
  TlsKeyPair pair;
  Error err = X509KeyPair(cert, key, pass, pair);
  if (err) {
    EXPECT_TRUE(pair.Chain.empty());
    EXPECT_FALSE(pair.PrivateKey);
    return err.Text();
  }
  EXPECT_FALSE(pair.Chain.empty());
  EXPECT_TRUE(pair.PrivateKey);
  return "";
}

// An encrypted-looking RSA key block with the given DEK-Info value and base64 body.
std::string LegacyBlock(const std::string& dekInfo, const std::string& body) {
  return "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: " + dekInfo + "\n\n" +
         body + "\n-----END RSA PRIVATE KEY-----\n";
}

const std::string kIv16 = "00112233445566778899AABBCCDDEEFF";

TEST(X509KeyPair, FixturesGiveTheErrorOfTheFirstFailingCondition) {
  struct Case {
    const char* cert;
    const char* key;
    const char* pass;
    const char* expected;  // "" for success
  };
  const Case cases[] = {
      {"rsa.pem", "rsa.key", "", ""},
      {"rsa.pem", "rsa-pkcs8.key", "", ""},
      {"rsa.pem", "rsa.key", "ignored for a plain key", ""},
      {"ec.pem", "ec.key", "", ""},
      {"ec.pem", "ec-pkcs8.key", "", ""},
      {"ed25519.pem", "ed25519.key", "", ""},
      {"combined.pem", "rsa.key", "", ""},
      {"rsa.pem", "rsa-aes256.key", kPass, ""},
      {"", "rsa.key", "", "tls: failed to find any PEM data in certificate input"},
      {"text.txt", "rsa.key", "", "tls: failed to find any PEM data in certificate input"},
      {"rsa.key", "rsa.key", "",
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"ec-params.key", "ec.key", "",
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [EC PARAMETERS EC PRIVATE KEY]"},
      {"rsa.pem", "", "", "tls: failed to find any PEM data in key input"},
      {"rsa.pem", "text.txt", "", "tls: failed to find any PEM data in key input"},
      {"rsa.pem", "combined.pem", "",
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"ec.pem", "ec-params.key", "",
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [EC PARAMETERS]"},
      {"rsa.pem", "rsa-enc-pkcs8.key", kPass, "tls: failed to parse private key"},
      {"rsa.pem", "x25519.key", "", "tls: found unknown private key type in PKCS#8 wrapping"},
      {"rsa.pem", "ed448.key", "", "tls: failed to parse private key"},
      {"ed448.pem", "rsa.key", "", "tls: unknown public key algorithm"},
      {"rsa.pem", "ec.key", "", "tls: private key type does not match public key type"},
      {"ec.pem", "ed25519.key", "", "tls: private key type does not match public key type"},
      {"rsa.pem", "other.key", "", "tls: private key does not match public key"},
      // The decryption comes before every test of the certificate text.
      {"", "rsa-des3.key", "", "x509: decryption password incorrect"},
      {"", "rsa-aes128.key", kPass, "tls: failed to find any PEM data in certificate input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " + " + c.key);
    EXPECT_EQ(Decode(Fixture(c.cert), Fixture(c.key), c.pass), c.expected);
  }
}

TEST(X509KeyPair, BrokenTextsGiveTheirErrors) {
  std::string cert = Fixture("rsa.pem");
  std::string key = Fixture("rsa.key");
  std::string badCert = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  std::string procTypeOnly = key;
  procTypeOnly.insert(procTypeOnly.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    const char* expected;
  };
  const Case cases[] = {
      {"leaf not X.509", badCert, key, "x509: malformed certificate"},
      {"both texts bad: the certificate's error", "", "junk",
       "tls: failed to find any PEM data in certificate input"},
      {"Proc-Type alone is no encryption", cert, procTypeOnly, ""},
      {"only the first key block counts", cert, Fixture("ec-params.key") + key,
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [EC PARAMETERS]"},
      {"no comma", cert, LegacyBlock("AES-128-CBC", "AAAA"), "x509: malformed DEK-Info header"},
      {"unknown mode", cert, LegacyBlock("AES-128-GCM," + kIv16, "AAAA"),
       "x509: unknown encryption mode"},
      {"names are case-sensitive", cert, LegacyBlock("aes-128-cbc," + kIv16, "AAAA"),
       "x509: unknown encryption mode"},
      {"IV not hexadecimal", cert, LegacyBlock("AES-128-CBC,zz", "AAAA"),
       "encoding/hex: invalid byte: U+007A 'z'"},
      {"IV of odd length", cert, LegacyBlock("AES-128-CBC,abc", "AAAA"),
       "encoding/hex: odd length hex string"},
      {"IV of a DES block for AES", cert, LegacyBlock("AES-128-CBC,0011223344556677", "AAAA"),
       "x509: incorrect IV size"},
      {"IV too long for DES", cert, LegacyBlock("DES-EDE3-CBC," + kIv16, "AAAA"),
       "x509: incorrect IV size"},
      {"body not whole blocks", cert, LegacyBlock("AES-128-CBC," + kIv16, "AAAAAAAA"),
       "x509: encrypted PEM data is not a multiple of the block size"},
      {"empty body", cert, LegacyBlock("AES-256-CBC," + kIv16, ""), "x509: invalid padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.cert, c.key, "x"), c.expected);
  }
}

TEST(X509KeyPair, EachCipherOpensWithTheRightPassPhraseOnly) {
  struct Case {
    const char* cert;
    const char* key;
  };
  const Case cases[] = {
      {"rsa.pem", "rsa-des.key"},    {"rsa.pem", "rsa-des3.key"},   {"rsa.pem", "rsa-aes128.key"},
      {"rsa.pem", "rsa-aes192.key"}, {"rsa.pem", "rsa-aes256.key"}, {"ec.pem", "ec-aes256.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string cert = Fixture(c.cert);
    std::string key = Fixture(c.key);
    EXPECT_EQ(Decode(cert, key, kPass), "");
    for (const char* wrong : {"", "pass phrase 2", "Pass phrase 1"})
      EXPECT_EQ(Decode(cert, key, wrong), kIncorrectPassword);
  }
}

// About one wrong pass phrase in 256 ends in valid padding; what it decrypts to is no key, and
// it must still read as a wrong pass phrase (so that the prompt asks again), never as a broken
// key file.
TEST(X509KeyPair, AWrongPassPhraseWithValidPaddingIsStillIncorrect) {
  std::string cert = Fixture("rsa.pem");
  std::string key = Fixture("rsa-aes128.key");
  for (int i = 0; i < 3000; ++i) {
    std::string wrong = "wrong " + std::to_string(i);
    ASSERT_EQ(Decode(cert, key, wrong), kIncorrectPassword) << wrong;
  }
}

TEST(X509KeyPair, EmptyPassPhraseIsTriedLikeAnyOther) {
  std::string cert = Fixture("rsa.pem");
  std::string key = Fixture("rsa-empty-pass.key");
  EXPECT_EQ(Decode(cert, key, ""), "");
  EXPECT_EQ(Decode(cert, key, std::string_view()), "");  // a view of no text at all
  EXPECT_NE(Decode(cert, key, kPass), "");
}

TEST(X509KeyPair, ErrorsNeverCarryThePassPhraseOrKey) {
  const std::string secret = "s3cr3t-Phrase";
  for (const char* key : {"rsa-des.key", "rsa-aes128.key", "rsa.key", "rsa-enc-pkcs8.key"}) {
    std::string text = Decode(Fixture("other.pem"), Fixture(key), secret);
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find("MII"), std::string::npos);  // no base64 of key material
  }
}

TEST(X509KeyPair, ConcurrentCallsGiveTheSameResults) {
  struct Case {
    std::string cert, key, pass, expected;
  };
  const std::vector<Case> cases = {
      {Fixture("rsa.pem"), Fixture("rsa-des.key"), kPass, ""},
      {Fixture("rsa.pem"), Fixture("rsa-aes256.key"), "wrong!", ""},
      {Fixture("ec.pem"), Fixture("ec.key"), "", ""},
      {Fixture("ed25519.pem"), Fixture("ed25519.key"), "", ""},
      {Fixture("rsa.pem"), Fixture("other.key"), "", "tls: private key does not match public key"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(Decode(c.cert, c.key, c.pass));
  EXPECT_EQ(expected[0], "");
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        size_t k = static_cast<size_t>(t + i) % cases.size();
        TlsKeyPair pair;
        Error err = X509KeyPair(cases[k].cert, cases[k].key, cases[k].pass, pair);
        if ((err ? err.Text() : "") != expected[k]) ++mismatches;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(X509KeyPair, ChainKeepsEveryCertificateInOrder) {
  TlsKeyPair pair;
  ASSERT_FALSE(
      X509KeyPair(Fixture("rsa.pem") + "junk\n" + Fixture("ca.pem"), Fixture("rsa.key"), "", pair));
  ASSERT_EQ(pair.Chain.size(), 2u);
  EXPECT_EQ(X509_cmp(pair.Chain[1].get(), CertificatesFromPem(Fixture("ca.pem")).at(0).get()), 0);
}

TEST(CertificatesFromPem, TakesOnlyHeaderlessCertificatesThatParse) {
  std::string ca = Fixture("ca.pem");
  std::string withHeader = ca;
  withHeader.insert(withHeader.find('\n') + 1, "Name: value\n\n");
  std::string bad = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(CertificatesFromPem(ca).size(), 1u);
  EXPECT_EQ(
      CertificatesFromPem(Fixture("rsa.key") + bad + ca + "text\n" + Fixture("ec.pem")).size(), 2u);
  EXPECT_TRUE(CertificatesFromPem(withHeader + bad + Fixture("text.txt")).empty());
}

TEST(LegacyProvider, IsAvailableForSingleDes) {
  EXPECT_FALSE(LoadLegacyProvider());
}

}  // namespace
