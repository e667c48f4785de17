// Hostile TLS clients, clients that stop reading, and backends that fail, against the built
// binary in foreground mode: raw sockets and OpenSSL peers on loopback, the daemon's messages,
// and its descriptor table and resident memory read from /proc. Every case also proves that
// another connection is served meanwhile and that the daemon gives back what the case took.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/openssl_ptr.h"
#include "support/net.h"
#include "support/process.h"
#include "support/serving_daemon.h"
#include "support/tls_client.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string Fixture(const std::string& name) {
  return std::string(QUILLGATE_FIXTURE_DIR) + "/" + name;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

std::string Label(int listenPort, int connectPort) {
  return "<127.0.0.1:" + std::to_string(listenPort) +
         " -> 127.0.0.1:" + std::to_string(connectPort) + ">";
}

json Tunnel(int port, int backendPort, json connectExtra = json::object(),
            json listenExtra = json::object()) {
  json listen = {{"address", "127.0.0.1"}, {"port", port}};
  listen.update(listenExtra);
  json connect = {{"address", "127.0.0.1"}, {"port", backendPort}, {"timeout", 5}};
  connect.update(connectExtra);
  return {{"listen", listen}, {"connect", connect}};
}

const json kTlsListen = {{"certs", {{{"cert", Fixture("ec.pem")}, {"key", Fixture("ec.key")}}}}};
const json kTlsConnect = {{"tls", true}, {"server-verify", "skip"}};

// A daemon built with AddressSanitizer or ThreadSanitizer keeps freed memory aside for a while,
// so its resident size says nothing about what it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeansHeld = false;
#else
constexpr bool kResidentSizeMeansHeld = true;
#endif

// The serving daemon with what these tests read of it: its messages, its descriptor table and
// its resident size.
class Daemon {
 public:
  // Serving on `count` listen ports picked here (Port(i)), with the tunnels `tunnels` makes for
  // them; `prefix` runs it through another program (taskset) that execs it.
  bool Start(size_t count, const ServingDaemon::Tunnels& tunnels,
             const std::vector<std::string>& prefix = {}) {
    if (!serving_.Start(count, tunnels, prefix)) return false;
    pid_ = serving_.Proc().Pid();
    return true;
  }
  int Port(size_t i) const { return serving_.Port(i); }
  std::string Errors() { return serving_.Proc().Errors(); }
  // Waits up to 10 s until standard error holds `text` at least `times` times.
  bool WaitForCount(const std::string& text, size_t times) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
      if (Count(Errors(), text) >= times) return true;
    return false;
  }
  bool Running() { return !serving_.Proc().Wait(0ms).has_value(); }

  size_t Descriptors() const {
    auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd");
    return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
  }
  // Waits up to 5 s for the descriptor count to come to `want`, or down to `want - below`.
  bool SettlesAt(size_t want, size_t below = 0, size_t above = 0) const {
    auto within = [&] {
      size_t now = Descriptors();
      return now <= want + above && now + below >= want;
    };
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
      if (within()) return true;
    return within();
  }
  // The descriptor count once it has not changed for 300 ms (waiting 5 s at most): connections
  // that ended a moment ago are gone from it.
  size_t SettledDescriptors() const {
    size_t last = Descriptors();
    auto still = std::chrono::steady_clock::now();
    for (auto deadline = still + 5s; std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
      if (size_t now = Descriptors(); now != last) {
        last = now;
        still = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still >= 300ms) {
        break;
      }
    }
    return last;
  }
  size_t ResidentKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
  }

 private:
  ServingDaemon serving_;
  pid_t pid_ = -1;
};

// True while the peer has not ended the stream; whatever it sent meanwhile is read and dropped.
bool StillOpen(int fd) {
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void ResetOnClose(Socket& s) {
  linger hard{1, 0};
  setsockopt(s.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  s.Reset();
}

// A real client's first flight, made by OpenSSL over memory BIOs.
std::string ClientHello() {
  TlsClientContext ctx;
  SslPtr ssl(SSL_new(ctx.Get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_connect(ssl.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<size_t>(size));
}

// A record header of `type` claiming `length` bytes, followed by as many bytes of junk.
std::string Record(unsigned char type, size_t length) {
  std::string r = {static_cast<char>(type), 3, 3, static_cast<char>(length >> 8),
                   static_cast<char>(length & 0xff)};
  return r + RandomBytes(length, static_cast<unsigned>(length));
}

void BlockSigpipeInThisThread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Starts a thread that runs `work`; joined on destruction. Threads of their own keep SIGPIPE
// from a socket BIO's write(2) away from the thread that starts daemons.
class Worker {
 public:
  explicit Worker(std::function<void()> work)
      : thread_([w = std::move(work)] {
          BlockSigpipeInThisThread();
          w();
        }) {}
  ~Worker() { thread_.join(); }

 private:
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Hostile TLS clients, against a TLS listener in front of an echo server.

class HostileTlsClients : public testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>();
    ASSERT_TRUE(daemon_->Start(1, [&](const std::vector<int>& ports) {
      return std::vector<json>{Tunnel(ports[0], echo_.Port(), json::object(), kTlsListen)};
    })) << daemon_->Errors();
    port_ = daemon_->Port(0);
    // Lazily made descriptors appear before the count is taken.
    ASSERT_TRUE(TlsClient(port_).RoundTrip());
    baseline_ = daemon_->SettledDescriptors();
  }
  // Another client is served while the hostile ones are about, and nothing was said of them.
  void ExpectServedAndSilent() {
    EXPECT_TRUE(TlsClient(port_).RoundTrip("still served")) << daemon_->Errors();
    EXPECT_TRUE(daemon_->Running());
    EXPECT_EQ(Count(daemon_->Errors(), "WARNING"), 0u) << daemon_->Errors();
  }

  EchoBackend echo_;
  int port_ = 0;
  std::unique_ptr<Daemon> daemon_;
  size_t baseline_ = 0;
};

// Sends a TLS record of `length` bytes past a finished handshake, behind the library's back;
// true when the daemon answers with record_overflow, its fatal alert.
bool OverflowAfterHandshake(int port, int version, size_t length) {
  TlsClientOptions opts;
  opts.minVersion = opts.maxVersion = version;
  opts.timeout = 5000ms;
  TlsClient client(port, opts);
  if (!client.RoundTrip()) return false;
  std::string record = Record(SSL3_RT_APPLICATION_DATA, length);
  SendAll(client.Descriptor(), record.data(), record.size());
  client.Receive(1);
  return client.Alert() == SSL_AD_RECORD_OVERFLOW;
}

// What the daemon must end at once: each case runs 20 times at the same time, and each returns
// true when the daemon ended the connection as it should.
TEST_F(HostileTlsClients, AreCutOffAndGiveTheirDescriptorsBack) {
  const std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 100u);
  struct Case {
    const char* what;
    std::function<bool(int port)> run;
  };
  const Case cases[] = {
      {"random bytes",
       [](int port) {
         Socket s = Connect(port);
         std::string junk = RandomBytes(4096, static_cast<unsigned>(port));
         SendAll(s.Get(), junk.data(), junk.size());
         return SeesEnd(s.Get());
       }},
      {"half a ClientHello, then the end of stream",
       [&](int port) {
         Socket s = Connect(port);
         SendAll(s.Get(), hello.data(), hello.size() / 2);
         shutdown(s.Get(), SHUT_WR);
         return SeesEnd(s.Get());
       }},
      {"half a ClientHello, then a reset",
       [&](int port) {
         Socket s = Connect(port);
         SendAll(s.Get(), hello.data(), hello.size() / 2);
         ResetOnClose(s);
         return true;  // the descriptor count below tells
       }},
      {"a handshake record longer than 16 KiB",
       [](int port) {
         Socket s = Connect(port);
         std::string record = Record(SSL3_RT_HANDSHAKE, 16384 + 1);
         SendAll(s.Get(), record.data(), record.size());
         std::string answer = Receive(s.Get());  // the alert, then the end
         return answer.size() == 7 && answer[0] == SSL3_RT_ALERT && answer[5] == SSL3_AL_FATAL &&
                answer[6] == SSL_AD_RECORD_OVERFLOW;
       }},
      {"TLS 1.3: a record over 16 KiB + 256 after the handshake",
       [](int port) { return OverflowAfterHandshake(port, TLS1_3_VERSION, 16384 + 256 + 1); }},
      {"TLS 1.2: a record over 16 KiB + 2048 after the handshake",
       [](int port) { return OverflowAfterHandshake(port, TLS1_2_VERSION, 16384 + 2048 + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> asExpected{0};
    {
      std::vector<std::unique_ptr<Worker>> clients;
      for (int i = 0; i < 20; ++i)
        clients.push_back(std::make_unique<Worker>([&] { asExpected += c.run(port_) ? 1 : 0; }));
    }
    EXPECT_EQ(asExpected, 20);
    ExpectServedAndSilent();
    EXPECT_TRUE(daemon_->SettlesAt(baseline_))
        << "baseline " << baseline_ << ", now " << daemon_->Descriptors();
  }
}

// A client whose ClientHello reaches the daemon in pieces, 100 ms apart, cut at `cuts`; true
// when the handshake then completes and a round trip comes back.
bool HandshakeAfterPieces(int port, const std::vector<size_t>& cuts) {
  TlsClientContext ctx;
  SslPtr ssl(SSL_new(ctx.Get()));
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), out);
  SSL_connect(ssl.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  const std::string hello(data, static_cast<size_t>(size));
  Socket s = Connect(port);
  size_t from = 0;
  for (size_t cut : cuts) {
    if (!SendAll(s.Get(), hello.data() + from, cut - from)) return false;
    from = cut;
    std::this_thread::sleep_for(100ms);
  }
  if (!SendAll(s.Get(), hello.data() + from, hello.size() - from)) return false;
  timeval limit{5, 0};
  setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  BIO* socket = BIO_new_socket(s.Get(), BIO_NOCLOSE);
  SSL_set_bio(ssl.get(), socket, socket);
  if (SSL_connect(ssl.get()) != 1) return false;
  const std::string sent = "in pieces";
  if (SSL_write(ssl.get(), sent.data(), static_cast<int>(sent.size())) <= 0) return false;
  std::string got;
  char buf[64];
  while (got.size() < sent.size()) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == sent;
}

// The daemon lets the library see a client's first record only once it has come whole: a
// ClientHello cut anywhere, in its header or its body, still completes.
TEST_F(HostileTlsClients, AClientHelloInPiecesCompletes) {
  const size_t size = ClientHello().size();
  const std::vector<std::vector<size_t>> cuts = {
      {1}, {3, 5}, {5}, {6, size / 2}, {size - 1}, {1, 4, 5, 100, size - 1}};
  for (const auto& c : cuts) {
    SCOPED_TRACE(testing::PrintToString(c));
    bool ok = false;
    Worker([&] { ok = HandshakeAfterPieces(port_, c); });
    EXPECT_TRUE(ok) << daemon_->Errors();
  }
  ExpectServedAndSilent();
}

// Clients that send a few bytes and stop, 1,000 of each kind at once. Those whose first bytes
// may yet start a handshake (part of a ClientHello, or of the older hello form) hold their
// connections and little memory: the library's record buffers (some 37 KiB) wait for the whole
// first record. Those whose first byte can start none are refused at once, and hold no more.
TEST_F(HostileTlsClients, ClientsThatSendAFewBytesHoldLittle) {
  if (!kResidentSizeMeansHeld) GTEST_SKIP() << "a sanitizer build keeps freed memory";
  struct Case {
    const char* what;
    std::string sent;
    bool held;  // until the handshake limit, or until the client goes
  };
  const Case cases[] = {
      {"part of a ClientHello", ClientHello().substr(0, 11), true},
      {"part of an older-form hello", std::string("\x80\x2e\x01\x03", 4), true},
      {"0x80", "\x80", true},
      {"X", "X", false},
      {"0x17", "\x17", false},
      {"0x15 0x03", "\x15\x03", false},
      {"an older-form header of no hello", std::string("\x80\x2e\x02", 3), false},
  };
  constexpr size_t kClients = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = daemon_->ResidentKiB();
    std::vector<Socket> clients;
    for (size_t i = 0; i < kClients; ++i) {
      clients.push_back(Connect(port_));
      ASSERT_TRUE(SendAll(clients.back().Get(), c.sent.data(), c.sent.size()));
    }
    size_t expected = baseline_ + (c.held ? 2 * kClients : 0);
    EXPECT_TRUE(daemon_->SettlesAt(expected))
        << "expected " << expected << ", now " << daemon_->Descriptors();
    if (!c.held) {
      EXPECT_TRUE(SeesEnd(clients.back().Get()));
    }
    std::this_thread::sleep_for(300ms);
    size_t grown = daemon_->ResidentKiB() - std::min(before, daemon_->ResidentKiB());
    EXPECT_LT(grown, 16 * kClients) << grown / kClients << " KiB each";
    ExpectServedAndSilent();
    clients.clear();
    EXPECT_TRUE(daemon_->SettlesAt(baseline_))
        << "baseline " << baseline_ << ", now " << daemon_->Descriptors();
  }
}

// A client that never finishes its handshake holds its connection and the backend's, and
// nothing else, until it goes or the handshake limit (60 s after the accept) has passed: then
// both are closed, without a word. Meanwhile every other client is served.
TEST_F(HostileTlsClients, StalledHandshakesAreCutOffAtTheHandshakeLimit) {
  const std::string hello = ClientHello();
  struct Case {
    const char* what;
    std::string sent;
  };
  const Case cases[] = {
      {"connects and says nothing", ""},
      {"half a ClientHello, then silence", hello.substr(0, hello.size() / 2)},
      {"a whole ClientHello, never the client's Finished", hello},
  };
  constexpr int kEach = 30;
  std::vector<Socket> stalled;
  auto firstConnect = std::chrono::steady_clock::now();
  for (const Case& c : cases)
    for (int i = 0; i < kEach; ++i) {
      stalled.push_back(Connect(port_));
      ASSERT_TRUE(SendAll(stalled.back().Get(), c.sent.data(), c.sent.size()));
    }
  auto lastConnect = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  for (size_t i = 0; i < stalled.size(); ++i)
    EXPECT_TRUE(StillOpen(stalled[i].Get())) << cases[i / kEach].what;
  // Each holds the client's descriptor and the backend's.
  EXPECT_TRUE(daemon_->SettlesAt(baseline_ + 2 * stalled.size()))
      << "baseline " << baseline_ << ", now " << daemon_->Descriptors();
  ExpectServedAndSilent();
  // Half of them go by themselves; the others wait for the limit.
  std::vector<Socket> waiting;
  for (size_t i = 0; i < stalled.size(); ++i)
    if (i % 4 == 1)
      ResetOnClose(stalled[i]);
    else if (i % 4 == 3)
      stalled[i].Reset();
    else
      waiting.push_back(std::move(stalled[i]));
  EXPECT_TRUE(daemon_->SettlesAt(baseline_ + 2 * waiting.size()))
      << "baseline " << baseline_ << ", now " << daemon_->Descriptors();
  std::this_thread::sleep_for(firstConnect + 59s - std::chrono::steady_clock::now());
  for (const Socket& s : waiting) EXPECT_TRUE(StillOpen(s.Get())) << "cut off before 60 s";
  std::vector<pollfd> polls;
  for (const Socket& s : waiting) polls.push_back({s.Get(), POLLIN, 0});
  size_t ended = 0;
  while (ended < polls.size() && std::chrono::steady_clock::now() < lastConnect + 65s) {
    ::poll(polls.data(), polls.size(), 100);
    for (pollfd& p : polls)
      if (p.fd >= 0 && p.revents != 0 && !StillOpen(p.fd)) {
        EXPECT_GE(std::chrono::steady_clock::now(), firstConnect + 60s);
        p.fd = -1;
        ++ended;
      }
  }
  EXPECT_EQ(ended, waiting.size()) << "still open 65 s after the accept";
  EXPECT_TRUE(daemon_->SettlesAt(baseline_))
      << "baseline " << baseline_ << ", now " << daemon_->Descriptors();
  ExpectServedAndSilent();
}

// The listener refuses renegotiation: a TLS 1.2 client asking for it is told so and gives up,
// which ends its connection; the daemon goes on. TLS 1.3 key updates, asked for hundreds of
// times in a row, are answered and the data keeps flowing.
TEST_F(HostileTlsClients, RenegotiationIsRefusedAndKeyUpdatesAreAnswered) {
  static std::atomic<int> warningsRead{0};
  for (int i = 0; i < 10; ++i) {
    TlsClientOptions opts;
    opts.maxVersion = TLS1_2_VERSION;
    opts.timeout = 5000ms;
    TlsClient client(port_, opts);
    ASSERT_TRUE(client.RoundTrip("before"));
    SSL* ssl = client.Ssl();
    warningsRead = 0;
    SSL_set_info_callback(ssl, [](const SSL*, int where, int ret) {
      if ((where & SSL_CB_READ_ALERT) && (ret >> 8) == SSL3_AL_WARNING &&
          (ret & 0xff) == SSL_AD_NO_RENEGOTIATION)
        ++warningsRead;
    });
    ASSERT_EQ(SSL_renegotiate(ssl), 1);
    int r = 0;
    while ((r = SSL_do_handshake(ssl)) != 1) {
      int e = SSL_get_error(ssl, r);
      if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !client.WaitForSsl(e)) break;
    }
    EXPECT_NE(r, 1) << "renegotiated";
    EXPECT_EQ(warningsRead, 1);
    EXPECT_TRUE(SeesEnd(client.Descriptor()));
  }
  ExpectServedAndSilent();
  EXPECT_TRUE(daemon_->SettlesAt(baseline_));

  TlsClientOptions opts;
  opts.minVersion = TLS1_3_VERSION;
  TlsClient client(port_, opts);
  ASSERT_TRUE(client.RoundTrip());
  std::string sent;
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(SSL_key_update(client.Ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
    std::string piece = "update " + std::to_string(i) + ";";
    ASSERT_TRUE(client.Send(piece));
    sent += piece;
  }
  EXPECT_EQ(client.Receive(sent.size()), sent);
  EXPECT_TRUE(client.RoundTrip("after"));
  ExpectServedAndSilent();
}

// ---------------------------------------------------------------------------------------------
// Clients that stop reading while their backend sends as fast as it can.

// Byte `offset` of every flooded stream: a pattern a reader can check from any point on.
char FloodByte(uint64_t offset) {
  return static_cast<char>(offset % 251);
}

// A backend that writes the pattern to every connection as fast as each takes it, and counts
// what the system took; small send buffers, so that what is in flight is mostly the daemon's.
class FloodBackend {
 public:
  FloodBackend() : listener_(Listen(1024)), port_(PortOf(listener_.Get())) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~FloodBackend() {
    stop_ = true;
    thread_.join();
  }
  int Port() const { return port_; }
  uint64_t Sent() const { return sent_; }
  // Waits (10 s at most) until the streams have all but stopped: under 1 MiB taken in 200 ms,
  // where a daemon reading on would take hundreds. The kernel still lets a few bytes through
  // now and then as it packs its queues tighter.
  bool Stalls() const {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
      uint64_t before = Sent();
      std::this_thread::sleep_for(200ms);
      if (Sent() - before < (1u << 20)) return true;
    }
    return false;
  }

 private:
  struct Stream {
    Socket socket;
    uint64_t offset = 0;
  };
  void Loop() {
    BlockSigpipeInThisThread();
    std::vector<Stream> streams;
    char chunk[16384];
    while (!stop_) {
      std::vector<pollfd> fds{{listener_.Get(), POLLIN, 0}};
      for (auto& s : streams) fds.push_back({s.socket.Get(), POLLOUT, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents) {
        int fd = accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          int small = 16384;
          setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
          streams.push_back({Socket(fd), 0});
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        Stream& s = streams[i - 1];
        for (size_t k = 0; k < sizeof chunk; ++k) chunk[k] = FloodByte(s.offset + k);
        ssize_t n = send(s.socket.Get(), chunk, sizeof chunk, MSG_NOSIGNAL);
        if (n > 0) {
          s.offset += static_cast<uint64_t>(n);
          sent_ += static_cast<uint64_t>(n);
        } else if (errno != EAGAIN) {
          s.socket.Reset();
        }
      }
      std::erase_if(streams, [](const Stream& s) { return s.socket.Get() < 0; });
    }
  }

  Socket listener_;
  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

bool IsFlood(const std::string& got, uint64_t from) {
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != FloodByte(from + i)) return false;
  return true;
}

// One client of the flood, plain or TLS, that reads a little and then stops.
class FloodReader {
 public:
  FloodReader(int port, bool tls) {
    if (tls) {
      tls_ = std::make_unique<TlsClient>(port);
      return;
    }
    // A fixed receive buffer, set before connecting: the system would otherwise grow it to
    // megabytes while the first bytes are read, and hold that much for every stalled client.
    socket_ = Socket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int size = 64 << 10;
    setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(socket_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) socket_.Reset();
  }
  // Reads `size` more bytes; true when they are the next ones of the pattern.
  bool Read(size_t size) {
    std::string got = tls_ ? tls_->Receive(size) : Receive(socket_.Get(), size);
    bool ok = got.size() == size && IsFlood(got, offset_);
    offset_ += got.size();
    return ok;
  }

 private:
  Socket socket_;
  std::unique_ptr<TlsClient> tls_;
  uint64_t offset_ = 0;
};

// A stalled client holds its two connections and at most a buffer's worth of data in the
// daemon, never more: the backend's writes stop, the daemon's memory stays put, another client
// is served at once, and when the stalled ones read again every byte is there, in order.
TEST(StalledReaders, HoldTheirBackendBackAndNothingIsLostOrBuffered) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS listener" : "plain listener");
    FloodBackend flood;
    EchoBackend echo;
    json listen = tls ? kTlsListen : json::object();
    Daemon daemon;
    // One worker: what a thread may keep for its own use is counted once.
    ASSERT_TRUE(daemon.Start(2,
                             [&](const std::vector<int>& ports) {
                               return std::vector<json>{
                                   Tunnel(ports[0], flood.Port(), json::object(), listen),
                                   Tunnel(ports[1], echo.Port())};
                             },
                             {"taskset", "-c", OneCpu()}))
        << daemon.Errors();
    int floodPort = daemon.Port(0), echoPort = daemon.Port(1);
    {
      FloodReader warm(floodPort, tls);
      ASSERT_TRUE(warm.Read(64 << 10));
    }
    Socket active = Connect(echoPort);
    ASSERT_TRUE(SendAll(active.Get(), "warm", 4));
    ASSERT_EQ(Receive(active.Get(), 4), "warm");
    size_t baseline = daemon.SettledDescriptors();
    size_t residentBefore = daemon.ResidentKiB();

    constexpr size_t kReaders = 40;
    std::vector<std::unique_ptr<FloodReader>> readers;
    for (size_t i = 0; i < kReaders; ++i) {
      readers.push_back(std::make_unique<FloodReader>(floodPort, tls));
      ASSERT_TRUE(readers.back()->Read(16 << 10)) << i;
    }
    ASSERT_TRUE(flood.Stalls()) << "the backend never stopped: the daemon buffers without bound";
    uint64_t taken = flood.Sent();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(flood.Sent() - taken, 4u << 20);  // a trickle, not a flow

    // Two sockets per stalled connection; a plain relay may keep a few pipes besides (16 at
    // most per worker thread), never one per stalled direction.
    size_t held = daemon.Descriptors();
    EXPECT_GE(held, baseline + 2 * kReaders);
    EXPECT_LE(held, baseline + 2 * kReaders + 2 * 16) << "baseline " << baseline;
    // A relay buffer, the TLS records and the connection's own state: well under 256 KiB each.
    size_t grown = daemon.ResidentKiB() - std::min(residentBefore, daemon.ResidentKiB());
    if (kResidentSizeMeansHeld) {
      EXPECT_LT(grown, kReaders * 256) << "KiB grown for " << kReaders << " stalled clients";
    }

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SendAll(active.Get(), "served", 6));
    EXPECT_EQ(Receive(active.Get(), 6), "served");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    for (auto& r : readers) EXPECT_TRUE(r->Read(64 << 10));
    readers.clear();
    // A worker's spare pipe is not kept when the relay that held it ended with bytes in it,
    // and is made again by the next relay that needs one: the baseline may count it or not.
    EXPECT_TRUE(daemon.SettlesAt(baseline, tls ? 0 : 2, tls ? 0 : 2))
        << "baseline " << baseline << ", now " << daemon.Descriptors();
    EXPECT_EQ(Count(daemon.Errors(), "WARNING"), 0u) << daemon.Errors();
  }
}

// ---------------------------------------------------------------------------------------------
// Backends that fail, plain and TLS.

enum class Behaviour {
  kEcho,           // echoes what it reads
  kEchoThenReset,  // echoes the first read, then resets the connection
  kSilent,         // accepts, reads and never answers
  kCloseAtOnce,    // accepts and closes
};

// A backend on a port of the test's choosing (so that it can come and go on the same port),
// plain or TLS, behaving as told. One thread per connection, blocking calls bounded by 10 s.
class FaultyBackend {
 public:
  FaultyBackend(int port, bool tls, Behaviour behaviour) : tls_(tls), behaviour_(behaviour) {
    listener_ = Socket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int one = 1;
    setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_.Get(), 128) != 0)
      listener_.Reset();
    port_ = listener_.Get() >= 0 ? PortOf(listener_.Get()) : 0;
    if (tls_) {
      ctx_.reset(SSL_CTX_new(TLS_server_method()));
      if (SSL_CTX_use_certificate_chain_file(ctx_.get(), Fixture("backend/leaf.pem").c_str()) !=
              1 ||
          SSL_CTX_use_PrivateKey_file(ctx_.get(), Fixture("backend/leaf.key").c_str(),
                                      SSL_FILETYPE_PEM) != 1)
        ctx_.reset();
    }
    if (Ready()) acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~FaultyBackend() { Stop(); }
  // Stops listening and ends every connection: the port refuses from here on.
  void Stop() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    listener_.Reset();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : served_) t.join();
    served_.clear();
  }
  bool Ready() const { return listener_.Get() >= 0 && (!tls_ || ctx_); }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{listener_.Get(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      open_.insert(fd);
      served_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    BlockSigpipeInThisThread();
    Socket s(fd);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (behaviour_ == Behaviour::kSilent) {
      char buf[4096];
      while (!stop_ && recv(fd, buf, sizeof buf, 0) != 0) {
      }
    } else if (behaviour_ != Behaviour::kCloseAtOnce) {
      SslPtr ssl;
      if (tls_) {
        ssl.reset(SSL_new(ctx_.get()));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) ssl.reset();
      }
      char buf[16384];
      for (;;) {
        size_t n = 0;
        if (tls_ ? !ssl || SSL_read_ex(ssl.get(), buf, sizeof buf, &n) != 1
                 : (n = static_cast<size_t>(std::max<ssize_t>(recv(fd, buf, sizeof buf, 0), 0))) ==
                       0)
          break;
        if (tls_ ? SSL_write_ex(ssl.get(), buf, n, &n) != 1 : !SendAll(fd, buf, n)) break;
        if (behaviour_ == Behaviour::kEchoThenReset) {
          std::this_thread::sleep_for(100ms);  // the echo reaches the client first
          ResetOnClose(s);
          break;
        }
      }
      ssl.reset();
    }
    std::lock_guard lock(mutex_);
    open_.erase(fd);
  }

  bool tls_;
  Behaviour behaviour_;
  Socket listener_;
  int port_ = 0;
  SslCtxPtr ctx_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::thread> served_;
  std::thread acceptor_;
};

// Sends "ping" through the tunnel: "echoed", "closed" when the connection ends without the
// echo, "silent" when nothing comes within `wait`. With `thenEnd`, an echo is followed by a
// wait for the end of the connection: "echoed, then ended" or "echoed, still open".
std::string Probe(int port, std::chrono::milliseconds wait = 5000ms, bool thenEnd = false) {
  Socket s = Connect(port);
  if (s.Get() < 0) return "refused";
  SendAll(s.Get(), "ping", 4);
  std::string back;
  char buf[64];
  while (back.size() < 4) {
    pollfd p{s.Get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "silent";
    ssize_t n = recv(s.Get(), buf, sizeof buf, 0);
    if (n <= 0) return back.empty() ? "closed" : "cut after " + back;
    back.append(buf, static_cast<size_t>(n));
  }
  if (back != "ping") return "garbled: " + back;
  if (!thenEnd) return "echoed";
  return SeesEnd(s.Get()) ? "echoed, then ended" : "echoed, still open";
}

// The dial warning up to its error text.
std::string DialWarning(int port, int backendPort) {
  return "WARNING: Failed to dial to backend server: " + Label(port, backendPort) +
         ".\n         Error: ";
}

class FailingBackends : public testing::TestWithParam<bool> {
 protected:
  bool Tls() const { return GetParam(); }
  json ConnectSide(int timeout = 5) const {
    json c = Tls() ? kTlsConnect : json::object();
    c["timeout"] = timeout;
    return c;
  }
  std::string Dial(int backendPort) const {
    return std::string(Tls() ? "dial tls" : "dial tcp") +
           " 127.0.0.1:" + std::to_string(backendPort);
  }
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, FailingBackends, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "TlsBackend" : "PlainBackend";
                         });

// A backend that comes and goes on its port: every client while it is down gets the dial
// warning and is closed, every client while it is up is relayed, and nothing is left behind.
TEST_P(FailingBackends, FlappingBackendWarnsWhileDownAndRelaysWhileUp) {
  int backendPort = FreePort();
  Daemon daemon;
  ASSERT_TRUE(daemon.Start(1, [&](const std::vector<int>& ports) {
    return std::vector<json>{Tunnel(ports[0], backendPort, ConnectSide())};
  })) << daemon.Errors();
  int port = daemon.Port(0);
  size_t baseline = 0;
  const std::string refused = DialWarning(port, backendPort) +
                              "dial tcp 127.0.0.1:" + std::to_string(backendPort) +
                              ": Connection refused.\n";
  for (int flap = 0; flap < 4; ++flap) {
    SCOPED_TRACE("flap " + std::to_string(flap));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Probe(port), "closed");
    EXPECT_TRUE(daemon.WaitForCount(refused, 3 * (flap + 1))) << daemon.Errors();
    FaultyBackend up(backendPort, Tls(), Behaviour::kEcho);
    ASSERT_TRUE(up.Ready());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Probe(port), "echoed");
    up.Stop();
    if (flap == 0) baseline = daemon.Descriptors();
    EXPECT_TRUE(daemon.SettlesAt(baseline)) << "now " << daemon.Descriptors();
  }
  EXPECT_EQ(Count(daemon.Errors(), "WARNING"), 12u) << daemon.Errors();
}

// Backends that reset mid-stream, accept and never answer, or close at once: five clients of
// each at the same time, while a client of another tunnel is served; the warning of a failed
// dial where the dial fails (a TLS backend's handshake), none where a relay ends; and every
// descriptor back.
TEST_P(FailingBackends, ResetsSilenceAndClosesEndTheirClientsOnly) {
  struct Case {
    const char* what;
    Behaviour behaviour;
    const char* plainProbe;  // what a client sees, plain backend
    const char* tlsProbe;    // and TLS backend
    const char* tlsWarning;  // with a TLS backend: the dial warning's reason ("" for any)
  };
  const Case cases[] = {
      {"resets after its first answer", Behaviour::kEchoThenReset, "echoed, then ended",
       "echoed, then ended", nullptr},
      {"accepts and never answers", Behaviour::kSilent, "silent", "closed", "i/o timeout"},
      // The reason depends on whether the ClientHello was unread when the backend closed:
      // "unexpected eof while reading" or "Connection reset by peer".
      {"accepts and closes at once", Behaviour::kCloseAtOnce, "closed", "closed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int backendPort = FreePort();
    FaultyBackend backend(backendPort, Tls(), c.behaviour);
    ASSERT_TRUE(backend.Ready());
    EchoBackend echo;
    Daemon daemon;
    ASSERT_TRUE(daemon.Start(2, [&](const std::vector<int>& ports) {
      return std::vector<json>{Tunnel(ports[0], backendPort, ConnectSide(1)),
                               Tunnel(ports[1], echo.Port())};
    })) << daemon.Errors();
    int port = daemon.Port(0), echoPort = daemon.Port(1);
    ASSERT_EQ(Probe(echoPort), "echoed");
    size_t baseline = daemon.SettledDescriptors();

    constexpr size_t kClients = 5;
    std::vector<std::string> seen(kClients);
    {
      std::vector<std::unique_ptr<Worker>> clients;
      for (size_t i = 0; i < kClients; ++i)
        clients.push_back(
            std::make_unique<Worker>([&, i] { seen[i] = Probe(port, 1500ms, true); }));
      // Probed meanwhile: the other tunnel serves at once.
      EXPECT_EQ(Probe(echoPort, 1000ms), "echoed");
    }
    for (size_t i = 0; i < kClients; ++i) EXPECT_EQ(seen[i], Tls() ? c.tlsProbe : c.plainProbe);
    EXPECT_TRUE(daemon.SettlesAt(baseline))
        << "baseline " << baseline << ", now " << daemon.Descriptors();
    std::string errors = daemon.Errors();
    size_t warnings = Tls() && c.tlsWarning ? kClients : 0;
    EXPECT_EQ(Count(errors, "WARNING"), warnings) << errors;
    if (warnings) {
      std::string reason = *c.tlsWarning ? std::string(": ") + c.tlsWarning + ".\n" : ": ";
      EXPECT_EQ(Count(errors, DialWarning(port, backendPort) + Dial(backendPort) + reason),
                warnings)
          << errors;
    }
    EXPECT_TRUE(daemon.Running());
  }
}

}  // namespace
