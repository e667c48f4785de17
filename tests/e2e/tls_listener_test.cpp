// TLS listeners through the built binary: real OpenSSL clients in the test process on loopback,
// an echo server as every tunnel's backend, the daemon's messages and its descriptor table.
// "Connected" always means a round trip through the tunnel: a TLS 1.3 client finishes its
// handshake before the server has looked at its certificate.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/key_pair.h"
#include "support/net.h"
#include "support/process.h"
#include "support/tls_client.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string FixturePath(const std::string& name) {
  return std::string(QUILLGATE_FIXTURE_DIR) + "/" + name;
}

// Ports that were free a moment ago and differ from each other.
std::vector<int> FreePorts(size_t count) {
  std::vector<int> ports;
  while (ports.size() < count) {
    int port = FreePort();
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

json Tunnel(int port, json listen, int backendPort) {
  listen["address"] = "127.0.0.1";
  listen["port"] = port;
  return {{"listen", listen},
          {"connect", {{"address", "127.0.0.1"}, {"port", backendPort}, {"timeout", 5}}}};
}

TlsClientOptions ClientWith(const std::string& cert, const std::string& key, int maxVersion = 0) {
  TlsClientOptions o;
  if (!cert.empty()) o.cert = FixturePath(cert);
  if (!key.empty()) o.key = FixturePath(key);
  o.maxVersion = maxVersion;
  return o;
}

const char* VersionName(int version) {
  return version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3";
}

// One daemon run per test, with its configuration in a directory of its own. In foreground
// mode the daemon loads the certificate files itself, by names relative to the configuration;
// in daemon mode it takes a configuration that already holds their contents, as a launcher
// hands it over, which reaches the listener with pass phrases the loading would have refused.
class TlsListener : public testing::Test {
 protected:
  // Copies a fixture below the configuration's directory; returns the name to configure.
  std::string Put(const std::string& fixture) {
    std::string name = "certs/" + fixture;
    if (!std::filesystem::exists(dir_.Path() + "/" + name))
      dir_.Write(name, ReadFile(FixturePath(fixture)));
    return name;
  }
  json FilePair(const std::string& cert, const std::string& key) {
    return {{"cert", Put(cert)}, {"key", Put(key)}};
  }
  // A pair as the hand-off carries it: names for messages, contents, the stored pass phrase.
  static json LoadedPair(const std::string& cert, const std::string& key,
                         const std::string& passphrase = "") {
    return {{"cert", FixturePath(cert)},
            {"key", FixturePath(key)},
            {"cert_pem", ReadFile(FixturePath(cert))},
            {"key_pem", ReadFile(FixturePath(key))},
            {"passphrase", passphrase}};
  }

  // A vector, not a json: a braced json of one element would be that element, not a list.
  void Start(const std::vector<json>& tunnels, bool loaded = false) {
    json config = json::object();
    config["tunnels"] = tunnels;
    std::string path = dir_.Write("quillgate.json", config.dump());
    daemon_ = std::make_unique<Child>(std::vector<std::string>{
        BinaryPath(), loaded ? "--daemon" : "--foreground", "--mono", "--config", path});
  }
  // Starts and waits until every TLS port given listens.
  void StartServing(const std::vector<json>& tunnels, const std::vector<int>& ports,
                    bool loaded = false) {
    Start(tunnels, loaded);
    ASSERT_TRUE(daemon_->WaitForErrors("Start successfully.")) << daemon_->Errors();
    for (int port : ports) ASSERT_TRUE(WaitListening(port)) << port << "\n" << daemon_->Errors();
  }

  Child& Daemon() { return *daemon_; }
  // For failure messages: how the daemon ended, if it has.
  std::string HowDaemonEnded() {
    auto r = daemon_->Wait(100ms);
    if (!r) return "the daemon still runs";
    return "the daemon ended with status " + std::to_string(r->status) + ", signal " +
           std::to_string(r->signal) + " (" + strsignal(r->signal) + ")";
  }
  size_t OpenDescriptors() const {
    auto it =
        std::filesystem::directory_iterator("/proc/" + std::to_string(daemon_->Pid()) + "/fd");
    return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
  }

  // Waits up to 10 s for the daemon to hold want descriptors.
  bool DescriptorsSettleAt(size_t want) const {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
      if (OpenDescriptors() == want) return true;
    return false;
  }

  EchoBackend backend_;
  TempDir dir_;
  std::unique_ptr<Child> daemon_;
};

// The client kinds of the policy table, in the order of its columns.
struct ClientKind {
  const char* name;
  const char* cert;
  const char* key;
};
constexpr std::array<ClientKind, 5> kClients{{
    {"no certificate", "", ""},
    {"from the configured CA", "client.pem", "client.key"},
    {"from another CA", "other-client.pem", "other-client.key"},
    {"pinned self-signed", "pinned-client.pem", "pinned-client.key"},
    {"pinned self-signed, expired", "expired-client.pem", "expired-client.key"},
}};

TEST_F(TlsListener, ClientCertificatePolicies) {
  // Both pinned certificates are listed in "ca" beside the CA, so they are trust anchors too;
  // only the expired one fails verification.
  struct Row {
    const char* clientAuth;
    const char* clientVerify;
    bool asks;  // the server sends a CertificateRequest
    std::array<bool, 5> connects;
  };
  const Row rows[] = {
      {"no", "", false, {true, true, true, true, true}},
      {"request", "", true, {true, true, true, true, true}},
      {"any", "", true, {false, true, true, true, true}},
      {"optional", "", true, {true, true, false, true, false}},
      {"required", "", true, {false, true, false, true, false}},
      // Pinning: the presented certificate must be one of the "ca" blocks, after the library's
      // own verification where the policy verifies; asking and getting nothing is a refusal.
      {"no", "cert", false, {true, true, true, true, true}},
      {"request", "cert", true, {false, false, false, true, true}},
      {"any", "cert", true, {false, false, false, true, true}},
      {"optional", "cert", true, {false, false, false, true, false}},
      {"required", "cert", true, {false, false, false, true, false}},
      {"REQUIRED", "", true, {false, true, false, true, false}},
  };
  std::vector<json> tunnels;
  std::vector<int> ports = FreePorts(std::size(rows));
  for (size_t r = 0; r < std::size(rows); ++r) {
    json listen = {{"certs", {FilePair("rsa.pem", "rsa.key")}},
                   {"client-auth", rows[r].clientAuth},
                   {"client-verify", rows[r].clientVerify},
                   {"ca", {Put("ca.pem"), Put("pinned-client.pem"), Put("expired-client.pem")}}};
    tunnels.push_back(Tunnel(ports[r], listen, backend_.Port()));
  }
  ASSERT_NO_FATAL_FAILURE(StartServing(tunnels, ports));

  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    for (const ClientKind& kind : kClients) {
      TlsClientContext ctx(ClientWith(kind.cert, kind.key, version));
      ASSERT_EQ(ctx.SetupError(), "");
      for (size_t r = 0; r < std::size(rows); ++r) {
        const Row& row = rows[r];
        size_t column = static_cast<size_t>(&kind - kClients.data());
        TlsClient client(ports[r], ctx);
        bool connected = client.RoundTrip();
        EXPECT_EQ(connected, row.connects[column])
            << "client-auth \"" << row.clientAuth << "\", client-verify \"" << row.clientVerify
            << "\", client " << kind.name << ", " << VersionName(version) << ": "
            << client.Handshake().error << ", alert " << AlertName(client.Alert());
        if (client.Handshake().ok) {
          EXPECT_EQ(client.Handshake().certificateRequested, row.asks)
              << "client-auth \"" << row.clientAuth << "\", " << VersionName(version);
        }
      }
    }
  }
  // Refused handshakes end their relays without a word.
  EXPECT_EQ(Count(Daemon().Errors(), "WARNING"), 0u) << Daemon().Errors();
}

TEST_F(TlsListener, PolicyWordsHandedOverUnnormalisedAreLowerCasedByTheListener) {
  // A hand-off configuration skips the loading that normalises the words.
  int port = FreePort();
  json listen = {
      {"certs", {LoadedPair("rsa.pem", "rsa.key")}},
      {"client-auth", "REQUIRED"},
      {"ca_pem",
       {{{"cert", FixturePath("ca.pem")}, {"cert_pem", ReadFile(FixturePath("ca.pem"))}}}}};
  ASSERT_NO_FATAL_FAILURE(StartServing({Tunnel(port, listen, backend_.Port())}, {port}, true));
  EXPECT_FALSE(TlsClient(port).RoundTrip());
  EXPECT_TRUE(TlsClient(port, ClientWith("client.pem", "client.key")).RoundTrip());
  EXPECT_FALSE(TlsClient(port, ClientWith("other-client.pem", "other-client.key")).RoundTrip());
}

// CA texts as the hand-off carries them, which the loading would have refused or left as they
// are: one without any certificate, one with a key block before the certificate, none at all;
// and a pin that matches the second certificate a client sends.
TEST_F(TlsListener, ClientCaTextsAndPins) {
  auto item = [](const std::string& name, const std::string& text) {
    return json{{"cert", name}, {"cert_pem", text}};
  };
  const std::string noCertificate = FixturePath("text.txt");
  std::vector<int> ports = FreePorts(4);
  json certs = {LoadedPair("rsa.pem", "rsa.key")};
  json ca = item("ca", ReadFile(FixturePath("ca.pem")));
  json required = {{"certs", certs},
                   {"client-auth", "required"},
                   {"ca_pem", {item(noCertificate, ReadFile(noCertificate)), ca}}};
  json keyFirst = {{"certs", certs},
                   {"client-auth", "request"},
                   {"client-verify", "cert"},
                   {"ca_pem",
                    {item("pinned", ReadFile(FixturePath("pinned-client.key")) +
                                        ReadFile(FixturePath("pinned-client.pem")))}}};
  json nothingPinned = {{"certs", certs}, {"client-auth", "any"}, {"client-verify", "cert"}};
  json caPinned = {
      {"certs", certs}, {"client-auth", "request"}, {"client-verify", "cert"}, {"ca_pem", {ca}}};
  ASSERT_NO_FATAL_FAILURE(StartServing(
      {Tunnel(ports[0], required, backend_.Port()), Tunnel(ports[1], keyFirst, backend_.Port()),
       Tunnel(ports[2], nothingPinned, backend_.Port()),
       Tunnel(ports[3], caPinned, backend_.Port())},
      ports, true));
  struct Case {
    int port;
    const char* cert;
    const char* key;
    bool connects;
  };
  const Case cases[] = {
      {ports[0], "client.pem", "client.key", true},
      {ports[0], "", "", false},
      {ports[1], "pinned-client.pem", "pinned-client.key", true},
      {ports[1], "other-client.pem", "other-client.key", false},
      {ports[2], "pinned-client.pem", "pinned-client.key", false},
      {ports[2], "client.pem", "client.key", false},
      {ports[3], "client-chain.pem", "client.key", true},
      {ports[3], "client.pem", "client.key", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ", client certificate \"" + c.cert + "\"");
    EXPECT_EQ(TlsClient(c.port, ClientWith(c.cert, c.key)).RoundTrip(), c.connects);
  }
  EXPECT_EQ(Count(Daemon().Errors(),
                  "WARNING: Falied to load CA certificate file: " + noCertificate + ".\n"),
            1u)
      << Daemon().Errors();
  EXPECT_EQ(Count(Daemon().Errors(), "WARNING"), 1u) << Daemon().Errors();
}

TEST_F(TlsListener, ServerNameChoosesTheCertificate) {
  std::vector<int> ports = FreePorts(2);
  int rsaFirst = ports[0], ecFirst = ports[1];
  json rsa = FilePair("sni-rsa.pem", "rsa.key"), ec = FilePair("sni-ec.pem", "ec.key");
  ASSERT_NO_FATAL_FAILURE(StartServing({Tunnel(rsaFirst, {{"certs", {rsa, ec}}}, backend_.Port()),
                                        Tunnel(ecFirst, {{"certs", {ec, rsa}}}, backend_.Port())},
                                       {rsaFirst, ecFirst}));

  const std::string kRsa = "CN=rsa.quillgate.test", kEc = "CN=ec.quillgate.test";
  TlsClientOptions tls12;
  tls12.maxVersion = TLS1_2_VERSION;
  TlsClientOptions rsaSignaturesOnly;
  rsaSignaturesOnly.sigalgs = "rsa_pss_rsae_sha256:rsa_pkcs1_sha256";
  TlsClientOptions rsaSuitesOnly = tls12;
  rsaSuitesOnly.ciphers = "ECDHE-RSA-AES128-GCM-SHA256";
  struct Case {
    const char* what;
    int port;
    std::string serverName;
    TlsClientOptions opts;
    std::string subject;
  };
  const Case cases[] = {
      {"no server name: the first", rsaFirst, "", {}, kRsa},
      {"no server name: the first", ecFirst, "", {}, kEc},
      {"the RSA name", rsaFirst, "rsa.quillgate.test", {}, kRsa},
      {"the RSA name", ecFirst, "rsa.quillgate.test", {}, kRsa},
      {"the ECDSA name", rsaFirst, "ec.quillgate.test", {}, kEc},
      {"the ECDSA name over TLS 1.2", rsaFirst, "ec.quillgate.test", tls12, kEc},
      {"a name neither has: the first", rsaFirst, "other.quillgate.test", {}, kRsa},
      {"a name neither has: the first", ecFirst, "other.quillgate.test", {}, kEc},
      {"the ECDSA name, RSA signatures only", rsaFirst, "ec.quillgate.test", rsaSignaturesOnly,
       kRsa},
      {"the ECDSA name, RSA suites only", rsaFirst, "ec.quillgate.test", rsaSuitesOnly, kRsa},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) +
                 (c.port == rsaFirst ? ", RSA listed first" : ", ECDSA first"));
    TlsClient client(c.port, c.opts, c.serverName);
    ASSERT_TRUE(client.Handshake().ok) << client.Handshake().error;
    EXPECT_EQ(client.Handshake().peerSubject, c.subject);
    EXPECT_TRUE(client.RoundTrip());
  }
}

// What a client offers, as the certificate choice reads it: the key types its signature
// schemes sign a handshake with at each version, and whether its groups name P-256, the curve of
// the ECDSA key (which only TLS 1.2 asks for).
struct SignatureOffer {
  const char* sigalgs;  // empty: the client's defaults
  bool rsa12, ec12, rsa13, ec13;
};
constexpr SignatureOffer kSignatureOffers[] = {
    {"RSA+SHA256", true, false, false, false},  // PKCS #1 signs no TLS 1.3 handshake
    {"RSA+SHA384", true, false, false, false},  {"RSA-PSS+SHA256", true, false, true, false},
    {"ECDSA+SHA256", false, true, false, true}, {"", true, true, true, true},
};
struct GroupOffer {
  const char* groups;
  bool p256;
};
constexpr GroupOffer kGroupOffers[] = {
    {"X25519", false}, {"P-384", false}, {"P-521", false}, {"P-256", true}};

TEST_F(TlsListener, EachHandshakeGetsTheFirstCertificateItsClientCanTake) {
  std::vector<int> ports = FreePorts(2);
  int ecFirst = ports[0], rsaFirst = ports[1];
  json rsa = FilePair("sni-rsa.pem", "rsa.key"), ec = FilePair("sni-ec.pem", "ec.key");
  ASSERT_NO_FATAL_FAILURE(StartServing({Tunnel(ecFirst, {{"certs", {ec, rsa}}}, backend_.Port()),
                                        Tunnel(rsaFirst, {{"certs", {rsa, ec}}}, backend_.Port())},
                                       {ecFirst, rsaFirst}));

  const std::string kRsa = "CN=rsa.quillgate.test", kEc = "CN=ec.quillgate.test";
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION})
    for (const SignatureOffer& sig : kSignatureOffers)
      for (const GroupOffer& group : kGroupOffers)
        for (int port : {ecFirst, rsaFirst}) {
          bool tls13 = version == TLS1_3_VERSION;
          bool rsaFits = tls13 ? sig.rsa13 : sig.rsa12;
          bool ecFits = tls13 ? sig.ec13 : sig.ec12 && group.p256;
          std::string want;  // empty: no certificate fits and the handshake fails
          if (port == ecFirst)
            want = ecFits ? kEc : rsaFits ? kRsa : "";
          else
            want = rsaFits ? kRsa : ecFits ? kEc : "";
          SCOPED_TRACE(std::string(VersionName(version)) + ", signatures " +
                       (*sig.sigalgs ? sig.sigalgs : "by default") + ", groups " + group.groups +
                       (port == ecFirst ? ", ECDSA listed first" : ", RSA first"));
          TlsClientOptions opts;
          opts.minVersion = opts.maxVersion = version;
          opts.sigalgs = sig.sigalgs;
          opts.groups = group.groups;
          TlsClient client(port, opts);
          if (want.empty()) {
            EXPECT_FALSE(client.Handshake().ok && client.RoundTrip());
            continue;
          }
          if (!client.Handshake().ok) {  // every case told, not only the first
            ADD_FAILURE() << client.Handshake().error << " " << AlertName(client.Handshake().alert);
            continue;
          }
          EXPECT_EQ(client.Handshake().peerSubject, want);
          EXPECT_TRUE(client.RoundTrip());
        }
}

// Below TLS 1.3 the suite decides too: the client must offer one, for the key's type, that the
// listener can complete.
TEST_F(TlsListener, SuitesTheHandshakeCanCompleteChooseTheCertificateBelowTls13) {
  std::vector<int> ports = FreePorts(3);
  int capped = ports[0], x25519Only = ports[1], rsaFirst = ports[2];
  json rsa = FilePair("sni-rsa.pem", "rsa.key"), ec = FilePair("sni-ec.pem", "ec.key");
  ASSERT_NO_FATAL_FAILURE(StartServing(
      {Tunnel(capped, {{"certs", {ec, rsa}}, {"custom", "maxVersion: tls1.2"}}, backend_.Port()),
       Tunnel(x25519Only, {{"certs", {ec, rsa}}, {"custom", "CurvePreferences: X25519"}},
              backend_.Port()),
       Tunnel(rsaFirst, {{"certs", {rsa, ec}}}, backend_.Port())},
      {capped, x25519Only, rsaFirst}));

  const std::string kRsa = "CN=rsa.quillgate.test", kEc = "CN=ec.quillgate.test";
  TlsClientOptions tls13Too;  // offers TLS 1.3 and its suites, which name no key type
  tls13Too.ciphers = "ECDHE-RSA-AES128-GCM-SHA256";
  TlsClientOptions noSharedGroup;  // ECDHE impossible: only the static RSA exchange is left
  noSharedGroup.maxVersion = TLS1_2_VERSION;
  noSharedGroup.groups = "P-256";
  noSharedGroup.ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:AES128-GCM-SHA256";
  TlsClientOptions ecdsaSuites;
  ecdsaSuites.maxVersion = TLS1_2_VERSION;
  ecdsaSuites.ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256";
  struct Case {
    const char* what;
    int port;
    TlsClientOptions opts;
    std::string subject;
  };
  const Case cases[] = {
      {"RSA suites for TLS 1.2 beside the TLS 1.3 ones, listener capped at 1.2", capped, tls13Too,
       kRsa},
      {"ECDSA and RSA exchange suites, no group in common", x25519Only, noSharedGroup, kRsa},
      {"ECDSA suites only, RSA listed first", rsaFirst, ecdsaSuites, kEc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsClient client(c.port, c.opts);
    if (!client.Handshake().ok) {
      ADD_FAILURE() << client.Handshake().error << " " << AlertName(client.Handshake().alert);
      continue;
    }
    EXPECT_EQ(client.Handshake().version, "TLSv1.2");
    EXPECT_EQ(client.Handshake().peerSubject, c.subject);
    EXPECT_TRUE(client.RoundTrip());
  }
}

// A pass phrase that does not open the encrypted fixture key with the wrong-password error
// (about one phrase in 256 gets past the padding check and fails otherwise).
std::string WrongPassPhrase() {
  for (int i = 0; i < 50; ++i) {
    std::string phrase = "wrong " + std::to_string(i);
    TlsKeyPair pair;
    Error err = X509KeyPair(ReadFile(FixturePath("sni-rsa.pem")),
                            ReadFile(FixturePath("rsa-aes256.key")), phrase, pair);
    if (err && err.Text() == "x509: decryption password incorrect") return phrase;
  }
  return "";
}

TEST_F(TlsListener, CertificateEntryThatFailsIsLeftOutWithOneWarning) {
  std::string wrong = WrongPassPhrase();
  ASSERT_NE(wrong, "");
  int port = FreePort();
  json certs = {LoadedPair("sni-rsa.pem", "rsa-aes256.key", wrong),
                LoadedPair("sni-ec.pem", "ec.key")};
  ASSERT_NO_FATAL_FAILURE(
      StartServing({Tunnel(port, {{"certs", certs}}, backend_.Port())}, {port}, true));
  TlsClient client(port);
  ASSERT_TRUE(client.Handshake().ok) << client.Handshake().error;
  EXPECT_EQ(client.Handshake().peerSubject, "CN=ec.quillgate.test");
  EXPECT_TRUE(client.RoundTrip());
  // The right name still gets the certificate that loaded.
  EXPECT_EQ(TlsClient(port, TlsClientOptions{}, "rsa.quillgate.test").Handshake().peerSubject,
            "CN=ec.quillgate.test");
  const std::string warning =
      "WARNING: Failed to load server certificate: " + FixturePath("sni-rsa.pem") +
      ".\n         Error: x509: decryption password incorrect.\n";
  EXPECT_EQ(Count(Daemon().Errors(), warning), 1u) << Daemon().Errors();
  EXPECT_EQ(Count(Daemon().Errors(), "WARNING"), 1u) << Daemon().Errors();
}

TEST_F(TlsListener, EveryCertificateEntryFailingFailsTheTunnel) {
  std::string wrong = WrongPassPhrase();
  ASSERT_NE(wrong, "");
  json certs = {LoadedPair("sni-rsa.pem", "rsa-aes256.key", wrong),
                LoadedPair("rsa.pem", "other.key")};  // a key that is not the certificate's
  for (bool withPlainTunnel : {false, true}) {
    SCOPED_TRACE(withPlainTunnel ? "beside a plain tunnel" : "alone");
    std::vector<int> ports = FreePorts(2);
    int tlsPort = ports[0], plainPort = ports[1];
    std::vector<json> tunnels = {Tunnel(tlsPort, {{"certs", certs}}, backend_.Port())};
    if (withPlainTunnel) tunnels.push_back(Tunnel(plainPort, json::object(), backend_.Port()));
    Start(tunnels, true);
    const std::string failed =
        "WARNING: Failed to start tunnel: " + TunnelLabel(tlsPort, backend_.Port()) +
        ".\n         Error: ";
    ASSERT_TRUE(Daemon().WaitForErrors(failed)) << Daemon().Errors();
    std::string err = Daemon().Errors();
    for (const char* cert : {"sni-rsa.pem", "rsa.pem"})
      EXPECT_EQ(Count(err, "WARNING: Failed to load server certificate: " + FixturePath(cert) +
                               ".\n         Error: "),
                1u)
          << err;
    EXPECT_LT(err.find("Failed to load server certificate"), err.find(failed));
    if (!withPlainTunnel) {
      auto r = Daemon().Wait();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 4);
      EXPECT_EQ(Count(r->err, "ABORTED: No tunnels were activated.\n"), 1u) << r->err;
      continue;
    }
    ASSERT_TRUE(WaitListening(plainPort));
    Socket s = Connect(plainPort);
    ASSERT_TRUE(SendAll(s.Get(), "plain", 5));
    EXPECT_EQ(Receive(s.Get(), 5), "plain");
    EXPECT_FALSE(IsListening(tlsPort));
    EXPECT_FALSE(Daemon().Wait(100ms).has_value());
    EXPECT_EQ(Count(Daemon().Errors(), "No tunnels were activated."), 0u);
  }
}

// The clients of the custom-settings cases: TLS 1.2 only, and offers of suites, groups and
// protocols.
TlsClientOptions Tls12(TlsClientOptions o = {}) {
  o.maxVersion = TLS1_2_VERSION;
  return o;
}
TlsClientOptions Ciphers(const char* list) {
  TlsClientOptions o = Tls12();
  o.ciphers = list;
  return o;
}
TlsClientOptions Groups(TlsClientOptions o, const char* list) {
  o.groups = list;
  return o;
}
TlsClientOptions Alpn(std::vector<std::string> offer) {
  TlsClientOptions o;
  o.alpn = std::move(offer);
  return o;
}

// A custom string and a client: served with the version, suite, group and protocol seen, or
// refused with an alert (-1: any).
struct CustomCase {
  const char* custom;
  TlsClientOptions client;
  bool connects;
  std::string version, cipher, group, protocol;
  int alert;
};
CustomCase Served(const char* custom, TlsClientOptions client, std::string version,
                  std::string cipher = "", std::string group = "", std::string protocol = "") {
  return CustomCase{custom, client, true, version, cipher, group, protocol, -1};
}
CustomCase Refused(const char* custom, TlsClientOptions client, int alert = -1) {
  return CustomCase{custom, client, false, "", "", "", "", alert};
}

TEST_F(TlsListener, CustomSettingsSeenFromTheClient) {
  using Case = CustomCase;
  const TlsClientOptions tls12 = Tls12();
  const Case cases[] = {
      Served("", {}, "TLSv1.3"),
      Served("maxVersion: tls1.2", {}, "TLSv1.2"),
      Refused("minVersion: TLS1.3", tls12, SSL_AD_PROTOCOL_VERSION),
      Refused("minVersion: tls1.3; maxVersion: tls1.2", {}),
      Served("maxVersion: tls1.2; cipherSuites: ecdhe_rsa-aes_128_cbc_sha", {}, "TLSv1.2",
             "ECDHE-RSA-AES128-SHA"),
      Served("cipherSuites: ecdhe_rsa-aes_256_gcm_sha384, ecdhe_rsa-chacha20_poly1305_sha256",
             Ciphers("ECDHE-RSA-CHACHA20-POLY1305"), "TLSv1.2", "ECDHE-RSA-CHACHA20-POLY1305"),
      Refused("cipherSuites: ecdhe_rsa-aes_256_gcm_sha384, ecdhe_rsa-chacha20_poly1305_sha256",
              Ciphers("ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA"), SSL_AD_HANDSHAKE_FAILURE),
      Served("cipherSuites: rsa-aes_128_gcm_sha256", tls12, "TLSv1.2", "AES128-GCM-SHA256"),
      // This OpenSSL has none of these suites; what is left must not fall back to the defaults.
      Refused("cipherSuites: rsa-rc4_128_sha, ecdhe_rsa-3des_ede_cbc_sha", tls12),
      // The list names TLS 1.2 suites only; TLS 1.3 keeps its own.
      Served("cipherSuites: ecdhe_rsa-aes_128_gcm_sha256", {}, "TLSv1.3", "TLS_AES_256_GCM_SHA384"),
      Served("curvePreferences: p384", {}, "TLSv1.3", "", "secp384r1"),
      Served("curvePreferences: x25519", Groups({}, "P-256:X25519"), "TLSv1.3", "", "X25519"),
      Served("curvePreferences: p521", tls12, "TLSv1.2", "", "secp521r1"),
      Refused("curvePreferences: P384", Groups({}, "X25519:P-256"), SSL_AD_HANDSHAKE_FAILURE),
      Served("nextProtos: h2, http/1.1", Alpn({"http/1.1", "h2"}), "TLSv1.3", "", "", "h2"),
      Served("nextProtos: h2, http/1.1", Alpn({"imap", "http/1.1"}), "", "", "", "http/1.1"),
      Refused("nextProtos: h2, http/1.1", Alpn({"imap"}), SSL_AD_NO_APPLICATION_PROTOCOL),
      Served("nextProtos: h2, http/1.1", {}, "TLSv1.3"),
      Served("dynamicRecordSizingDisabled: true", {}, "TLSv1.3"),
      Served("dynamicRecordSizingDisabled: false", {}, "TLSv1.3"),
  };
  std::vector<json> tunnels;
  std::vector<int> ports = FreePorts(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    json listen = {{"certs", {FilePair("rsa.pem", "rsa.key")}}, {"custom", cases[i].custom}};
    tunnels.push_back(Tunnel(ports[i], listen, backend_.Port()));
  }
  ASSERT_NO_FATAL_FAILURE(StartServing(tunnels, ports));

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string("custom \"") + c.custom + "\", case " + std::to_string(i));
    TlsClient client(ports[i], c.client);
    const TlsHandshake& h = client.Handshake();
    EXPECT_EQ(client.RoundTrip(), c.connects) << h.error << ", alert " << AlertName(client.Alert());
    // What the case leaves empty is not looked at.
    auto seen = [](const std::string& got, const std::string& want) {
      return want.empty() ? want : got;
    };
    if (!c.connects) {
      EXPECT_EQ(AlertName(c.alert < 0 ? -1 : client.Alert()), AlertName(c.alert)) << h.error;
      continue;
    }
    EXPECT_EQ(seen(h.version, c.version), c.version);
    EXPECT_EQ(seen(h.cipher, c.cipher), c.cipher);
    EXPECT_EQ(seen(h.group, c.group), c.group);
    EXPECT_EQ(h.alpn, c.protocol);
  }
}

TEST_F(TlsListener, SessionTicketsOffMeansNoTicketAndNoResumption) {
  std::vector<int> ports = FreePorts(2);
  int defaultPort = ports[0], offPort = ports[1];
  json certs = {FilePair("ec.pem", "ec.key")};
  ASSERT_NO_FATAL_FAILURE(
      StartServing({Tunnel(defaultPort, {{"certs", certs}}, backend_.Port()),
                    Tunnel(offPort, {{"certs", certs}, {"custom", "sessionTicketsDisabled: true"}},
                           backend_.Port())},
                   {defaultPort, offPort}));
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (bool off : {false, true}) {
      SCOPED_TRACE(std::string(VersionName(version)) + (off ? ", tickets off" : ", default"));
      int port = off ? offPort : defaultPort;
      TlsClientContext ctx(ClientWith("", "", version));
      TlsSession session;
      {
        TlsClient first(port, ctx);
        ASSERT_TRUE(first.RoundTrip());  // TLS 1.3 tickets come after the handshake
        EXPECT_EQ(first.TicketReceived(), !off);
        session = first.Session();
      }
      ASSERT_NE(session, nullptr);
      TlsClient second(port, ctx, "", session);
      ASSERT_TRUE(second.RoundTrip()) << second.Handshake().error;
      EXPECT_EQ(second.Handshake().resumed, !off);
    }
  }
}

// Every worker accepts on a socket of its own and serves what it accepted, and all of them hold
// the tunnel's one set of session keys and cache: a session resumes on whichever worker the
// kernel gives the connection to (16 in a row from new ports, over at least two workers).
TEST_F(TlsListener, SessionsResumeOnEveryWorker) {
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  if (CPU_COUNT(&cpus) < 2) GTEST_SKIP() << "one CPU: one worker";
  int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartServing(
      {Tunnel(port, {{"certs", {FilePair("ec.pem", "ec.key")}}}, backend_.Port())}, {port}));
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(VersionName(version));
    TlsClientContext ctx(ClientWith("", "", version));
    TlsSession session;
    {
      TlsClient first(port, ctx);
      ASSERT_TRUE(first.RoundTrip());
      session = first.Session();
    }
    ASSERT_NE(session, nullptr);
    int resumed = 0;
    // Each with the newest session, as clients do: a TLS 1.3 session object that the library's
    // client has resumed with once, it does not offer again.
    for (int i = 0; i < 16 && session; ++i) {
      TlsClient again(port, ctx, "", session);
      EXPECT_TRUE(again.RoundTrip()) << again.Handshake().error;
      resumed += again.Handshake().resumed ? 1 : 0;
      session = again.Session();
    }
    EXPECT_EQ(resumed, 16);
  }
}

// Two tunnels with the same certificate: a session from the one that asks for nothing must not
// let a client without a certificate past the one that requires one.
TEST_F(TlsListener, SessionsDoNotCrossTunnels) {
  std::vector<int> ports = FreePorts(2);
  int openPort = ports[0], strictPort = ports[1];
  json certs = {FilePair("ec.pem", "ec.key")};
  ASSERT_NO_FATAL_FAILURE(StartServing(
      {Tunnel(openPort, {{"certs", certs}}, backend_.Port()),
       Tunnel(strictPort, {{"certs", certs}, {"client-auth", "required"}, {"ca", {Put("ca.pem")}}},
              backend_.Port())},
      {openPort, strictPort}));
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(VersionName(version));
    TlsClientContext ctx(ClientWith("", "", version));
    TlsSession session;
    {
      TlsClient open(openPort, ctx);
      ASSERT_TRUE(open.RoundTrip());
      session = open.Session();
    }
    ASSERT_NE(session, nullptr);
    TlsClient strict(strictPort, ctx, "", session);
    EXPECT_FALSE(strict.Handshake().resumed);
    EXPECT_FALSE(strict.RoundTrip());
  }
}

TEST_F(TlsListener, InvalidCustomStringAbortsWithTwoBeforeListening) {
  struct Case {
    const char* custom;
    const char* error;
  };
  const Case cases[] = {
      {"minVersion: tls1.2; maxVersion: tls9", "Invalid custom setting: \"maxVersion: tls9\""},
      {"nextProtos: h2;bogus: 1", "Unknown custom setting: \"bogus\""},
  };
  for (const Case& c : cases) {
    // With the port held here, a listener made before the check would fail with exit code 4.
    for (bool portHeld : {false, true}) {
      SCOPED_TRACE(std::string(c.custom) + (portHeld ? ", port held" : ", port free"));
      Socket held = Listen();
      int port = portHeld ? PortOf(held.Get()) : FreePort();
      json listen = {{"certs", {FilePair("rsa.pem", "rsa.key")}}, {"custom", c.custom}};
      Start({Tunnel(port, listen, backend_.Port())});
      auto r = Daemon().Wait();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 2) << r->err;
      // "Start successfully." comes from the main thread and may land on either side of it.
      EXPECT_NE(r->err.find("ABORTED: Tunnel " + TunnelLabel(port, backend_.Port()) +
                            " listen settings is invalid.\n         Error: " + c.error + ".\n"),
                std::string::npos)
          << r->err;
      EXPECT_EQ(Count(r->err, "Failed to start tunnel"), 0u) << r->err;
    }
  }
}

// Connections waiting in a backend listener's queue, taken off it.
int TakeQueued(int listener) {
  int taken = 0;
  for (pollfd ready{listener, POLLIN, 0}; poll(&ready, 1, 0) == 1; ++taken)
    Socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  return taken;
}

// Where the listener requires a client certificate, the backend is dialled only once the
// client has shown a good one: clients that send nothing, part of a ClientHello, or a
// certificate of another CA never reach it. Without client authentication the backend is
// still dialled at the accept, before the client has sent a byte.
TEST_F(TlsListener, ClientsWithoutAGoodCertificateNeverReachTheBackend) {
  std::vector<int> ports = FreePorts(2);
  Socket strictBackend = Listen(), openBackend = Listen();
  ASSERT_NO_FATAL_FAILURE(StartServing(
      {Tunnel(ports[0],
              {{"certs", {FilePair("ec.pem", "ec.key")}},
               {"client-auth", "required"},
               {"ca", {Put("ca.pem")}}},
              PortOf(strictBackend.Get())),
       Tunnel(ports[1], {{"certs", {FilePair("ec.pem", "ec.key")}}}, PortOf(openBackend.Get()))},
      ports));
  std::vector<Socket> silent;
  for (int i = 0; i < 50; ++i) {
    silent.push_back(Connect(ports[0]));
    if (i % 2) {
      ASSERT_TRUE(SendAll(silent.back().Get(), "\x16\x03\x01\x02\x00\x01\x00", 7));
    }
  }
  for (int i = 0; i < 10; ++i) {
    TlsClient stranger(ports[0], ClientWith("other-client.pem", "other-client.key"));
    EXPECT_FALSE(stranger.RoundTrip()) << "a certificate of another CA was relayed";
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(TakeQueued(strictBackend.Get()), 0);

  TlsClient good(ports[0], ClientWith("client.pem", "client.key"));
  ASSERT_TRUE(good.Handshake().ok) << good.Handshake().error;
  ASSERT_TRUE(good.Send("hello"));
  pollfd ready{strictBackend.Get(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 5000), 1);
  Socket relayed(::accept4(strictBackend.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_EQ(Receive(relayed.Get(), 5), "hello");
  EXPECT_EQ(TakeQueued(strictBackend.Get()), 0);

  Socket early = Connect(ports[1]);
  ready = {openBackend.Get(), POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 5000), 1) << "no dial at the accept without client authentication";
}

TEST_F(TlsListener, RelaysBytesUnchangedBothWaysAtOnce) {
  int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartServing(
      {Tunnel(port, {{"certs", {FilePair("rsa.pem", "rsa.key")}}}, backend_.Port())}, {port}));
  constexpr size_t kSize = 1 << 20;
  std::atomic<int> intact{0};
  std::vector<std::thread> clients;
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION})
    clients.emplace_back([&, version] {
      std::string data = RandomBytes(kSize, static_cast<unsigned>(version));
      TlsClient client(port, ClientWith("", "", version));
      if (client.Exchange(data) == data) ++intact;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(intact, 2);
  EXPECT_EQ(Count(Daemon().Errors(), "WARNING"), 0u) << Daemon().Errors();
}

// The daemon writes to clients that have gone away: TLS 1.3 session tickets right after the
// handshake, echoed bytes after a reset or after close_notify. Such writes must fail, never
// raise SIGPIPE, which would end the daemon and every connection in it.
TEST_F(TlsListener, ClientsThatLeaveAbruptlyDoNotEndTheDaemon) {
  int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartServing(
      {Tunnel(port, {{"certs", {FilePair("ec.pem", "ec.key")}}}, backend_.Port())}, {port}));
  TlsClientContext ctx;
  const std::string data = RandomBytes(256 << 10, 5);
  struct Case {
    const char* what;
    void (*leave)(TlsClient&, const std::string&);
  };
  const Case cases[] = {
      {"reset right after the handshake", [](TlsClient& c, const std::string&) { c.Abort(); }},
      {"reset while the echo comes back",
       [](TlsClient& c, const std::string& d) {
         c.Send(d.substr(0, 64 << 10));
         c.Abort();
       }},
      {"close_notify with the echo unread",
       [](TlsClient& c, const std::string& d) {
         c.Send(d);
         c.Receive(1000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 20; ++i) {
      TlsClient client(port, ctx);
      ASSERT_TRUE(client.Handshake().ok) << "connection " << i << ": " << HowDaemonEnded();
      c.leave(client, data);
    }
    EXPECT_TRUE(TlsClient(port, ctx).RoundTrip()) << HowDaemonEnded();
  }
}

TEST_F(TlsListener, NoDescriptorLeakAfterTenThousandConnections) {
  int port = FreePort();
  ASSERT_NO_FATAL_FAILURE(StartServing(
      {Tunnel(port, {{"certs", {FilePair("ec.pem", "ec.key")}}}, backend_.Port())}, {port}));
  TlsClientContext good;
  // Only RSA suites against an ECDSA certificate: the handshake fails at the server's hello.
  TlsClientContext bad(Ciphers("ECDHE-RSA-AES128-GCM-SHA256"));
  const std::string garbage = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" + RandomBytes(200, 7);

  // Bounded in count: 8 clients at once, each taking the three kinds in turn.
  auto connections = [&](int perClient, std::atomic<int>& served) {
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
      clients.emplace_back([&, c] {
        for (int i = 0; i < perClient; ++i) {
          switch ((i + c) % 3) {
            case 0:
              if (TlsClient(port, good).RoundTrip()) ++served;
              break;
            case 1:
              if (!TlsClient(port, bad).Handshake().ok) ++served;
              break;
            default:
              Socket s = Connect(port);
              if (SendAll(s.Get(), garbage.data(), garbage.size()) && SeesEnd(s.Get())) ++served;
          }
        }
      });
    for (auto& t : clients) t.join();
  };
  std::atomic<int> warmed{0}, served{0};
  connections(6, warmed);  // lazily made descriptors appear first
  std::this_thread::sleep_for(200ms);
  size_t baseline = OpenDescriptors();
  connections(1250, served);
  EXPECT_EQ(served, 10000);
  EXPECT_TRUE(DescriptorsSettleAt(baseline))
      << "baseline " << baseline << ", now " << OpenDescriptors();
  EXPECT_EQ(Count(Daemon().Errors(), "WARNING"), 0u) << Daemon().Errors().substr(0, 2000);
}

}  // namespace
