// The tunnel service through the built binary in foreground mode: real loopback sockets on
// ports picked at run time, real signals, the daemon's own descriptor table.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"
#include "support/process.h"
#include "support/serving_daemon.h"

namespace {

using namespace std::chrono_literals;

std::string TunnelJson(const std::string& listenAddr, int listenPort,
                       const std::string& connectAddr, int connectPort, int timeout = 5) {
  std::ostringstream s;
  s << R"({"listen": {"address": ")" << listenAddr << R"(", "port": )" << listenPort
    << R"(}, "connect": {"address": ")" << connectAddr << R"(", "port": )" << connectPort
    << R"(, "timeout": )" << timeout << "}}";
  return s.str();
}

std::string ConfigJson(const std::vector<std::string>& tunnels, const std::string& extra = "") {
  std::string s = "{" + extra + R"("tunnels": [)";
  for (size_t i = 0; i < tunnels.size(); ++i) s += (i ? ", " : "") + tunnels[i];
  return s + "]}";
}

// The daemon in foreground mode with a configuration of its own.
class Daemon {
 public:
  // `prefix` runs the daemon through another program (such as prlimit), which execs it.
  explicit Daemon(const std::string& config, std::vector<std::string> extra = {"--mono"},
                  std::vector<std::string> prefix = {}, const RunOptions& opts = {}) {
    std::vector<std::string> argv = prefix;
    for (std::string arg : {BinaryPath(), std::string("--foreground"), std::string("--config"),
                            dir_.Write("quillgate.json", config)})
      argv.push_back(arg);
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv, opts);
  }
  // One tunnel from listenPort on loopback to backendPort, with the mono output.
  Daemon(int listenPort, int backendPort, int timeout = 5, const RunOptions& opts = {})
      : Daemon(ConfigJson({TunnelJson("127.0.0.1", listenPort, "127.0.0.1", backendPort, timeout)}),
               {"--mono"}, {}, opts) {
    listenPort_ = listenPort;
  }
  Child& Proc() { return *child_; }
  bool Started() { return child_->WaitForErrors("Start successfully."); }
  // Started, and listening on the one tunnel's port.
  bool Serving() { return Started() && WaitListening(listenPort_); }

  size_t OpenDescriptors() const {
    auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(child_->Pid()) + "/fd");
    return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
  }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  int listenPort_ = 0;
};

TEST(Tunnel, RelaysBytesUnchangedBothWaysAtOnce) {
  EchoBackend backend;
  int port = FreePort();
  Daemon daemon(port, backend.Port());
  ASSERT_TRUE(daemon.Serving());

  // Several clients at once, each streaming 4 MiB while its echo streams back.
  constexpr size_t kSize = 4 << 20;
  std::vector<std::thread> clients;
  std::atomic<int> intact{0};
  for (unsigned c = 0; c < 4; ++c)
    clients.emplace_back([&, c] {
      std::string data = RandomBytes(kSize, c + 1);
      Socket s = Connect(port);
      if (s.Get() < 0) return;
      std::thread writer([&] { SendAll(s.Get(), data.data(), data.size()); });
      std::string back = Receive(s.Get(), kSize);
      writer.join();
      if (back == data) ++intact;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(intact, 4);
  EXPECT_EQ(Count(daemon.Proc().Errors(), "WARNING"), 0u) << daemon.Proc().Errors();
}

TEST(Tunnel, ResolvesNamesAndTriesEachAddressInTurn) {
  // "localhost" may yield ::1 before 127.0.0.1; the backend listens on IPv4 only.
  EchoBackend backend;
  int port = FreePort();
  Daemon daemon(ConfigJson({TunnelJson("127.0.0.1", port, "localhost", backend.Port())}));
  ASSERT_TRUE(daemon.Started());
  ASSERT_TRUE(WaitListening(port));
  Socket s = Connect(port);
  ASSERT_TRUE(SendAll(s.Get(), "name", 4));
  EXPECT_EQ(Receive(s.Get(), 4), "name");
}

TEST(Tunnel, ListensOnIpv6Endpoints) {
  if (Listen(1, "::1").Get() < 0) GTEST_SKIP() << "no IPv6 loopback here";
  EchoBackend backend;
  int port = PortOf(Listen(1, "::1").Get());
  Daemon daemon(ConfigJson({TunnelJson("::1", port, "127.0.0.1", backend.Port())}));
  ASSERT_TRUE(daemon.Started());
  ASSERT_TRUE(WaitListening(port));
  Socket s = Connect(port, "::1");
  ASSERT_GE(s.Get(), 0);
  ASSERT_TRUE(SendAll(s.Get(), "six", 3));
  EXPECT_EQ(Receive(s.Get(), 3), "six");
}

// A listener with a full accept queue: it drops further connection requests unanswered.
struct SilentBackend {
  SilentBackend() : listener(Listen(0)), port(PortOf(listener.Get())) {
    for (int i = 0; i < 3; ++i) {
      Socket f(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(f.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(std::move(f));
    }
    std::this_thread::sleep_for(100ms);
  }
  Socket listener;
  int port;
  std::vector<Socket> fillers;
};

// A dial that fails warns with the backend's error, closes the client and leaves the tunnel
// serving the next one: refused, timed out on a backend that never answers, or not even tried
// when the time limit is negative.
TEST(Tunnel, FailedDialsWarnCloseTheClientAndKeepServing) {
  enum class Backend { kNone, kSilent, kEcho };
  static const struct {
    const char* name;
    Backend backend;
    int timeout;
    const char* cause;
  } cases[] = {
      {"refused", Backend::kNone, 5, "Connection refused"},
      {"never answers", Backend::kSilent, 1, "i/o timeout"},
      {"negative time limit", Backend::kEcho, -1, "i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SilentBackend> silent;
    std::optional<EchoBackend> echo;
    int backendPort = c.backend == Backend::kSilent ? silent.emplace().port
                      : c.backend == Backend::kEcho ? echo.emplace().Port()
                                                    : FreePort();
    int port = FreePort();
    Daemon daemon(port, backendPort, c.timeout);
    ASSERT_TRUE(daemon.Serving());
    for (int i = 0; i < 2; ++i) {
      Socket s = Connect(port);
      ASSERT_GE(s.Get(), 0);
      EXPECT_TRUE(SeesEnd(s.Get()));
    }
    std::string warning =
        "WARNING: Failed to dial to backend server: " + TunnelLabel(port, backendPort) +
        ".\n         Error: dial tcp 127.0.0.1:" + std::to_string(backendPort) + ": " + c.cause +
        ".\n";
    EXPECT_TRUE(daemon.Proc().WaitForErrors(warning + warning)) << daemon.Proc().Errors();
    if (echo) {
      EXPECT_EQ(echo->Accepted(), 0);
    }
  }
}

// A side that half-closes still gets everything the other side sends afterwards: the request
// and its end of stream reach the backend, which answers only then. Both ways round; both
// connections end once both sides have, and the daemon gives its descriptors back.
TEST(Tunnel, HalfCloseIsPassedOnAndTheOtherDirectionGoesOn) {
  Socket backendListener = Listen();
  int port = FreePort();
  Daemon daemon(port, PortOf(backendListener.Get()));
  ASSERT_TRUE(daemon.Serving());
  size_t baseline = daemon.OpenDescriptors();
  std::string answer = RandomBytes(1 << 20, 7);
  for (bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "client half-closes first" : "backend half-closes first");
    Socket client = Connect(port);
    Socket backend(accept4(backendListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(backend.Get(), 0);
    int early = clientFirst ? client.Get() : backend.Get();
    int late = clientFirst ? backend.Get() : client.Get();
    ASSERT_TRUE(SendAll(early, "request", 7));
    shutdown(early, SHUT_WR);
    EXPECT_EQ(Receive(late), "request");  // all of it, then the end of stream
    std::thread answering([&] {
      SendAll(late, answer.data(), answer.size());
      shutdown(late, SHUT_WR);
    });
    EXPECT_TRUE(Receive(early) == answer);
    answering.join();
  }
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       daemon.OpenDescriptors() != baseline && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(daemon.OpenDescriptors(), baseline);
}

// A reset from either side still ends both connections at once.
TEST(Tunnel, AResetFromEitherSideEndsBoth) {
  Socket backendListener = Listen();
  int port = FreePort();
  Daemon daemon(port, PortOf(backendListener.Get()));
  ASSERT_TRUE(daemon.Serving());
  for (bool clientResets : {true, false}) {
    SCOPED_TRACE(clientResets ? "client resets" : "backend resets");
    Socket client = Connect(port);
    Socket backend(accept4(backendListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(backend.Get(), 0);
    ASSERT_TRUE(SendAll(client.Get(), "ping", 4));
    ASSERT_EQ(Receive(backend.Get(), 4), "ping");
    Socket& resetting = clientResets ? client : backend;
    Socket& other = clientResets ? backend : client;
    struct linger hard = {1, 0};
    setsockopt(resetting.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    resetting.Reset();
    EXPECT_TRUE(SeesEnd(other.Get()));
  }
}

TEST(Tunnel, BackendEndingClosesTheClient) {
  Socket backendListener = Listen();
  int port = FreePort();
  Daemon daemon(port, PortOf(backendListener.Get()));
  ASSERT_TRUE(daemon.Serving());
  Socket client = Connect(port);
  Socket backend(accept4(backendListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(SendAll(backend.Get(), "bye", 3));
  backend.Reset();
  EXPECT_EQ(Receive(client.Get()), "bye");
}

TEST(Tunnel, StandardErrorWithoutReaderLeavesTheServiceRunning) {
  EchoBackend backend;
  int refusing = FreePort(), port = FreePort(), refusedPort = FreePort();
  RunOptions opts;
  opts.stderrReaderGone = true;
  Daemon daemon(ConfigJson({TunnelJson("127.0.0.1", refusedPort, "127.0.0.1", refusing),
                            TunnelJson("127.0.0.1", port, "127.0.0.1", backend.Port())}),
                {"--mono"}, {}, opts);
  ASSERT_TRUE(WaitListening(refusedPort));
  ASSERT_TRUE(WaitListening(port));
  // The refused dial's warning goes to the pipe without reader.
  Socket refused = Connect(refusedPort);
  ASSERT_GE(refused.Get(), 0);
  EXPECT_TRUE(SeesEnd(refused.Get()));
  Socket s = Connect(port);
  ASSERT_TRUE(SendAll(s.Get(), "after", 5));
  EXPECT_EQ(Receive(s.Get(), 5), "after");
  daemon.Proc().Signal(SIGTERM);
  auto r = daemon.Proc().Wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->signal, 0) << strsignal(r->signal);
  EXPECT_EQ(r->status, 0);
}

// Sets SO_LINGER to zero, so that closing sends a reset instead of an orderly end.
void ResetOnClose(Socket& s) {
  linger abort{1, 0};
  setsockopt(s.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  s.Reset();
}

TEST(Tunnel, PeersResettingMidTransferLeaveTheServiceRunning) {
  Socket backendListener = Listen();
  int port = FreePort();
  Daemon daemon(port, PortOf(backendListener.Get()));
  ASSERT_TRUE(daemon.Serving());
  const std::string data = RandomBytes(4 << 20, 7);
  // Either side streams while the other reads a little and resets; the service then writes
  // into a reset connection. Several rounds, since which write meets the reset is a race.
  for (bool backendResets : {true, false}) {
    SCOPED_TRACE(backendResets ? "backend resets" : "client resets");
    for (int round = 0; round < 10; ++round) {
      Socket client = Connect(port);
      Socket backend(accept4(backendListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_GE(backend.Get(), 0);
      Socket& sender = backendResets ? client : backend;
      Socket& resetter = backendResets ? backend : client;
      std::thread writer([&, fd = sender.Get()] { SendAll(fd, data.data(), data.size()); });
      Receive(resetter.Get(), 64 << 10);
      ResetOnClose(resetter);
      EXPECT_TRUE(SeesEnd(sender.Get()));
      writer.join();
    }
  }
  EXPECT_FALSE(daemon.Proc().Wait(100ms).has_value()) << daemon.Proc().Errors();
  Socket client = Connect(port);
  Socket backend(accept4(backendListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(SendAll(client.Get(), "still", 5));
  EXPECT_EQ(Receive(backend.Get(), 5), "still");
}

TEST(Tunnel, AllListenersFailingAbortsWithFourAfterOneWarningEach) {
  Socket taken = Listen();
  int port = PortOf(taken.Get());
  TempDir dir;
  std::string config =
      dir.Write("quillgate.json", ConfigJson({TunnelJson("127.0.0.1", port, "127.0.0.1", 1),
                                              TunnelJson("127.0.0.1", port, "127.0.0.1", 2)}));
  RunResult r = RunQuillgate({"--foreground", "--mono", "--config", config});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(Count(r.err, "WARNING: Failed to start tunnel: <127.0.0.1:" + std::to_string(port)), 2u)
      << r.err;
  EXPECT_EQ(Count(r.err, "Error: listen tcp 127.0.0.1:" + std::to_string(port) +
                             ": Address already in use."),
            2u);
  EXPECT_EQ(Count(r.err, "ABORTED: No tunnels were activated.\n"), 1u);
}

TEST(Tunnel, OneFailingListenerLeavesTheOthersServing) {
  Socket taken = Listen();
  EchoBackend backend;
  int port = FreePort();
  Daemon daemon(ConfigJson({TunnelJson("127.0.0.1", PortOf(taken.Get()), "127.0.0.1", 1),
                            TunnelJson("127.0.0.1", port, "127.0.0.1", backend.Port())}));
  ASSERT_TRUE(daemon.Proc().WaitForErrors("Failed to start tunnel: "));
  ASSERT_TRUE(WaitListening(port));
  Socket s = Connect(port);
  ASSERT_TRUE(SendAll(s.Get(), "still", 5));
  EXPECT_EQ(Receive(s.Get(), 5), "still");
  EXPECT_EQ(Count(daemon.Proc().Errors(), "No tunnels were activated."), 0u);
  EXPECT_FALSE(daemon.Proc().Wait(100ms).has_value());
}

// Every worker listens on a socket of its own that shares the tunnel's address, yet a tunnel
// still fails where anything listens already: a socket that shares its address too (which the
// kernel would let it join), another tunnel of the same daemon, another daemon.
TEST(Tunnel, AnAddressListenedOnAlreadyFailsTheTunnelWhoeverHoldsIt) {
  auto refused = [](int port, const std::string& err) {
    return Count(err, "WARNING: Failed to start tunnel: <127.0.0.1:" + std::to_string(port)) == 1 &&
           Count(err,
                 "listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use.") == 1;
  };
  {
    SCOPED_TRACE("a listener that shares its address");
    Socket shared(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ASSERT_EQ(setsockopt(shared.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(shared.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(shared.Get(), 16), 0);
    int port = PortOf(shared.Get());
    TempDir dir;
    RunResult r = RunQuillgate(
        {"--foreground", "--mono", "--config",
         dir.Write("quillgate.json", ConfigJson({TunnelJson("127.0.0.1", port, "127.0.0.1", 1)}))});
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(refused(port, r.err)) << r.err;
  }
  EchoBackend backend;
  int port = FreePort();
  const std::string tunnel = TunnelJson("127.0.0.1", port, "127.0.0.1", backend.Port());
  Daemon first(ConfigJson({tunnel, tunnel}));
  {
    SCOPED_TRACE("two tunnels of one daemon");
    ASSERT_TRUE(first.Proc().WaitForErrors("Failed to start tunnel: "));
    ASSERT_TRUE(WaitListening(port));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(refused(port, first.Proc().Errors())) << first.Proc().Errors();
  }
  {
    SCOPED_TRACE("another daemon");
    TempDir dir;
    RunResult r = RunQuillgate(
        {"--foreground", "--mono", "--config", dir.Write("quillgate.json", ConfigJson({tunnel}))});
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(refused(port, r.err)) << r.err;
  }
  // The first tunnel serves all along, on every worker's socket.
  for (int i = 0; i < 20; ++i) {
    Socket s = Connect(port);
    ASSERT_TRUE(SendAll(s.Get(), "still", 5));
    EXPECT_EQ(Receive(s.Get(), 5), "still");
  }
  EXPECT_FALSE(first.Proc().Wait(100ms).has_value());
}

// A listening socket per worker and tunnel stays within a quarter of the open-file limit: under
// a limit of 512, 40 tunnels all listen and serve, however many workers there are (on 15 CPUs a
// socket for each would take 600).
TEST(Tunnel, ListeningSocketsStayWithinAQuarterOfTheFileLimit) {
  EchoBackend backend;
  ServingDaemon daemon;
  ASSERT_TRUE(daemon.Start(
      40,
      [&](const std::vector<int>& ports) {
        std::vector<nlohmann::json> tunnels;
        for (int port : ports)
          tunnels.push_back({{"listen", {{"address", "127.0.0.1"}, {"port", port}}},
                             {"connect", {{"address", "127.0.0.1"}, {"port", backend.Port()}}}});
        return tunnels;
      },
      {"prlimit", "--nofile=512:512", "--"}))
      << daemon.Proc().Errors();
  for (size_t i = 0; i < 40; ++i) {
    Socket s = Connect(daemon.Port(i));
    ASSERT_TRUE(SendAll(s.Get(), "x", 1));
    EXPECT_EQ(Receive(s.Get(), 1), "x") << "tunnel " << i;
  }
  EXPECT_EQ(Count(daemon.Proc().Errors(), "WARNING"), 0u) << daemon.Proc().Errors();
}

TEST(Tunnel, MalformedEndpointsFailToStart) {
  // A bracketed address gets a second pair of brackets, which listening rejects.
  TempDir dir;
  std::string config =
      dir.Write("quillgate.json", ConfigJson({TunnelJson("[::1]", FreePort(), "127.0.0.1", 1)}));
  RunResult r = RunQuillgate({"--foreground", "--mono", "--config", config});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("Error: listen tcp [[::1]]:"), std::string::npos) << r.err;
}

TEST(Tunnel, ShowPidPrintsThePidPlainOrColouredAndSigtermEndsWithANewline) {
  for (bool mono : {true, false}) {
    SCOPED_TRACE(mono ? "plain" : "coloured");
    std::vector<std::string> args = {"--show-pid"};
    if (mono) args.push_back("--mono");
    Daemon daemon(ConfigJson({}), args);
    ASSERT_TRUE(daemon.Started());
    std::string pid = std::to_string(daemon.Proc().Pid());
    std::string pidLine =
        mono ? "\nQuillGate PID: " + pid + "\n"
             : "\n\033[38;5;27;1mQuillGate PID: \033[0m\033[38;5;13m" + pid + "\033[0m\n";
    ASSERT_TRUE(daemon.Proc().WaitForOutput(pidLine));
    daemon.Proc().Signal(SIGTERM);
    auto r = daemon.Proc().Wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 0);
    EXPECT_TRUE(r->out.ends_with(pidLine + "\n")) << r->out;
  }
}

TEST(Tunnel, EachStopSignalEndsWithANewlineAndStatusZero) {
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    // An empty tunnel list starts nothing and waits all the same.
    Daemon daemon(R"({"tunnels": []})");
    ASSERT_TRUE(daemon.Started());
    EXPECT_FALSE(daemon.Proc().Wait(200ms).has_value());
    std::string before = daemon.Proc().Output();
    daemon.Proc().Signal(sig);
    auto r = daemon.Proc().Wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->signal, 0);
    EXPECT_EQ(r->out, before + "\n");
  }
}

// The stop ends the process with _exit, past LeakSanitizer's own check at exit: a sanitizer
// build runs the check before it, which names the threads it scans when asked to.
TEST(Tunnel, SanitizerBuildChecksForLeaksAtTheStop) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "not an AddressSanitizer build";
#else
  RunOptions opts;
  opts.env["LSAN_OPTIONS"] = "verbosity=1:log_threads=1";
  Daemon daemon(R"({"tunnels": []})", {"--mono"}, {}, opts);
  ASSERT_TRUE(daemon.Started());
  daemon.Proc().Signal(SIGTERM);
  auto r = daemon.Proc().Wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 0);
  EXPECT_NE(r->err.find("Processing thread"), std::string::npos) << r->err;
#endif
}

// Foreground mode never changes user, but a run-as identity that cannot be resolved still
// aborts before any tunnel starts.
TEST(Tunnel, UnknownRunAsUserOrGroupAbortsWithFourInForeground) {
  static const struct {
    const char* identity;
    const char* abort;
  } cases[] = {
      {R"("user": "qg-no-such-user", )",
       "ABORTED: Failed to get user qg-no-such-user information.\n         Error: user: unknown "
       "user qg-no-such-user.\n"},
      {R"("user": "root", "group": "qg-no-such-group", )",
       "ABORTED: Failed to get user root information.\n         Error: group: unknown group "
       "qg-no-such-group.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    TempDir dir;
    std::string config = dir.Write("quillgate.json", ConfigJson({}, c.identity));
    RunResult r = RunQuillgate({"--foreground", "--mono", "--config", config});
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(r.err.ends_with(c.abort)) << r.err;
    EXPECT_EQ(r.err.find("Start successfully."), std::string::npos);
  }
}

TEST(Tunnel, UnknownCurrentUserAbortsWithFourWhenNoUserIsConfigured) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run under another user id";
  std::string uid = std::to_string(62000 + getpid() % 1000);
  if (getpwuid(static_cast<uid_t>(std::stoi(uid)))) GTEST_SKIP() << "user id " << uid << " exists";
  TempDir dir;
  chmod(dir.Path().c_str(), 0755);
  std::string config = dir.Write("quillgate.json", ConfigJson({}));
  RunResult r = ::Run({"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                       BinaryPath(), "--foreground", "--mono", "--config", config});
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(
      r.err.ends_with("ABORTED: Failed to get current user.\n         Error: user: "
                      "unknown userid " +
                      uid + ".\n"))
      << r.err;
}

TEST(Tunnel, AcceptPausesWhileOutOfDescriptorsAndRecovers) {
  EchoBackend backend;
  int port = FreePort();
  // The sanitizer build checks a virtual call's target when its small cache of checked calls
  // misses, and that check needs a pipe, which a full table cannot give: it then reports a bad
  // object. That report must not end the daemon here (a cache entry can be pushed out by others
  // at any time); the warm-up below only makes it rare.
  RunOptions opts;
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  opts.env["UBSAN_OPTIONS"] = std::string(ubsan ? ubsan : "") + ":halt_on_error=0";
  Daemon daemon(port, backend.Port(), 5, opts);
  ASSERT_TRUE(daemon.Serving());
  // Lower the running daemon's limit to the descriptors it holds: every accept now fails and
  // nothing the daemon does frees one.
  // One connection served first: UndefinedBehaviorSanitizer checks a virtual call's target the
  // first time it sees it, and that check needs a pipe, which it cannot have once the table is
  // full (it then reports a bad object and ends the daemon).
  size_t idle = daemon.OpenDescriptors();
  {
    Socket warm = Connect(port);
    ASSERT_TRUE(SendAll(warm.Get(), "warm", 4));
    ASSERT_EQ(Receive(warm.Get(), 4), "warm");
  }
  for (int i = 0; i < 100 && daemon.OpenDescriptors() != idle; ++i)
    std::this_thread::sleep_for(50ms);
  std::string pid = std::to_string(daemon.Proc().Pid());
  auto highestFd = [&] {
    int highest = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    return highest;
  };
  int highest = highestFd();
  ASSERT_EQ(static_cast<size_t>(highest + 1), daemon.OpenDescriptors()) << "gaps in the table";
  std::string limit = std::to_string(highest + 1);
  ASSERT_EQ(::Run({"prlimit", "--pid", pid, "--nofile=" + limit + ":20000"}).status, 0);

  Socket client = Connect(port);  // waits in the accept queue
  const std::string warning = "Failed to build connect from client: ";
  ASSERT_TRUE(daemon.Proc().WaitForErrors(warning)) << daemon.Proc().Errors();
  EXPECT_TRUE(daemon.Proc().WaitForErrors("Error: accept tcp 127.0.0.1:" + std::to_string(port) +
                                          ": Too many open files."));
  std::this_thread::sleep_for(1500ms);
  // Retrying at once would have written thousands of warnings by now; the pauses allow ~10.
  EXPECT_LT(Count(daemon.Proc().Errors(), warning), 40u);

  ASSERT_EQ(::Run({"prlimit", "--pid", pid, "--nofile=20000:20000"}).status, 0);
  ASSERT_TRUE(SendAll(client.Get(), "back", 4)) << daemon.Proc().Errors();
  EXPECT_EQ(Receive(client.Get(), 4), "back");
}

// Refused dials, timed-out dials and clients that leave while their dial is still under way
// give back every descriptor they took.
TEST(Tunnel, FailedDialsLeakNoDescriptors) {
  SilentBackend silent;
  int refusedPort = FreePort(), refusingTunnel = FreePort(), silentTunnel = FreePort();
  Daemon daemon(ConfigJson({TunnelJson("127.0.0.1", refusingTunnel, "127.0.0.1", refusedPort),
                            TunnelJson("127.0.0.1", silentTunnel, "127.0.0.1", silent.port, 1)}));
  ASSERT_TRUE(daemon.Started());
  ASSERT_TRUE(WaitListening(refusingTunnel));
  ASSERT_TRUE(WaitListening(silentTunnel));
  auto failures = [&](int count) {
    for (int i = 0; i < count; ++i) {
      Socket refused = Connect(refusingTunnel);
      EXPECT_TRUE(SeesEnd(refused.Get()));
    }
    std::vector<Socket> waiting, gone;
    for (int i = 0; i < count; ++i) {
      waiting.push_back(Connect(silentTunnel));
      gone.push_back(Connect(silentTunnel));
    }
    gone.clear();
    for (auto& s : waiting) EXPECT_TRUE(SeesEnd(s.Get()));
  };
  failures(4);
  // The dials of the clients that left end with their time limit, a moment after the others.
  std::this_thread::sleep_for(1500ms);
  size_t baseline = daemon.OpenDescriptors();
  failures(100);
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       daemon.OpenDescriptors() != baseline && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(daemon.OpenDescriptors(), baseline);
  EXPECT_EQ(Count(daemon.Proc().Errors(), ": i/o timeout."), 208u);
  EXPECT_EQ(Count(daemon.Proc().Errors(), ": Connection refused."), 104u);
}

// Worker threads the system refuses (here by a process limit on an otherwise unused user id)
// leave fewer workers serving; none at all is a clear abort, never a crash.
TEST(Tunnel, RefusedWorkerThreadsLeaveFewerWorkersOrAbortWithFour) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run under another user id";
  std::string uid = std::to_string(61000 + getpid() % 1000);
  EchoBackend backend;
  for (int processes : {1, 3}) {
    SCOPED_TRACE(processes);
    TempDir dir;
    chmod(dir.Path().c_str(), 0755);
    int port = FreePort();
    std::string config = dir.Write(
        "quillgate.json", ConfigJson({TunnelJson("127.0.0.1", port, "127.0.0.1", backend.Port())},
                                     R"("user": "root", )"));
    Child daemon({"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "prlimit",
                  "--nproc=" + std::to_string(processes), BinaryPath(), "--foreground", "--mono",
                  "--config", config});
    if (processes == 1) {
      auto r = daemon.Wait();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 4) << r->err;
      EXPECT_NE(r->err.find("ABORTED: No tunnels were activated.\n         Error: "),
                std::string::npos)
          << r->err;
      continue;
    }
    ASSERT_TRUE(daemon.WaitForErrors("Start successfully.")) << daemon.Errors();
    ASSERT_TRUE(WaitListening(port));
    Socket s = Connect(port);
    ASSERT_TRUE(SendAll(s.Get(), "few", 3));
    EXPECT_EQ(Receive(s.Get(), 3), "few");
  }
}

// Two CPUs this process may run on, for taskset ("a,b"); empty when it has fewer.
std::string TwoCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus.size() < 2 ? "" : std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
}

// The connections each worker serves, read from the daemon's epoll descriptors: one per worker,
// each holding its wake-up descriptor, the tunnel's listening socket and both sockets of every
// connection it serves. Sorted, so the workers' order does not matter.
std::vector<int> ConnectionsPerWorker(pid_t pid) {
  std::vector<int> counts;
  std::string proc = "/proc/" + std::to_string(pid);
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:[eventpoll]")
      continue;
    std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
    int registered = 0;
    for (std::string line; std::getline(info, line);) registered += line.rfind("tfd:", 0) == 0;
    counts.push_back((registered - 2) / 2);
  }
  std::sort(counts.begin(), counts.end());
  return counts;
}

// A few long connections must not land on one worker because the kernel's hash put them there:
// however the listening sockets got them, the workers serve equal numbers, and a worker whose
// connections ended takes the next ones.
TEST(Tunnel, ConnectionsAreDealtToTheWorkersByLoad) {
  std::string cpus = TwoCpus();
  if (cpus.empty()) GTEST_SKIP() << "needs two CPUs for two workers";
  EchoBackend backend;
  ServingDaemon daemon;
  ASSERT_TRUE(daemon.Start(1,
                           [&](const std::vector<int>& ports) {
                             return std::vector<nlohmann::json>{nlohmann::json::parse(
                                 TunnelJson("127.0.0.1", ports[0], "127.0.0.1", backend.Port()))};
                           },
                           {"taskset", "-c", cpus}));
  pid_t pid = daemon.Proc().Pid();
  auto open = [&](std::vector<Socket>& clients, int count) {
    for (int i = 0; i < count; ++i) {
      clients.push_back(Connect(daemon.Port(0)));
      ASSERT_TRUE(SendAll(clients.back().Get(), "long", 4));
      ASSERT_EQ(Receive(clients.back().Get(), 4), "long");  // served: its worker counts it
    }
  };
  // Connections per worker once `test` holds of them (within 10 s), fewest first.
  auto served = [&](const std::function<bool(const std::vector<int>&)>& test) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;;) {
      std::vector<int> connections = ConnectionsPerWorker(pid);
      if (test(connections) || std::chrono::steady_clock::now() >= deadline) return connections;
      std::this_thread::sleep_for(20ms);
    }
  };
  auto even = [](const std::vector<int>& c) { return c == std::vector<int>{4, 4}; };
  auto total = [](int n) {
    return [n](const std::vector<int>& c) { return c.size() == 2 && c[0] + c[1] == n; };
  };
  std::vector<Socket> clients;
  open(clients, 8);
  EXPECT_EQ(served(even), (std::vector<int>{4, 4}));
  clients.erase(clients.begin(), clients.begin() + 3);
  ASSERT_TRUE(total(5)(served(total(5))));
  open(clients, 3);
  EXPECT_EQ(served(even), (std::vector<int>{4, 4}));
}

TEST(Tunnel, NoDescriptorLeaksAfterTenThousandConnections) {
  EchoBackend backend;
  int port = FreePort();
  Daemon daemon(port, backend.Port());
  ASSERT_TRUE(daemon.Serving());

  // Bounded in count: 16 clients in parallel, 625 connections each.
  auto exchange = [&](int perClient, std::atomic<int>& ok) {
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c)
      clients.emplace_back([&] {
        for (int i = 0; i < perClient; ++i) {
          Socket s = Connect(port);
          if (s.Get() >= 0 && SendAll(s.Get(), "x", 1) && Receive(s.Get(), 1) == "x") ++ok;
        }
      });
    for (auto& t : clients) t.join();
  };
  std::atomic<int> warmed{0}, done{0};
  exchange(4, warmed);  // lets lazily made descriptors (resolver, timers) appear first
  auto settled = [&](size_t want) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
      if (daemon.OpenDescriptors() == want) return true;
    return daemon.OpenDescriptors() == want;
  };
  std::this_thread::sleep_for(200ms);
  size_t baseline = daemon.OpenDescriptors();
  exchange(625, done);
  EXPECT_EQ(done, 10000);
  EXPECT_TRUE(settled(baseline)) << "baseline " << baseline << ", now " << daemon.OpenDescriptors();
}

}  // namespace

namespace {

// The service holds keys and pass phrases in memory: it must never write a core dump.
TEST(Tunnel, ServiceWritesNoCoreDump) {
  Daemon daemon(ConfigJson({}));
  ASSERT_TRUE(daemon.Started());
  std::ifstream limits("/proc/" + std::to_string(daemon.Proc().Pid()) + "/limits");
  std::string line, core;
  while (std::getline(limits, line))
    if (line.rfind("Max core file size", 0) == 0) core = line;
  std::istringstream fields(core.substr(std::strlen("Max core file size")));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "0") << core;
  EXPECT_EQ(hard, "0") << core;
}

}  // namespace
