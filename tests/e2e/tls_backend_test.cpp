// TLS to backends through the built binary in foreground mode: OpenSSL servers in this process
// on loopback record what the daemon offers and presents, and the daemon's warnings are read
// from its standard error. Certificates come from make_backend_fixtures.sh.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/key_pair.h"
#include "common/legacy_pem.h"
#include "support/listeners.h"
#include "support/net.h"
#include "support/process.h"
#include "support/tls_server.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kClientPass = "right pass phrase";  // of client-enc.key

std::string Pki(const std::string& name) {
  return std::string(QUILLGATE_FIXTURE_DIR) + "/backend/" + name;
}

// A configuration directory whose "pki" names the fixtures, so that configurations name their
// files relative to their own directory, as administrators do.
class ConfigDir {
 public:
  ConfigDir() { std::filesystem::create_directory_symlink(Pki(""), dir_.Path() + "/pki"); }
  std::string Write(const json& config) const {
    return dir_.Write("quillgate.json", config.dump());
  }

 private:
  TempDir dir_;
};

// The daemon with a configuration of its own; foreground mode unless told otherwise.
class Daemon {
 public:
  explicit Daemon(const json& config, const std::string& mode = "--foreground",
                  const RunOptions& opts = {})
      : child_({BinaryPath(), mode, "--mono", "--config", dir_.Write(config)}, opts) {}
  Child& Proc() { return child_; }
  // Started, and listening itself on every port given (within 10 s).
  bool Serving(const std::vector<int>& ports) {
    if (!child_.WaitForErrors("Start successfully.")) return false;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      if (child_.Wait(0ms) || LostAPort()) return false;
      // The daemon's own listeners: a port found free a moment ago may be another's by now.
      std::set<int> listening = ListeningPortsOf(child_.Pid());
      if (std::all_of(ports.begin(), ports.end(), [&](int port) { return listening.count(port); }))
        return true;
    }
    return false;
  }
  bool LostAPort() const { return child_.Errors().find(kNotStarted) != std::string::npos; }

 private:
  static constexpr const char* kNotStarted = "Failed to start tunnel: ";
  ConfigDir dir_;
  Child child_;
};

// A daemon whose configuration `build` makes for `count` listen ports picked here. A port free a
// moment ago may be taken by a test running alongside before the daemon binds it: then the
// daemon is started again on other ports.
std::unique_ptr<Daemon> Start(size_t count, std::vector<int>& ports,
                              const std::function<json(const std::vector<int>&)>& build,
                              const std::string& mode = "--foreground",
                              const RunOptions& opts = {}) {
  std::unique_ptr<Daemon> daemon;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ports.clear();
    while (ports.size() < count)
      if (int port = FreePort(); std::find(ports.begin(), ports.end(), port) == ports.end())
        ports.push_back(port);
    daemon = std::make_unique<Daemon>(build(ports), mode, opts);
    if (daemon->Serving(ports) || !daemon->LostAPort()) break;
  }
  return daemon;
}

json Tunnel(int listenPort, json connect) {
  return {{"listen", {{"address", "127.0.0.1"}, {"port", listenPort}}},
          {"connect", std::move(connect)}};
}

// A TLS connect side; `extra` adds or replaces keys.
json TlsConnect(const std::string& address, int port, const json& extra = json::object()) {
  json connect = {{"address", address}, {"port", port}, {"timeout", 5}, {"tls", true}};
  connect.update(extra);
  return connect;
}

json Config(const std::vector<json>& tunnels) {
  return {{"tunnels", tunnels}};
}

std::vector<std::string> PkiNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) out.push_back("pki/" + name);
  return out;
}

json Pair(const std::string& cert, const std::string& key, const std::string& passphrase = "") {
  return {{"cert", "pki/" + cert}, {"key", "pki/" + key}, {"passphrase", passphrase}};
}

std::string Label(int listenPort, const std::string& address, int port) {
  return "<127.0.0.1:" + std::to_string(listenPort) + " -> " + address + ":" +
         std::to_string(port) + ">";
}

std::string Endpoint(const std::string& address, int port) {
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
         std::to_string(port);
}

std::string DialWarning(int listenPort, const std::string& address, int port,
                        const std::string& reason) {
  return "WARNING: Failed to dial to backend server: " + Label(listenPort, address, port) +
         ".\n         Error: dial tls " + Endpoint(address, port) + ": " + reason + ".\n";
}

// Sends "ping" through the tunnel on `port`: "echoed" when it comes back, "closed" when the
// connection ends (or is reset) without an answer, "silent" when nothing happens for 10 s.
std::string Probe(int port) {
  Socket s = Connect(port);
  if (s.Get() < 0) return "refused";
  SendAll(s.Get(), "ping", 4);  // may fail when the daemon has closed already: read to see
  std::string back;
  char buf[64];
  while (back.size() < 4) {
    pollfd p{s.Get(), POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return "silent";
    ssize_t n = recv(s.Get(), buf, sizeof buf, 0);
    if (n <= 0) return back.empty() ? "closed" : "cut after " + back;
    back.append(buf, static_cast<size_t>(n));
  }
  return back == "ping" ? "echoed" : "garbled: " + back;
}

bool HaveIpv6() {
  return Listen(1, "::1").Get() >= 0;
}

// A probe through the tunnel on `port` that dials address:backendPort: echoed when `failure` is
// empty, else closed with the dial warning carrying `failure`.
void ExpectDial(Daemon& daemon, int port, const std::string& address, int backendPort,
                const std::string& failure) {
  EXPECT_EQ(Probe(port), failure.empty() ? "echoed" : "closed");
  if (failure.empty()) return;
  EXPECT_TRUE(daemon.Proc().WaitForErrors(DialWarning(port, address, backendPort, failure)))
      << daemon.Proc().Errors();
}

// How server-verify, the ca list and the backend's certificate decide a dial.
TEST(BackendTls, ServerVerificationByPolicyAndCaList) {
  TlsServer self(Pki("self.pem"), Pki("self.key"));
  TlsServer leaf(Pki("leaf.pem"), Pki("leaf.key"));
  TlsServer leafChain(Pki("leaf-chain.pem"), Pki("leaf.key"));  // sends its CA too
  TlsServer elsewhere(Pki("elsewhere.pem"), Pki("elsewhere.key"));
  ASSERT_TRUE(self.Ready() && leaf.Ready() && leafChain.Ready() && elsewhere.Ready());
  const std::string selfSigned = "certificate verify failed: self-signed certificate";
  const std::string noIssuer = "certificate verify failed: unable to get local issuer certificate";
  const std::string pinMiss = "Failed to verify server certificate";
  struct Case {
    const char* what;
    TlsServer& backend;
    const char* verify;
    std::vector<std::string> ca;
    std::string failure;  // empty: the tunnel connects
  } cases[] = {
      {"skip: a self-signed backend", self, "skip", {}, ""},
      {"skip: not even the name is checked", elsewhere, "skip", {}, ""},
      {"skip, written in capitals with blanks", self, " SKIP ", {}, ""},
      {"verify: a self-signed backend listed in ca", self, "", {"self.pem"}, ""},
      {"verify: a self-signed backend, system roots", self, "", {}, selfSigned},
      {"verify: a self-signed backend, another CA listed", self, "", {"ca.pem"}, selfSigned},
      {"verify: a CA-signed backend, its CA listed", leaf, "", {"ca.pem"}, ""},
      {"verify: a CA-signed backend, system roots", leaf, "", {}, noIssuer},
      {"verify: a listed leaf is a trust anchor by itself", leaf, "", {"leaf.pem"}, ""},
      {"verify: an unknown keyword verifies", self, "none", {}, selfSigned},
      {"cert: a self-signed backend listed in ca", self, "cert", {"self.pem"}, ""},
      {"cert: its CA listed but not the backend", leaf, "cert", {"ca.pem"}, pinMiss},
      {"cert: the backend listed after its CA", leaf, "cert", {"ca.pem", "leaf.pem"}, ""},
      {"cert: the pinned CA sent in the backend's chain", leafChain, "cert", {"ca.pem"}, ""},
      {"cert: system roots come first", self, "cert", {}, selfSigned},
      {"cert: verification comes before the pin", self, "cert", {"ca.pem"}, selfSigned},
      {"cert: a pinned backend must still be valid for the address",
       elsewhere,
       "cert",
       {"elsewhere.pem"},
       "certificate verify failed: IP address mismatch"},
  };
  std::vector<int> ports;
  auto daemon = Start(std::size(cases), ports, [&](const std::vector<int>& listen) {
    std::vector<json> tunnels;
    for (size_t i = 0; i < std::size(cases); ++i)
      tunnels.push_back(Tunnel(listen[i], TlsConnect("127.0.0.1", cases[i].backend.Port(),
                                                     {{"server-verify", cases[i].verify},
                                                      {"ca", PkiNames(cases[i].ca)}})));
    return Config(tunnels);
  });
  ASSERT_TRUE(daemon->Serving(ports)) << daemon->Proc().Errors();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ExpectDial(*daemon, ports[i], "127.0.0.1", c.backend.Port(), c.failure);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].failure.empty()) continue;
    EXPECT_EQ(Count(daemon->Proc().Errors(), Label(ports[i], "127.0.0.1", cases[i].backend.Port())),
              0u)
        << cases[i].what << "\n"
        << daemon->Proc().Errors();
  }
}

// The server name: server-name, else the address as written; host names are announced (SNI)
// and checked against the subjectAltName only, addresses checked and never announced.
TEST(BackendTls, ServerNameVerifiedAndAnnouncedOnlyForHostNames) {
  const std::string hostMismatch = "certificate verify failed: hostname mismatch";
  const std::optional<std::string> none;
  struct Case {
    const char* what;
    const char* address;
    const char* serverName;
    const char* cert;
    const char* backendAddress;
    const char* verify;
    std::string failure;
    std::optional<std::string> sni;  // as the backend saw it
  } cases[] = {
      {"a host name", "localhost", "", "leaf", "127.0.0.1", "", "", "localhost"},
      {"an IPv4 address", "127.0.0.1", "", "leaf", "127.0.0.1", "", "", none},
      {"an IPv6 address", "::1", "", "leaf", "::1", "", "", none},
      {"server-name over the address", "127.0.0.1", "localhost", "leaf", "127.0.0.1", "", "",
       "localhost"},
      {"an address as server-name", "localhost", "127.0.0.1", "leaf", "127.0.0.1", "", "", none},
      {"the server-name is what is checked", "127.0.0.1", "elsewhere.test", "elsewhere",
       "127.0.0.1", "", "", "elsewhere.test"},
      {"a certificate for another host name", "localhost", "", "elsewhere", "127.0.0.1", "",
       hostMismatch, "localhost"},
      {"a certificate for another address", "127.0.0.1", "", "elsewhere", "127.0.0.1", "",
       "certificate verify failed: IP address mismatch", none},
      {"the common name is ignored", "localhost", "", "cn-only", "127.0.0.1", "", hostMismatch,
       "localhost"},
      {"no name at all cannot be verified", "", "", "leaf", "127.0.0.1", "",
       "no server name to verify the backend's certificate for", none},
      {"no name at all, unverified", "", "", "leaf", "127.0.0.1", "skip", "", none},
  };
  // Without an IPv6 loopback the IPv6 rows are left out.
  std::vector<const Case*> rows;
  std::vector<std::unique_ptr<TlsServer>> backends;
  bool ipv6 = HaveIpv6();
  for (const Case& c : cases) {
    if (std::string(c.backendAddress) == "::1" && !ipv6) {
      std::cout << "no IPv6 loopback here: left out " << c.what << "\n";
      continue;
    }
    rows.push_back(&c);
    std::string cert = Pki(c.cert);
    backends.push_back(std::make_unique<TlsServer>(cert + ".pem", cert + ".key",
                                                   ClientCertPolicy::kNone, c.backendAddress));
    ASSERT_TRUE(backends.back()->Ready()) << c.what;
  }
  std::vector<int> ports;
  auto daemon = Start(rows.size(), ports, [&](const std::vector<int>& listen) {
    std::vector<json> tunnels;
    for (size_t i = 0; i < rows.size(); ++i)
      tunnels.push_back(Tunnel(listen[i], TlsConnect(rows[i]->address, backends[i]->Port(),
                                                     {{"server-name", rows[i]->serverName},
                                                      {"server-verify", rows[i]->verify},
                                                      {"ca", {"pki/ca.pem"}}})));
    return Config(tunnels);
  });
  ASSERT_TRUE(daemon->Serving(ports)) << daemon->Proc().Errors();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Case& c = *rows[i];
    SCOPED_TRACE(c.what);
    ExpectDial(*daemon, ports[i], c.address, backends[i]->Port(), c.failure);
    // A dial that gives up before its client hello shows the backend no session, and no name.
    auto sessions = backends[i]->Sessions(1);
    std::optional<std::string> sni = sessions.empty() ? none : sessions[0].serverName;
    EXPECT_EQ(sni, c.sni);
  }
}

// The connect side's custom string as the backend sees it: versions, suites, groups, ALPN.
TEST(BackendTls, CustomSettingsReachTheBackend) {
  struct Case {
    const char* custom;
    std::function<void(const ClientSeen&)> check;
  } cases[] = {
      {"",
       [](const ClientSeen& s) {
         EXPECT_EQ(s.version, TLS1_3_VERSION);
         EXPECT_TRUE(s.alpnOffered.empty());
         EXPECT_GT(s.groupsOffered.size(), 1u);
       }},
      {"maxVersion: tls1.2", [](const ClientSeen& s) { EXPECT_EQ(s.version, TLS1_2_VERSION); }},
      {"MaxVersion: TLS1.2; cipherSuites: ECDHE_ECDSA-chacha20_poly1305_sha256",
       [](const ClientSeen& s) {
         EXPECT_EQ(s.version, TLS1_2_VERSION);
         EXPECT_EQ(s.cipher, 0xCCA9);
       }},
      {"curvePreferences: p384",
       [](const ClientSeen& s) {
         EXPECT_EQ(s.groupsOffered, std::vector<uint16_t>{24});
         EXPECT_EQ(s.group, NID_secp384r1);
       }},
      {"nextProtos: h2, , http/1.1",  // the wire cannot carry the empty name
       [](const ClientSeen& s) {
         EXPECT_EQ(s.alpnOffered, (std::vector<std::string>{"h2", "http/1.1"}));
       }},
  };
  std::vector<std::unique_ptr<TlsServer>> backends;
  for (size_t i = 0; i < std::size(cases); ++i) {
    backends.push_back(std::make_unique<TlsServer>(Pki("leaf.pem"), Pki("leaf.key")));
    ASSERT_TRUE(backends.back()->Ready());
  }
  std::vector<int> ports;
  auto daemon = Start(std::size(cases), ports, [&](const std::vector<int>& listen) {
    std::vector<json> tunnels;
    for (size_t i = 0; i < std::size(cases); ++i)
      tunnels.push_back(
          Tunnel(listen[i], TlsConnect("localhost", backends[i]->Port(),
                                       {{"ca", {"pki/ca.pem"}}, {"custom", cases[i].custom}})));
    return Config(tunnels);
  });
  ASSERT_TRUE(daemon->Serving(ports)) << daemon->Proc().Errors();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].custom);
    EXPECT_EQ(Probe(ports[i]), "echoed") << daemon->Proc().Errors();
    auto sessions = backends[i]->Sessions(1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].established);
    cases[i].check(sessions[0]);
  }
}

TEST(BackendTls, InvalidConnectCustomStringAbortsWithTwoBeforeListening) {
  struct Case {
    const char* custom;
    const char* error;
  } cases[] = {
      {"bogus: 1", "Unknown custom setting: \"bogus\""},
      {"minVersion: tls1.2; curvePreferences: P224",
       "Invalid custom setting: \"CurvePreferences: P224\""},
  };
  // The listen port is taken: a tunnel that listened before checking its connect settings would
  // warn "Failed to start tunnel" and end with 4.
  Socket taken = Listen();
  int port = PortOf(taken.Get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.custom);
    ConfigDir dir;
    RunResult r = RunQuillgate(
        {"--foreground", "--mono", "--config",
         dir.Write(Config({Tunnel(port, TlsConnect("127.0.0.1", 1, {{"custom", c.custom}}))}))});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("ABORTED: Tunnel " + Label(port, "127.0.0.1", 1) +
                         " connect settings is invalid.\n         Error: " + c.error + ".\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Failed to start tunnel"), std::string::npos) << r.err;
  }

  // Without "tls" the connect side's custom string is never read.
  EchoBackend echo;
  std::vector<int> ports;
  auto daemon = Start(1, ports, [&](const std::vector<int>& listen) {
    return Config({Tunnel(
        listen[0], {{"address", "127.0.0.1"}, {"port", echo.Port()}, {"custom", "bogus: 1"}})});
  });
  ASSERT_TRUE(daemon->Serving(ports)) << daemon->Proc().Errors();
  EXPECT_EQ(Probe(ports[0]), "echoed");
}

// Client certificates from files, the pass phrase of an encrypted key given in the configuration
// or typed at the prompt: the backend that requires one sees the certificate.
TEST(BackendTls, ClientCertificateReachesABackendThatRequiresOne) {
  TlsServer backend(Pki("leaf.pem"), Pki("leaf.key"), ClientCertPolicy::kRequire);
  ASSERT_TRUE(backend.Ready());
  json verify = {{"ca", {"pki/ca.pem"}}};
  auto withCerts = [&](json certs) {
    json extra = verify;
    extra["certs"] = std::move(certs);
    return TlsConnect("127.0.0.1", backend.Port(), extra);
  };
  RunOptions opts;
  opts.input = std::string(kClientPass) + "\n";
  std::vector<int> ports;
  auto daemon = Start(
      3, ports,
      [&](const std::vector<int>& listen) {
        return Config(
            {Tunnel(listen[0], withCerts({Pair("client.pem", "client-enc.key", kClientPass)})),
             Tunnel(listen[1], withCerts({Pair("client.pem", "client-enc.key")})),
             Tunnel(listen[2], TlsConnect("127.0.0.1", backend.Port(), verify))});
      },
      "--foreground", opts);
  ASSERT_TRUE(daemon->Serving(ports)) << daemon->Proc().Errors();
  int stored = ports[0], typed = ports[1], without = ports[2];
  EXPECT_NE(daemon->Proc().Errors().find("Enter pki/client-enc.key pass phrase: \n"),
            std::string::npos);

  const std::string der = CertificateDer(Pki("client.pem"));
  ASSERT_FALSE(der.empty());
  for (int port : {stored, typed}) {
    size_t seen = backend.Sessions(0).size();
    EXPECT_EQ(Probe(port), "echoed") << daemon->Proc().Errors();
    auto sessions = backend.Sessions(seen + 1);
    ASSERT_EQ(sessions.size(), seen + 1);
    EXPECT_TRUE(sessions.back().established);
    EXPECT_EQ(sessions.back().clientCertDer, der);
  }
  EXPECT_EQ(Probe(without), "closed");  // that backend does require one
  for (int port : {stored, typed})
    EXPECT_EQ(Count(daemon->Proc().Errors(), Label(port, "127.0.0.1", backend.Port())), 0u)
        << daemon->Proc().Errors();
}

// A wrong pass phrase that the key's padding check rejects (about one in 256 would pass it and
// fail later, with another error).
std::string WrongPhrase(const std::string& cert, const std::string& key) {
  for (int i = 0; i < 50; ++i) {
    std::string phrase = "wrong " + std::to_string(i);
    TlsKeyPair pair;
    Error err = X509KeyPair(cert, key, phrase, pair);
    if (err && err.Text() == kIncorrectPassword) return phrase;
  }
  return "";
}

// A client pair as the launcher hands it off: file names and the loaded contents.
json LoadedClientPair(const std::string& certPem, const std::string& keyPem,
                      const std::string& passphrase) {
  return json{{"cert", "client.pem"},
              {"key", "client.key"},
              {"cert_pem", certPem},
              {"key_pem", keyPem},
              {"passphrase", passphrase}};
}

// A TLS connect side to backend with handed-off pairs and CA items ({"cert", "cert_pem"}).
json HandedOffConnect(const TlsServer& backend, json certs, json caItems,
                      const std::string& verify = "") {
  json names = json::array();
  for (const auto& item : caItems) names.push_back(item["cert"]);
  return TlsConnect("127.0.0.1", backend.Port(),
                    {{"certs", std::move(certs)},
                     {"server-verify", verify},
                     {"ca", names},
                     {"ca_pem", std::move(caItems)}});
}

// The tunnels of the test below: a pair whose pass phrase is wrong; a good pair before one whose
// key does not match; a CA item without certificates before a good one; that item alone, unused
// since the backend goes unverified.
json BrokenMaterialConfig(const std::vector<int>& listen, const TlsServer& asking,
                          const TlsServer& requiring, const TlsServer& plain,
                          const std::string& wrong) {
  std::string cert = ReadFile(Pki("client.pem")), key = ReadFile(Pki("client.key"));
  json caItem = {{"cert", "ca.pem"}, {"cert_pem", ReadFile(Pki("ca.pem"))}};
  json junkItem = {{"cert", "junk.pem"}, {"cert_pem", key}};  // a PEM block, but no certificate
  return Config(
      {Tunnel(
           listen[0],
           HandedOffConnect(
               asking, {LoadedClientPair(cert, ReadFile(Pki("client-enc.key")), wrong)}, {caItem})),
       Tunnel(listen[1],
              HandedOffConnect(requiring,
                               {LoadedClientPair(cert, key, ""),
                                LoadedClientPair(cert, ReadFile(Pki("stranger.key")), "")},
                               {caItem})),
       Tunnel(listen[2], HandedOffConnect(plain, json::array(), {junkItem, caItem})),
       Tunnel(listen[3], HandedOffConnect(plain, json::array(), {junkItem}, "skip"))});
}

// Certificate loading refuses a pair that does not decode and a CA file without certificates,
// so only a handed-off configuration (the daemon mode's) brings them to a tunnel: every
// connection warns again, and the handshake goes on with what decodes.
TEST(BackendTls, HandedOffMaterialThatDoesNotDecodeWarnsOnEveryConnection) {
  TlsServer asking(Pki("leaf.pem"), Pki("leaf.key"), ClientCertPolicy::kRequest);
  TlsServer requiring(Pki("leaf.pem"), Pki("leaf.key"), ClientCertPolicy::kRequire);
  TlsServer plain(Pki("leaf.pem"), Pki("leaf.key"));
  ASSERT_TRUE(asking.Ready() && requiring.Ready() && plain.Ready());
  std::string wrong = WrongPhrase(ReadFile(Pki("client.pem")), ReadFile(Pki("client-enc.key")));
  ASSERT_FALSE(wrong.empty());
  std::vector<int> ports;
  auto config = [&](const std::vector<int>& listen) {
    return BrokenMaterialConfig(listen, asking, requiring, plain, wrong);
  };
  auto daemon = Start(4, ports, config, "--daemon");
  ASSERT_TRUE(daemon->Serving(ports)) << daemon->Proc().Errors();
  int onlyBroken = ports[0], goodFirst = ports[1], junkCa = ports[2], skipJunk = ports[3];

  const std::string pairWarning = "WARNING: Failed to load client certificate and private key: ";
  const std::string brokenFirst = pairWarning + Label(onlyBroken, "127.0.0.1", asking.Port()) +
                                  " - 0.\n         Error: x509: decryption password incorrect.\n";
  const std::string brokenSecond =
      pairWarning + Label(goodFirst, "127.0.0.1", requiring.Port()) +
      " - 1.\n         Error: tls: private key does not match public key.\n";
  const std::string caWarning = "WARNING: Falied to load CA certificate file: junk.pem.\n";
  EXPECT_EQ(Count(daemon->Proc().Errors(), "WARNING"), 0u) << "warned before any connection";
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    for (int port : {onlyBroken, goodFirst, junkCa, skipJunk}) EXPECT_EQ(Probe(port), "echoed");
    auto withoutCert = asking.Sessions(round);
    ASSERT_EQ(withoutCert.size(), round);
    EXPECT_TRUE(withoutCert.back().established);
    EXPECT_TRUE(withoutCert.back().clientCertDer.empty());
    auto withCert = requiring.Sessions(round);
    ASSERT_EQ(withCert.size(), round);
    EXPECT_EQ(withCert.back().clientCertDer, CertificateDer(Pki("client.pem")));
    std::string errors = daemon->Proc().Errors();
    EXPECT_EQ(Count(errors, brokenFirst), round) << errors;
    EXPECT_EQ(Count(errors, brokenSecond), round) << errors;
    EXPECT_EQ(Count(errors, caWarning), round) << "only where roots are built\n" << errors;
    EXPECT_EQ(Count(errors, "WARNING"), 3 * round) << errors;
  }
}

// The TCP connect and the handshake share the one limit; without one the dial waits, and a
// negative one has passed before the dial starts.
TEST(BackendTls, HandshakeTimesOutWithTheDialLimitAndZeroWaits) {
  Socket silent = Listen();  // completes TCP handshakes in its queue, never speaks TLS
  int silentPort = PortOf(silent.Get());
  auto connect = [&](int timeout) {
    return TlsConnect("127.0.0.1", silentPort, {{"timeout", timeout}, {"server-verify", "skip"}});
  };
  std::vector<int> ports;
  auto daemon = Start(3, ports, [&](const std::vector<int>& listen) {
    return Config({Tunnel(listen[0], connect(1)), Tunnel(listen[1], connect(0)),
                   Tunnel(listen[2], connect(-1))});
  });
  ASSERT_TRUE(daemon->Serving(ports)) << daemon->Proc().Errors();
  int limited = ports[0], unlimited = ports[1], passed = ports[2];
  EXPECT_EQ(Probe(passed), "closed");
  EXPECT_TRUE(daemon->Proc().WaitForErrors(
      "WARNING: Failed to dial to backend server: " + Label(passed, "127.0.0.1", silentPort) +
      ".\n         Error: dial tcp 127.0.0.1:" + std::to_string(silentPort) + ": i/o timeout.\n"))
      << daemon->Proc().Errors();

  auto start = std::chrono::steady_clock::now();
  Socket waiting = Connect(unlimited);
  Socket timed = Connect(limited);
  ASSERT_TRUE(waiting.Get() >= 0 && timed.Get() >= 0);
  EXPECT_TRUE(SeesEnd(timed.Get()));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_TRUE(
      daemon->Proc().WaitForErrors(DialWarning(limited, "127.0.0.1", silentPort, "i/o timeout")))
      << daemon->Proc().Errors();

  // Two seconds in, the unlimited dial still holds its client open.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      start + 2s - std::chrono::steady_clock::now());
  pollfd p{waiting.Get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))), 0);
  EXPECT_EQ(Count(daemon->Proc().Errors(), Label(unlimited, "127.0.0.1", silentPort)), 0u);
}

size_t OpenDescriptors(pid_t pid) {
  auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// Dials refused by verification, dials that time out in the handshake, and clients that leave
// while their handshake is still under way give back every descriptor they took.
TEST(BackendTls, FailedTlsDialsLeakNoDescriptors) {
  TlsServer self(Pki("self.pem"), Pki("self.key"));
  ASSERT_TRUE(self.Ready());
  Socket silent = Listen(1024);  // never speaks TLS
  std::vector<int> ports;
  auto daemon = Start(2, ports, [&](const std::vector<int>& listen) {
    return Config({Tunnel(listen[0], TlsConnect("127.0.0.1", self.Port())),
                   Tunnel(listen[1], TlsConnect("127.0.0.1", PortOf(silent.Get()),
                                                {{"timeout", 1}, {"server-verify", "skip"}}))});
  });
  ASSERT_TRUE(daemon->Serving(ports)) << daemon->Proc().Errors();
  pid_t pid = daemon->Proc().Pid();
  auto failures = [&](int count) {
    std::vector<Socket> refused, waiting, gone;
    for (int i = 0; i < count; ++i) {
      refused.push_back(Connect(ports[0]));
      waiting.push_back(Connect(ports[1]));
      gone.push_back(Connect(ports[1]));
    }
    gone.clear();
    for (auto& s : refused) EXPECT_TRUE(SeesEnd(s.Get()));
    for (auto& s : waiting) EXPECT_TRUE(SeesEnd(s.Get()));
  };
  size_t baseline = OpenDescriptors(pid);
  failures(30);
  // The dials of the clients that left end with their limit, a moment after the others.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Count(daemon->Proc().Errors(), ": i/o timeout.\n") < 60 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  while (OpenDescriptors(pid) != baseline && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(OpenDescriptors(pid), baseline);
  std::string errors = daemon->Proc().Errors();
  EXPECT_EQ(Count(errors, ": certificate verify failed: self-signed certificate.\n"), 30u);
  EXPECT_EQ(Count(errors, ": i/o timeout.\n"), 60u);
}

// client -> A (plain in, TLS out with a client certificate) -> B (TLS in, the client certificate
// pinned; plain out, or TLS out to a TLS echo) -> backend.
class TwoHopChain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(rawBackend_.Get(), 0);
    ASSERT_TRUE(tlsEcho_.Ready());
    json pinned = {{"address", "127.0.0.1"},
                   {"certs", {Pair("leaf.pem", "leaf.key")}},
                   {"client-auth", "any"},
                   {"client-verify", "cert"},
                   {"ca", {"pki/client.pem"}}};
    auto bTunnel = [&](int port, json connect) {
      json listen = pinned;
      listen["port"] = port;
      return json{{"listen", listen}, {"connect", std::move(connect)}};
    };
    auto plain = [](int port) { return json{{"address", "127.0.0.1"}, {"port", port}}; };
    std::vector<int> bPorts, aPorts;
    b_ = Start(3, bPorts, [&](const std::vector<int>& listen) {
      return Config(
          {bTunnel(listen[0], plain(echo_.Port())),
           bTunnel(listen[1], plain(PortOf(rawBackend_.Get()))),
           bTunnel(listen[2], TlsConnect("127.0.0.1", tlsEcho_.Port(), {{"ca", {"pki/ca.pem"}}}))});
    });
    ASSERT_TRUE(b_->Serving(bPorts)) << b_->Proc().Errors();
    auto aConnect = [](int port, const char* cert, const char* key) {
      return TlsConnect("127.0.0.1", port, {{"ca", {"pki/ca.pem"}}, {"certs", {Pair(cert, key)}}});
    };
    a_ = Start(4, aPorts, [&](const std::vector<int>& listen) {
      return Config({Tunnel(listen[0], aConnect(bPorts[0], "client.pem", "client.key")),
                     Tunnel(listen[1], aConnect(bPorts[1], "client.pem", "client.key")),
                     Tunnel(listen[2], aConnect(bPorts[0], "stranger.pem", "stranger.key")),
                     Tunnel(listen[3], aConnect(bPorts[2], "client.pem", "client.key"))});
    });
    ASSERT_TRUE(a_->Serving(aPorts)) << a_->Proc().Errors();
    aEcho_ = aPorts[0];
    aRaw_ = aPorts[1];
    aStranger_ = aPorts[2];
    aTls_ = aPorts[3];
  }

  EchoBackend echo_;
  TlsServer tlsEcho_{Pki("leaf.pem"), Pki("leaf.key")};
  Socket rawBackend_ = Listen();
  int aEcho_ = 0, aRaw_ = 0, aStranger_ = 0, aTls_ = 0;  // A's listen ports
  std::unique_ptr<Daemon> b_, a_;
};

TEST_F(TwoHopChain, RelaysAMebibyteEachWayAtOnce) {
  constexpr size_t kSize = 1 << 20;
  std::string data = RandomBytes(kSize, 11);
  for (int port : {aEcho_, aTls_}) {
    SCOPED_TRACE(port == aEcho_ ? "B relays to plain TCP" : "B relays TLS to TLS");
    Socket client = Connect(port);
    ASSERT_GE(client.Get(), 0);
    std::thread writer([&] { SendAll(client.Get(), data.data(), data.size()); });
    std::string back = Receive(client.Get(), kSize);
    writer.join();
    EXPECT_EQ(back.size(), kSize);
    EXPECT_TRUE(back == data);
  }
  EXPECT_EQ(Count(a_->Proc().Errors(), "WARNING"), 0u) << a_->Proc().Errors();
  EXPECT_EQ(Count(b_->Proc().Errors(), "WARNING"), 0u) << b_->Proc().Errors();
}

// The backend answers only once the client's end of stream has come through both hops.
TEST_F(TwoHopChain, ClientHalfClosePassesThroughAndTheAnswerStillArrives) {
  Socket client = Connect(aRaw_);
  ASSERT_GE(client.Get(), 0);
  ASSERT_TRUE(SendAll(client.Get(), "request", 7));
  ASSERT_EQ(shutdown(client.Get(), SHUT_WR), 0);
  pollfd p{rawBackend_.Get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << a_->Proc().Errors() << b_->Proc().Errors();
  Socket backend(accept4(rawBackend_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(backend.Get(), 0);
  EXPECT_EQ(Receive(backend.Get(), 7), "request");
  EXPECT_TRUE(SeesEnd(backend.Get()));
  std::string answer = RandomBytes(1 << 20, 12);
  std::thread answering([&] {
    SendAll(backend.Get(), answer.data(), answer.size());
    shutdown(backend.Get(), SHUT_WR);
  });
  std::string got = Receive(client.Get(), answer.size());
  answering.join();
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  EXPECT_TRUE(SeesEnd(client.Get()));  // the backend's end came back through both hops
}

TEST_F(TwoHopChain, AClientCertificateThatIsNotPinnedIsRefused) {
  EXPECT_EQ(Probe(aStranger_), "closed");
  EXPECT_EQ(Probe(aEcho_), "echoed");
}

}  // namespace
