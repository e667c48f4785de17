// The example configurations of examples/, each shown with --showcfg as shipped and served in
// foreground mode with real clients (curl, openssl s_server as a TLS backend) on loopback. The
// tests copy the examples next to the demonstration certificates that make-demo-certs.sh
// makes, and move only their ports and public addresses to loopback ports picked at run time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/listeners.h"
#include "support/net.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kExamples = std::string(QUILLGATE_SOURCE_DIR) + "/examples";

// A web server on loopback that answers every request with 200 and its own name, so a client
// can tell which backend a tunnel reached. One connection at a time, in a thread of its own.
class HttpBackend {
 public:
  explicit HttpBackend(std::string name)
      : name_(std::move(name)), listener_(Listen()), port_(PortOf(listener_.Get())) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~HttpBackend() {
    stop_ = true;
    thread_.join();
  }
  int Port() const { return port_; }
  std::string Body() const { return "hello from " + name_ + "\n"; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{listener_.Get(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      Socket conn(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn.Get(), POLLIN, 0};
        if (poll(&c, 1, 5000) <= 0) break;
        ssize_t n = recv(conn.Get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string body = Body();
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      SendAll(conn.Get(), reply.data(), reply.size());
    }
  }

  std::string name_;
  Socket listener_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One copy of examples/ with its certificates, made once for all tests of this file.
class ExamplesCopy {
 public:
  ExamplesCopy() {
    fs::copy(kExamples, dir_.Path(), fs::copy_options::recursive);
    made_ = ::Run({kExamples + "/make-demo-certs.sh", dir_.Path()});
  }
  const RunResult& Made() const { return made_; }
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  std::string Cert(const std::string& name) const { return Path("certs/" + name); }

  // Writes an example into the copy with every `from` text made its `to`, starting from the
  // example as shipped. Each must occur, so an example that changes under the test fails it
  // rather than going untested. Returns the name, or an empty text after a failure.
  std::string Adapt(const std::string& name,
                    const std::map<std::string, std::string>& edits) const {
    std::string text = ReadFile(kExamples + "/" + name);
    for (const auto& [from, to] : edits) {
      size_t at = text.find(from);
      if (at == std::string::npos) {
        ADD_FAILURE() << name << " holds no " << from;
        return "";
      }
      for (; at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    }
    dir_.Write(name, text);
    return name;
  }

 private:
  TempDir dir_;
  RunResult made_;
};

std::string PortKey(int port) {
  return "\"port\": " + std::to_string(port);
}

class ExampleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { copy_ = new ExamplesCopy(); }
  static void TearDownTestSuite() {
    delete copy_;
    copy_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(copy_->Made().status, 0) << copy_->Made().err;
    ASSERT_EQ(::Run({"curl", "--version"}).status, 0) << "curl is needed as the client";
  }

  // Serves an example in foreground mode on `count` listen ports picked here, which
  // `configure` writes into it (returning the file's name). A port free a moment ago may be a
  // parallel test's by the time the daemon binds it: the daemon then starts again on others.
  ::testing::AssertionResult Serve(
      size_t count, const std::function<std::string(const std::vector<int>&)>& configure) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::vector<int> ports;
      while (ports.size() < count)
        if (int port = FreePort(); std::find(ports.begin(), ports.end(), port) == ports.end())
          ports.push_back(port);
      std::string name = configure(ports);
      if (name.empty()) return ::testing::AssertionFailure() << "not adapted";
      daemon_ = std::make_unique<Child>(
          std::vector<std::string>{BinaryPath(), "--foreground", "--mono", "--config", Path(name)});
      if (!daemon_->WaitForErrors("Start successfully."))
        return ::testing::AssertionFailure() << "not started: " << Errors();
      if (HoldsAll(ports)) {
        ports_ = ports;
        return ::testing::AssertionSuccess();
      }
    }
    return ::testing::AssertionFailure() << "no free ports held: " << Errors();
  }
  // The listen ports of the last Serve.
  int Port(size_t i) const { return ports_.at(i); }
  std::string Errors() const { return daemon_ ? daemon_->Errors() : ""; }

  // curl through a tunnel; `host` is resolved to 127.0.0.1, so TLS checks that name.
  static RunResult Curl(const std::string& url, const std::string& host, int port,
                        std::vector<std::string> extra = {}) {
    std::string resolve = host + ":" + std::to_string(port) + ":127.0.0.1";
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "10", "--resolve", resolve};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return ::Run(argv);
  }
  static RunResult Https(const std::string& host, int port, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--cacert", Cert("ca.crt")});
    return Curl("https://" + host + ":" + std::to_string(port) + "/", host, port, extra);
  }

  static std::string Path(const std::string& name) { return copy_->Path(name); }
  static std::string Cert(const std::string& name) { return copy_->Cert(name); }
  static std::string Adapt(const std::string& name,
                           const std::map<std::string, std::string>& edits) {
    return copy_->Adapt(name, edits);
  }

  static ExamplesCopy* copy_;
  std::unique_ptr<Child> daemon_;

 private:
  bool HoldsAll(const std::vector<int>& ports) const {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      if (Errors().find("Failed to start tunnel") != std::string::npos) return false;
      std::set<int> held = ListeningPortsOf(daemon_->Pid());
      if (std::all_of(ports.begin(), ports.end(), [&](int p) { return held.count(p) > 0; }))
        return true;
    }
    return false;
  }

  std::vector<int> ports_;
};

ExamplesCopy* ExampleTest::copy_ = nullptr;

TEST_F(ExampleTest, EachIsShownAsShippedWithItsIncludesAndContinuedLines) {
  static const struct {
    const char* file;
    std::vector<std::string> shown;
  } cases[] = {
      {"tls-termination.json",
       {R"("port": 8443)", R"("cert": "certs/www.crt")", R"("custom": "minVersion: tls1.2")"}},
      {"tls-origination.json",
       {R"("tls": true)", R"("server-name": "backend.internal")", R"("certs/ca.crt")"}},
      {"mutual-tls.json",
       {R"("client-auth": "required")", R"("client-verify": "cert")", R"("certs/alice.crt")"}},
      {"sni.json", {R"("cert": "certs/a.crt")", R"("cert": "certs/b.crt")"}},
      {"split/quillgate.json",
       {R"("user": "nobody")", R"("port": 9000)",
        R"("custom": "minVersion: tls1.2;curvePreferences: x25519, p256;nextProtos: http/1.1")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RunResult r = RunQuillgate({"--showcfg", "--mono", "--config", kExamples + "/" + c.file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Configuration file: " + kExamples + "/" + c.file), std::string::npos);
    for (const std::string& text : c.shown) EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
}

// The edits that move an example's listener from port `listenFrom` on every address to
// loopback port `port`, and its backend from port `backendFrom` to `backendTo`.
std::map<std::string, std::string> OnLoopback(int listenFrom, int port, int backendFrom,
                                              int backendTo) {
  return {{"\"0.0.0.0\"", "\"127.0.0.1\""},
          {PortKey(listenFrom), PortKey(port)},
          {PortKey(backendFrom), PortKey(backendTo)}};
}

TEST_F(ExampleTest, TlsTerminationServesHttpsInFrontOfAPlainWebServer) {
  HttpBackend web("web");
  ASSERT_TRUE(Serve(1, [&](const std::vector<int>& ports) {
    return Adapt("tls-termination.json", OnLoopback(8443, ports[0], 8080, web.Port()));
  }));

  for (const char* name : {"www.example.test", "localhost"}) {
    RunResult r = Https(name, Port(0));
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.out, web.Body());
  }
  EXPECT_EQ(Errors().find("WARNING"), std::string::npos) << Errors();
}

TEST_F(ExampleTest, TlsOriginationVerifiesTheBackendsCaAndServerName) {
  // A certificate valid for backend.internal but issued by no CA the example trusts.
  TempDir own;
  RunResult made = ::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=backend.internal",
                          "-addext", "subjectAltName=DNS:backend.internal", "-keyout",
                          own.Path() + "/self.key", "-out", own.Path() + "/self.crt"});
  ASSERT_EQ(made.status, 0) << made.err;
  const struct {
    const char* what;
    std::string cert, key;
    const char* refusal;  // the cause the dial warning gives, or nullptr when served
  } backends[] = {
      {"valid for backend.internal, issued by the demo CA", Cert("backend.crt"),
       Cert("backend.key"), nullptr},
      {"issued by the demo CA for another name", Cert("www.crt"), Cert("www.key"),
       "certificate verify failed: hostname mismatch"},
      {"valid for backend.internal, self-signed", own.Path() + "/self.crt",
       own.Path() + "/self.key", "certificate verify failed: self-signed certificate"},
  };
  for (const auto& b : backends) {
    SCOPED_TRACE(b.what);
    // A real TLS server on a port of its own choosing; -www answers HTTP with a status page.
    Child server(
        {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", b.cert, "-key", b.key, "-www"});
    ASSERT_TRUE(server.WaitForOutput("ACCEPT 127.0.0.1:")) << server.Errors();
    std::string out = server.Output();
    int backendPort = std::stoi(out.substr(out.find("ACCEPT 127.0.0.1:") + 17));
    ASSERT_TRUE(Serve(1, [&](const std::vector<int>& ports) {
      return Adapt("tls-origination.json", {{"\"192.0.2.10\"", "\"127.0.0.1\""},
                                            {PortKey(8080), PortKey(ports[0])},
                                            {PortKey(443), PortKey(backendPort)}});
    }));

    RunResult r = Curl("http://127.0.0.1:" + std::to_string(Port(0)) + "/", "127.0.0.1", Port(0));
    if (!b.refusal) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("s_server"), std::string::npos) << r.out;
      EXPECT_EQ(Errors().find("WARNING"), std::string::npos) << Errors();
    } else {
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_TRUE(daemon_->WaitForErrors(
          "Failed to dial to backend server: <127.0.0.1:" + std::to_string(Port(0)) +
          " -> 127.0.0.1:" + std::to_string(backendPort) + ">."))
          << Errors();
      EXPECT_TRUE(daemon_->WaitForErrors(b.refusal)) << Errors();
    }
  }
}

TEST_F(ExampleTest, MutualTlsLetsInOnlyThePinnedClientCertificate) {
  HttpBackend app("app");
  ASSERT_TRUE(Serve(1, [&](const std::vector<int>& ports) {
    return Adapt("mutual-tls.json", OnLoopback(8443, ports[0], 8080, app.Port()));
  }));
  int port = Port(0);

  RunResult alice =
      Https("www.example.test", port, {"--cert", Cert("alice.crt"), "--key", Cert("alice.key")});
  EXPECT_EQ(alice.status, 0) << alice.err;
  EXPECT_EQ(alice.out, app.Body());

  TempDir chain;
  std::string bobWithCa =
      chain.Write("bob-chain.crt", ReadFile(Cert("bob.crt")) + ReadFile(Cert("ca.crt")));
  const struct {
    const char* who;
    std::vector<std::string> args;
  } refused[] = {
      {"bob, issued by the same CA", {"--cert", Cert("bob.crt"), "--key", Cert("bob.key")}},
      // The CA's certificate in a chain must not count for the pin.
      {"bob sending the CA's certificate after his own",
       {"--cert", bobWithCa, "--key", Cert("bob.key")}},
      {"a client without a certificate", {}},
  };
  for (const auto& c : refused) {
    RunResult r = Https("www.example.test", port, c.args);
    EXPECT_NE(r.status, 0) << c.who;
    EXPECT_EQ(r.out, "") << c.who;
  }
}

TEST_F(ExampleTest, SniChoosesTheCertificateByServerName) {
  HttpBackend web("web");
  ASSERT_TRUE(Serve(1, [&](const std::vector<int>& ports) {
    return Adapt("sni.json", OnLoopback(8443, ports[0], 8080, web.Port()));
  }));
  int port = Port(0);

  // curl checks the name against the certificate it gets, so each success shows the choice.
  for (const char* name : {"a.example.test", "b.example.test"}) {
    RunResult r = Https(name, port);
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.out, web.Body());
  }
  // The subject each server name gets; another name gets the first certificate.
  static const struct {
    const char* name;
    const char* subject;
  } chosen[] = {{"a.example.test", "subject=CN=a.example.test"},
                {"b.example.test", "subject=CN=b.example.test"},
                {"c.example.test", "subject=CN=a.example.test"}};
  for (const auto& c : chosen) {
    // The name format is given: s_client's default changed between OpenSSL 3.0 and 3.5.
    RunResult r = ::Run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                         "-servername", c.name, "-nameopt", "RFC2253"});
    EXPECT_NE(r.out.find(c.subject), std::string::npos) << c.name << ": " << r.out;
  }
}

TEST_F(ExampleTest, SplitConfigurationServesBothIncludedTunnels) {
  HttpBackend web("web");
  HttpBackend api("api");
  ASSERT_TRUE(Serve(2, [&](const std::vector<int>& ports) -> std::string {
    if (Adapt("split/tunnels/web.json", OnLoopback(8443, ports[0], 8080, web.Port())).empty() ||
        Adapt("split/tunnels/api.json", OnLoopback(9000, ports[1], 9001, api.Port())).empty())
      return "";
    return "split/quillgate.json";
  }));
  int webPort = Port(0);
  int apiPort = Port(1);

  // The continued custom value took effect: the listener speaks http/1.1 through ALPN only, so
  // curl (offering h2 first) gets HTTP/1.1 and a client offering h2 alone is refused.
  RunResult https = Https("www.example.test", webPort, {"-w", "%{http_version}"});
  EXPECT_EQ(https.status, 0) << https.err;
  EXPECT_EQ(https.out, web.Body() + "1.1");
  RunResult h2 = ::Run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(webPort),
                        "-alpn", "h2", "-CAfile", Cert("ca.crt")});
  EXPECT_NE(h2.status, 0);
  EXPECT_NE(h2.err.find("no application protocol"), std::string::npos) << h2.err;

  RunResult plain = Curl("http://127.0.0.1:" + std::to_string(apiPort) + "/", "127.0.0.1", apiPort);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, api.Body());
  EXPECT_EQ(Errors().find("WARNING"), std::string::npos) << Errors();
}

}  // namespace
