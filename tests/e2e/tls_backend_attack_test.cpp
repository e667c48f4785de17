// Hostile backends against the built binary's TLS dial: backends that verification must refuse
// (expired, issued for another name, self-signed and not listed), each with every setting of
// server-verify.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/net.h"
#include "support/process.h"
#include "support/serving_daemon.h"
#include "support/tls_server.h"

namespace {

using nlohmann::json;

std::string Hostile(const std::string& name) {
  return std::string(QUILLGATE_FIXTURE_DIR) + "/hostile/" + name;
}

// Sends "ping" through the tunnel: true when it comes back, false when the tunnel closes.
bool Echoed(int port) {
  Socket s = Connect(port);
  if (s.Get() < 0 || !SendAll(s.Get(), "ping", 4)) return false;
  return Receive(s.Get(), 4) == "ping";
}

TEST(HostileBackends, RefusedWithTheDialWarningUnlessVerificationIsSkipped) {
  TlsServer expired(Hostile("backend-expired.pem"), Hostile("backend-expired.key"));
  TlsServer elsewhere(Hostile("backend-elsewhere.pem"), Hostile("backend-elsewhere.key"));
  TlsServer self(Hostile("backend-self.pem"), Hostile("backend-self.key"));
  TlsServer good(Hostile("backend.pem"), Hostile("backend.key"));
  TlsServer appended(Hostile("backend-other-plus-pinned.pem"), Hostile("backend-other.key"));
  ASSERT_TRUE(expired.Ready() && elsewhere.Ready() && self.Ready() && good.Ready() &&
              appended.Ready());
  const std::string failed = "certificate verify failed: ";
  struct Case {
    const char* what;
    TlsServer& backend;
    const char* address;     // dialed, and the name verified
    std::string failure;     // empty: connects
    std::string pinFailure;  // with "cert" when verification passes
  };
  const Case backends[] = {
      {"expired", expired, "127.0.0.1", failed + "certificate has expired", ""},
      {"for another name, dialed by name", elsewhere, "localhost", failed + "hostname mismatch",
       ""},
      {"for another name, dialed by address", elsewhere, "127.0.0.1",
       failed + "IP address mismatch", ""},
      {"self-signed, not listed", self, "127.0.0.1", failed + "self-signed certificate", ""},
      {"valid, the pinned certificate appended", appended, "localhost", "",
       "Failed to verify server certificate"},
      {"valid and pinned (the control)", good, "localhost", "", ""},
  };
  // With "cert" the good backend's certificate is pinned beside the CA, which no backend sends.
  const char* verifyModes[] = {"", "verify", "cert", "skip"};
  struct Tunnel {
    const Case* backend;
    std::string verify;
  };
  std::vector<Tunnel> tunnels;
  for (const char* verify : verifyModes)
    for (const Case& c : backends) tunnels.push_back({&c, verify});
  ServingDaemon daemon;
  ASSERT_TRUE(daemon.Start(tunnels.size(), [&](const std::vector<int>& ports) {
    std::vector<json> list;
    for (size_t i = 0; i < tunnels.size(); ++i) {
      json ca = {Hostile("root.pem")};
      if (tunnels[i].verify == "cert") ca.push_back(Hostile("backend.pem"));
      list.push_back({{"listen", {{"address", "127.0.0.1"}, {"port", ports[i]}}},
                      {"connect",
                       {{"address", tunnels[i].backend->address},
                        {"port", tunnels[i].backend->backend.Port()},
                        {"tls", true},
                        {"timeout", 5},
                        {"server-verify", tunnels[i].verify},
                        {"ca", ca}}}});
    }
    return list;
  })) << daemon.Proc().Errors();

  for (size_t i = 0; i < tunnels.size(); ++i) {
    const Tunnel& t = tunnels[i];
    bool skip = t.verify == "skip";
    SCOPED_TRACE(std::string(t.backend->what) + ", server-verify \"" + t.verify + "\"");
    std::string failure = skip ? "" : t.backend->failure;
    if (failure.empty() && t.verify == "cert") failure = t.backend->pinFailure;
    EXPECT_EQ(Echoed(daemon.Port(i)), failure.empty());
    if (failure.empty()) continue;
    std::string address = t.backend->address;
    std::string port = std::to_string(t.backend->backend.Port());
    std::string warning =
        "WARNING: Failed to dial to backend server: <127.0.0.1:" + std::to_string(daemon.Port(i)) +
        " -> " + address + ":" + port + ">.\n         Error: dial tls " + address + ":" + port +
        ": " + failure + ".\n";
    EXPECT_TRUE(daemon.Proc().WaitForErrors(warning)) << daemon.Proc().Errors();
  }
  EXPECT_EQ(Count(daemon.Proc().Errors(), "WARNING"), 13u) << daemon.Proc().Errors();
}

}  // namespace
