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

// The backends, serving on loopback: four that verification must refuse, and the good one.
struct Backends {
  TlsServer expired{Hostile("backend-expired.pem"), Hostile("backend-expired.key")};
  TlsServer elsewhere{Hostile("backend-elsewhere.pem"), Hostile("backend-elsewhere.key")};
  TlsServer self{Hostile("backend-self.pem"), Hostile("backend-self.key")};
  TlsServer good{Hostile("backend.pem"), Hostile("backend.key")};
  TlsServer appended{Hostile("backend-other-plus-pinned.pem"), Hostile("backend-other.key")};
  bool Ready() const {
    return expired.Ready() && elsewhere.Ready() && self.Ready() && good.Ready() && appended.Ready();
  }
};

struct Case {
  const char* what;
  TlsServer& backend;
  const char* address;     // dialed, and the name verified
  std::string failure;     // empty: connects
  std::string pinFailure;  // with "cert" when verification passes
};
std::vector<Case> Cases(Backends& b) {
  const std::string failed = "certificate verify failed: ";
  return {
      {"expired", b.expired, "127.0.0.1", failed + "certificate has expired", ""},
      {"for another name, dialed by name", b.elsewhere, "localhost", failed + "hostname mismatch",
       ""},
      {"for another name, dialed by address", b.elsewhere, "127.0.0.1",
       failed + "IP address mismatch", ""},
      {"self-signed, not listed", b.self, "127.0.0.1", failed + "self-signed certificate", ""},
      {"valid, the pinned certificate appended", b.appended, "localhost", "",
       "Failed to verify server certificate"},
      {"valid and pinned (the control)", b.good, "localhost", "", ""},
  };
}

// One tunnel per backend and setting of server-verify.
struct Tunnel {
  const Case* backend;
  std::string verify;
};
std::vector<Tunnel> EveryVerifySetting(const std::vector<Case>& cases) {
  std::vector<Tunnel> tunnels;
  for (const char* verify : {"", "verify", "cert", "skip"})
    for (const Case& c : cases) tunnels.push_back({&c, verify});
  return tunnels;
}

// With "cert" the good backend's certificate is pinned beside the CA, which no backend sends.
json TunnelConfig(const Tunnel& t, int port) {
  json ca = {Hostile("root.pem")};
  if (t.verify == "cert") ca.push_back(Hostile("backend.pem"));
  return {{"listen", {{"address", "127.0.0.1"}, {"port", port}}},
          {"connect",
           {{"address", t.backend->address},
            {"port", t.backend->backend.Port()},
            {"tls", true},
            {"timeout", 5},
            {"server-verify", t.verify},
            {"ca", ca}}}};
}

// The tunnel on `port` echoes, or closes and the daemon warns of the dial with its reason.
void ExpectServedOrRefused(ServingDaemon& daemon, int port, const Tunnel& t) {
  SCOPED_TRACE(std::string(t.backend->what) + ", server-verify \"" + t.verify + "\"");
  std::string failure = t.verify == "skip" ? "" : t.backend->failure;
  if (failure.empty() && t.verify == "cert") failure = t.backend->pinFailure;
  EXPECT_EQ(Echoed(port), failure.empty());
  if (failure.empty()) return;
  std::string address = t.backend->address;
  std::string backendPort = std::to_string(t.backend->backend.Port());
  std::string warning =
      "WARNING: Failed to dial to backend server: <127.0.0.1:" + std::to_string(port) + " -> " +
      address + ":" + backendPort + ">.\n         Error: dial tls " + address + ":" + backendPort +
      ": " + failure + ".\n";
  EXPECT_TRUE(daemon.Proc().WaitForErrors(warning)) << daemon.Proc().Errors();
}

TEST(HostileBackends, RefusedWithTheDialWarningUnlessVerificationIsSkipped) {
  Backends backends;
  ASSERT_TRUE(backends.Ready());
  const std::vector<Case> cases = Cases(backends);
  const std::vector<Tunnel> tunnels = EveryVerifySetting(cases);
  ServingDaemon daemon;
  ASSERT_TRUE(daemon.Start(tunnels.size(), [&](const std::vector<int>& ports) {
    std::vector<json> list;
    for (size_t i = 0; i < tunnels.size(); ++i) list.push_back(TunnelConfig(tunnels[i], ports[i]));
    return list;
  })) << daemon.Proc().Errors();
  for (size_t i = 0; i < tunnels.size(); ++i)
    ExpectServedOrRefused(daemon, daemon.Port(i), tunnels[i]);
  EXPECT_EQ(Count(daemon.Proc().Errors(), "WARNING"), 13u) << daemon.Proc().Errors();
}

}  // namespace
