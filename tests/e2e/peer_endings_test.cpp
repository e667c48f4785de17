// How a relay ends when its peers end, through plain, TLS-listener and TLS-backend tunnels of
// the built binary: every byte read reaches the other side before what followed it; a failure
// (a reset, a TLS stream cut off without close_notify) reaches the other side as a failure, a
// clean end as a clean end; and no record waits in the library for a wait that never comes.
// The peers are plain sockets and OpenSSL on blocking loopback sockets, as real clients are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/openssl_ptr.h"
#include "support/net.h"
#include "support/process.h"
#include "support/serving_daemon.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string Fixture(const std::string& name) {
  return std::string(QUILLGATE_FIXTURE_DIR) + "/" + name;
}

enum class Kind { kPlain, kTlsListener, kTlsBackend };

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kPlain:
      return "plain";
    case Kind::kTlsListener:
      return "TLS listener";
    case Kind::kTlsBackend:
      return "TLS backend";
  }
  return "?";
}

json Tunnel(Kind kind, int port, int backendPort) {
  json listen = {{"address", "127.0.0.1"}, {"port", port}};
  json connect = {{"address", "127.0.0.1"}, {"port", backendPort}, {"timeout", 5}};
  if (kind == Kind::kTlsListener)
    listen["certs"] = {{{"cert", Fixture("ec.pem")}, {"key", Fixture("ec.key")}}};
  if (kind == Kind::kTlsBackend) {
    connect["tls"] = true;
    connect["server-verify"] = "skip";
  }
  return {{"listen", listen}, {"connect", connect}};
}

// How a stream ended as its reader saw it.
enum class Ending { kClean, kFailure, kTimeout };

const char* Name(Ending ending) {
  switch (ending) {
    case Ending::kClean:
      return "clean end";
    case Ending::kFailure:
      return "failure";
    case Ending::kTimeout:
      return "no end";
  }
  return "?";
}

// One end of a connection in the test, plain or TLS (client or server), on a blocking socket.
class Peer {
 public:
  Peer(Socket socket, SSL_CTX* tls, bool server) : socket_(std::move(socket)) {
    // Real peers send at once; a held-back segment would be the peer's own to lose in a reset.
    int on = 1;
    setsockopt(socket_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!tls || socket_.Get() < 0) return;
    ssl_.reset(SSL_new(tls));
    SSL_set_fd(ssl_.get(), socket_.Get());
    timeval limit{10, 0};
    setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    shaken_ = (server ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get())) == 1;
  }
  bool Ready() const { return socket_.Get() >= 0 && (!ssl_ || shaken_); }
  int Fd() const { return socket_.Get(); }

  bool Send(const std::string& data) {
    if (!ssl_) return SendAll(socket_.Get(), data.data(), data.size());
    size_t done = 0;
    while (done < data.size()) {
      size_t n = 0;
      if (SSL_write_ex(ssl_.get(), data.data() + done, data.size() - done, &n) != 1) return false;
      done += n;
    }
    return true;
  }

  // Reads up to `want` bytes, waiting up to 10 s.
  std::string ReceiveSome(size_t want) {
    std::string got(want, '\0');
    size_t n = 0;
    bool ok = ssl_ ? SSL_read_ex(ssl_.get(), got.data(), want, &n) == 1
                   : (n = static_cast<size_t>(
                          std::max<ssize_t>(::recv(socket_.Get(), got.data(), want, 0), 0))) > 0;
    got.resize(ok ? n : 0);
    return got;
  }

  // Reads until the stream ends, or nothing comes for `quiet`; what came and how it ended.
  std::pair<std::string, Ending> ReceiveToEnd(std::chrono::milliseconds quiet = 5000ms) {
    timeval limit{static_cast<time_t>(quiet.count() / 1000),
                  static_cast<suseconds_t>(quiet.count() % 1000 * 1000)};
    setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buf[65536];
    for (;;) {
      if (!ssl_) {
        ssize_t n = ::recv(socket_.Get(), buf, sizeof buf, 0);
        if (n > 0) {
          got.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0) return {got, Ending::kClean};
        return {got, errno == EAGAIN || errno == EWOULDBLOCK ? Ending::kTimeout : Ending::kFailure};
      }
      size_t n = 0;
      errno = 0;
      int ret = SSL_read_ex(ssl_.get(), buf, sizeof buf, &n);
      if (ret == 1) {
        got.append(buf, n);
        continue;
      }
      int err = SSL_get_error(ssl_.get(), ret);
      int saved = errno;
      ERR_clear_error();
      if (err == SSL_ERROR_ZERO_RETURN) return {got, Ending::kClean};
      if (err == SSL_ERROR_SYSCALL && (saved == EAGAIN || saved == EWOULDBLOCK))
        return {got, Ending::kTimeout};
      return {got, Ending::kFailure};
    }
  }

  // A TCP end without close_notify: for a TLS peer a truncation, for a plain one a clean end.
  void CutOff() { ::shutdown(socket_.Get(), SHUT_WR); }
  // A clean end: close_notify over TLS, then the TCP end.
  void End() {
    if (ssl_) SSL_shutdown(ssl_.get());
    CutOff();
  }
  // A TLS client reads what the server sent after its Finished (the session tickets): the
  // server's handshake is then over.
  void Settle() {
    if (!ssl_) return;
    ReceiveToEnd(100ms);
  }
  // close_notify alone, no TCP end.
  void SendCloseNotify() {
    if (ssl_) SSL_shutdown(ssl_.get());
  }

  // What the sending side of an upload (or download) saw: the bytes that came back meanwhile,
  // whether a clean end came, and whether the connection then failed (a reset, or over TLS a
  // cut without close_notify).
  struct Refusal {
    std::string got;
    bool cleanEnd = false;
    bool failed = false;
  };
  // Sends `chunk` over and over, reading whatever comes back, until the connection fails or
  // 10 s pass. A clean end does not stop the sending: only a failure does. One thread, one
  // non-blocking socket, so that a TLS peer's object is never used by two threads at once.
  Refusal SendUntilRefused(const std::string& chunk) {
    Refusal seen;
    fcntl(socket_.Get(), F_SETFL, fcntl(socket_.Get(), F_GETFL) | O_NONBLOCK);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!seen.failed && std::chrono::steady_clock::now() < until) {
      pollfd look{socket_.Get(), static_cast<short>(POLLIN | POLLOUT), 0};
      ::poll(&look, 1, 100);
      if (look.revents & (POLLIN | POLLERR | POLLHUP)) ReadWhatCame(seen);
      if (!seen.failed && look.revents & POLLOUT && !SendSome(chunk)) {
        seen.failed = true;
        ReadWhatCame(seen);  // the answer may still wait here, behind the failure
      }
    }
    return seen;
  }

  // A reset: no close_notify, no orderly TCP end. Once what was sent has reached the other
  // side (a reset drops what is still queued here).
  void Reset() {
    for (int i = 0; i < 200; ++i) {
      int queued = 0;
      if (ioctl(socket_.Get(), SIOCOUTQ, &queued) != 0 || queued == 0) break;
      std::this_thread::sleep_for(5ms);
    }
    struct linger hard = {1, 0};
    setsockopt(socket_.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ssl_.reset();
    socket_.Reset();
  }

 private:
  // Reads what the non-blocking socket holds, noting an end or a failure.
  void ReadWhatCame(Refusal& seen) {
    char buf[65536];
    for (;;) {
      size_t n = 0;
      if (!ssl_) {
        ssize_t got = ::recv(socket_.Get(), buf, sizeof buf, 0);
        if (got > 0) {
          seen.got.append(buf, static_cast<size_t>(got));
          continue;
        }
        if (got == 0) {
          // After a failed send, whose error the reset was, the 0 that follows says nothing.
          if (!seen.failed) seen.cleanEnd = true;
          return;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) seen.failed = true;
        return;
      }
      int ret = SSL_read_ex(ssl_.get(), buf, sizeof buf, &n);
      if (ret == 1) {
        seen.got.append(buf, n);
        continue;
      }
      int err = SSL_get_error(ssl_.get(), ret);
      ERR_clear_error();
      if (err == SSL_ERROR_ZERO_RETURN) {
        seen.cleanEnd = true;
        return;
      }
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) seen.failed = true;
      return;
    }
  }
  // One non-blocking send of `chunk` (or of what fits); false when the connection failed.
  bool SendSome(const std::string& chunk) {
    if (!ssl_) {
      ssize_t n = ::send(socket_.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    }
    size_t n = 0;
    if (SSL_write_ex(ssl_.get(), chunk.data(), chunk.size(), &n) == 1) return true;
    int err = SSL_get_error(ssl_.get(), 0);
    ERR_clear_error();
    return err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ;
  }

  Socket socket_;
  SslPtr ssl_;
  bool shaken_ = false;
};

// A daemon with one tunnel of each kind, a backend listener for each, and TLS contexts for the
// peers.
class PeerEndings : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writes to a peer the daemon has reset must fail, not end the test; the daemon is started
    // with the default signal mask.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  }

  void SetUp() override {
    client_.reset(SSL_CTX_new(TLS_client_method()));
    server_.reset(SSL_CTX_new(TLS_server_method()));
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_.get(), Fixture("ec.pem").c_str()), 1);
    ASSERT_EQ(
        SSL_CTX_use_PrivateKey_file(server_.get(), Fixture("ec.key").c_str(), SSL_FILETYPE_PEM), 1);
    for (auto& listener : backends_) listener = Listen();
    ASSERT_TRUE(daemon_.Start(3, [&](const std::vector<int>& ports) {
      std::vector<json> tunnels;
      for (Kind kind : {Kind::kPlain, Kind::kTlsListener, Kind::kTlsBackend})
        tunnels.push_back(Tunnel(kind, ports[Index(kind)], PortOf(backends_[Index(kind)].Get())));
      return tunnels;
    })) << daemon_.Proc().Errors();
  }

  static size_t Index(Kind kind) { return static_cast<size_t>(kind); }

  // A client connected through the tunnel of `kind` (with that receive buffer, if given), and
  // the backend's end of it.
  std::pair<std::unique_ptr<Peer>, std::unique_ptr<Peer>> Connection(Kind kind,
                                                                     int receiveBuffer = 0) {
    Socket raw = Connect(daemon_.Port(Index(kind)), "127.0.0.1", receiveBuffer);
    // The TLS client's handshake needs the daemon, which dials before it answers: the client
    // shakes hands in a thread of its own while the backend is accepted here.
    std::unique_ptr<Peer> client;
    std::thread connecting([&] {
      client = std::make_unique<Peer>(std::move(raw),
                                      kind == Kind::kTlsListener ? client_.get() : nullptr, false);
    });
    Socket accepted(accept4(backends_[Index(kind)].Get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto backend = std::make_unique<Peer>(
        std::move(accepted), kind == Kind::kTlsBackend ? server_.get() : nullptr, true);
    connecting.join();
    // A backend that resets before the daemon has seen its connect complete fails the dial
    // instead: first a byte each way, so that the relay runs.
    if (client->Ready() && backend->Ready() &&
        !(client->Send("+") && backend->ReceiveSome(1) == "+" && backend->Send("-") &&
          client->ReceiveSome(1) == "-"))
      ADD_FAILURE() << "the relay did not start: " << daemon_.Proc().Errors();
    return {std::move(client), std::move(backend)};
  }

  SslCtxPtr client_, server_;
  Socket backends_[3];
  ServingDaemon daemon_;
};

// A TLS peer sends N bytes and ends its TCP stream without close_notify: every byte arrives,
// then the other side sees a failure, not a clean end.
TEST_F(PeerEndings, TruncatedTlsStreamsDeliverEveryByteThenFail) {
  for (Kind kind : {Kind::kTlsListener, Kind::kTlsBackend}) {
    for (size_t size : {size_t{100}, size_t{100000}, size_t{1000000}}) {
      SCOPED_TRACE(std::string(Name(kind)) + ", " + std::to_string(size) + " bytes");
      auto [client, backend] = Connection(kind);
      ASSERT_TRUE(client->Ready() && backend->Ready());
      Peer& sender = kind == Kind::kTlsListener ? *client : *backend;
      Peer& receiver = kind == Kind::kTlsListener ? *backend : *client;
      std::string data = RandomBytes(size, static_cast<unsigned>(size));
      std::thread sending([&] {
        sender.Send(data);
        sender.CutOff();
      });
      auto [got, ending] = receiver.ReceiveToEnd();
      sending.join();
      EXPECT_EQ(got.size(), data.size()) << daemon_.Proc().Errors();
      EXPECT_TRUE(got == data);
      EXPECT_STREQ(Name(ending), Name(Ending::kFailure));
    }
  }
}

// A clean end still goes on as a clean end, over TLS too (close_notify, then the TCP end).
TEST_F(PeerEndings, CleanEndsStayClean) {
  for (Kind kind : {Kind::kPlain, Kind::kTlsListener, Kind::kTlsBackend}) {
    for (bool clientEnds : {true, false}) {
      SCOPED_TRACE(std::string(Name(kind)) + (clientEnds ? ", client ends" : ", backend ends"));
      auto [client, backend] = Connection(kind);
      ASSERT_TRUE(client->Ready() && backend->Ready());
      Peer& sender = clientEnds ? *client : *backend;
      Peer& receiver = clientEnds ? *backend : *client;
      ASSERT_TRUE(sender.Send("the whole message"));
      sender.End();
      auto [got, ending] = receiver.ReceiveToEnd();
      EXPECT_EQ(got, "the whole message");
      EXPECT_STREQ(Name(ending), Name(Ending::kClean));
    }
  }
}

// A peer that sends a little and resets at once: the bytes arrive, then the other side is reset
// (or, over TLS, cut off) within moments, never left open.
TEST_F(PeerEndings, DataThenResetFromEitherSideResetsTheOther) {
  for (Kind kind : {Kind::kPlain, Kind::kTlsListener, Kind::kTlsBackend}) {
    for (bool clientResets : {true, false}) {
      SCOPED_TRACE(std::string(Name(kind)) +
                   (clientResets ? ", client resets" : ", backend resets"));
      for (int attempt = 0; attempt < 5; ++attempt) {
        auto [client, backend] = Connection(kind);
        ASSERT_TRUE(client->Ready() && backend->Ready());
        Peer& resetting = clientResets ? *client : *backend;
        Peer& other = clientResets ? *backend : *client;
        client->Settle();
        ASSERT_TRUE(resetting.Send("last words"));
        resetting.Reset();
        auto [got, ending] = other.ReceiveToEnd(5000ms);
        EXPECT_EQ(got, "last words") << daemon_.Proc().Errors();
        EXPECT_STREQ(Name(ending), Name(Ending::kFailure));
      }
    }
  }
}

// A peer that answers while the other still sends, and resets (an error reply to an upload it
// will not take, then a close with the upload unread): the answer reaches the other peer whole,
// and only then the failure, never a clean end (but for the close_notify a TLS peer sent before
// its reset). Either peer answering, plain and TLS, with and without that close_notify.
TEST_F(PeerEndings, AnAnswerSentJustBeforeAResetArrivesBeforeTheFailure) {
  struct Case {
    Kind kind;
    bool backendAnswers;
    bool closeNotify;
  };
  const Case cases[] = {
      {Kind::kPlain, true, false},       {Kind::kPlain, false, false},
      {Kind::kTlsBackend, true, false},  {Kind::kTlsBackend, true, true},
      {Kind::kTlsBackend, false, false}, {Kind::kTlsListener, false, false},
      {Kind::kTlsListener, false, true}, {Kind::kTlsListener, true, false},
  };
  const std::string answer = "HTTP/1.1 413 Content Too Large\r\n\r\n" + RandomBytes(20000, 413);
  const std::string chunk(16384, 'u');
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.kind)) + (c.backendAnswers ? ", backend" : ", client") +
                 " answers" + (c.closeNotify ? " with close_notify" : ""));
    for (int attempt = 0; attempt < 4; ++attempt) {
      auto [client, backend] = Connection(c.kind);
      ASSERT_TRUE(client->Ready() && backend->Ready());
      client->Settle();
      Peer& answering = c.backendAnswers ? *backend : *client;
      Peer& sending = c.backendAnswers ? *client : *backend;
      Peer::Refusal seen;
      std::thread flood([&] { seen = sending.SendUntilRefused(chunk); });
      size_t taken = 0;
      while (taken < 100000) {
        std::string got = answering.ReceiveSome(65536);
        if (got.empty()) break;
        taken += got.size();
      }
      EXPECT_GE(taken, 100000u);
      EXPECT_TRUE(answering.Send(answer));
      if (c.closeNotify) answering.SendCloseNotify();
      answering.Reset();  // with the upload unread
      flood.join();
      EXPECT_EQ(seen.got.size(), answer.size()) << daemon_.Proc().Errors();
      EXPECT_TRUE(seen.got == answer);
      EXPECT_TRUE(seen.failed) << "the failure was not passed on";
      if (!c.closeNotify) {
        EXPECT_FALSE(seen.cleanEnd) << "a failure passed on as a clean end";
      }
    }
  }
}

// A client that resets in the middle of an upload: the backend is reset, so it cannot take the
// cut-off upload for a whole one.
TEST_F(PeerEndings, ResetMidUploadReachesTheBackendAsAReset) {
  for (Kind kind : {Kind::kPlain, Kind::kTlsListener}) {
    SCOPED_TRACE(Name(kind));
    auto [client, backend] = Connection(kind);
    ASSERT_TRUE(client->Ready() && backend->Ready());
    client->Settle();
    std::string part = RandomBytes(300000, 3);
    ASSERT_TRUE(client->Send(part));
    std::this_thread::sleep_for(50ms);
    client->Reset();
    auto [got, ending] = backend->ReceiveToEnd(5000ms);
    EXPECT_LE(got.size(), part.size());
    EXPECT_TRUE(part.compare(0, got.size(), got) == 0);
    EXPECT_STREQ(Name(ending), Name(Ending::kFailure));
  }
}

// A backend that speaks first, behind a TLS listener whose one worker is busy with 200 other
// relays that are ready all the time: the client's first record, which may come in with its
// Finished, reaches the backend at once, not when the client sends again.
TEST(BannerFirstBackend, TheClientsFirstRecordGoesThroughAtOnce) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  EchoBackend echo;
  Socket bannerListener = Listen();
  ServingDaemon daemon;
  ASSERT_TRUE(daemon.Start(2,
                           [&](const std::vector<int>& ports) {
                             return std::vector<json>{Tunnel(Kind::kPlain, ports[0], echo.Port()),
                                                      Tunnel(Kind::kTlsListener, ports[1],
                                                             PortOf(bannerListener.Get()))};
                           },
                           {"taskset", "-c", OneCpu()}))
      << daemon.Proc().Errors();

  // 200 relays kept ready: each has bytes to echo at every turn.
  std::vector<Socket> busy;
  for (int i = 0; i < 200; ++i) busy.push_back(Connect(daemon.Port(0)));
  std::atomic<bool> stop{false};
  std::thread load([&] {
    std::string chunk(512, 'l');
    char sink[65536];
    while (!stop) {
      for (auto& s : busy) {
        ::send(s.Get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (::recv(s.Get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
      }
      std::this_thread::sleep_for(1ms);  // ready relays, not a starved worker
    }
  });

  SslCtxPtr tls(SSL_CTX_new(TLS_client_method()));
  for (int attempt = 0; attempt < 10; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Socket raw = Connect(daemon.Port(1));
    std::unique_ptr<Peer> client;
    std::thread connecting(
        [&] { client = std::make_unique<Peer>(std::move(raw), tls.get(), false); });
    Socket backend(accept4(bannerListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(backend.Get(), 0);
    ASSERT_TRUE(SendAll(backend.Get(), "220 ready\r\n", 11));
    connecting.join();
    ASSERT_TRUE(client->Ready());
    ASSERT_TRUE(client->Send("HELO"));
    // A stranded record would wait until the client sends again, for ever; 10 s leaves room for
    // a sanitizer build on a machine busy with other tests.
    timeval limit{10, 0};
    setsockopt(backend.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char got[4] = {};
    size_t have = 0;
    for (ssize_t n; have < 4 && (n = ::recv(backend.Get(), got + have, 4 - have, 0)) > 0;)
      have += static_cast<size_t>(n);
    EXPECT_EQ(std::string(got, have), "HELO");
  }
  stop = true;
  load.join();
}

// ---- Endings that a limit bounds, on the short-limits build (linger and drain 2 s, handshake
// 3 s): each is a cut that both peers see as a failure, reached within its limit.

// CPU seconds the process has used so far, from /proc.
double CpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class LimitedEndings : public PeerEndings {
 protected:
  void SetUp() override {
    client_.reset(SSL_CTX_new(TLS_client_method()));
    server_.reset(SSL_CTX_new(TLS_server_method()));
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_.get(), Fixture("ec.pem").c_str()), 1);
    ASSERT_EQ(
        SSL_CTX_use_PrivateKey_file(server_.get(), Fixture("ec.key").c_str(), SSL_FILETYPE_PEM), 1);
    for (auto& listener : backends_) listener = Listen();
    silent_ = Listen();  // accepts (in the kernel) and never answers
    daemon_.UseBinary(QUILLGATE_SHORT_LIMITS_BINARY);
    ASSERT_TRUE(daemon_.Start(
        6,
        [&](const std::vector<int>& ports) {
          std::vector<json> tunnels;
          for (Kind kind : {Kind::kPlain, Kind::kTlsListener, Kind::kTlsBackend})
            tunnels.push_back(
                Tunnel(kind, ports[Index(kind)], PortOf(backends_[Index(kind)].Get())));
          // TLS dials without a time limit of their own, behind a TLS and a plain listener.
          json silentTls = Tunnel(Kind::kTlsBackend, ports[3], PortOf(silent_.Get()));
          silentTls["connect"]["timeout"] = 0;
          json silentBehindTls = silentTls;
          silentBehindTls["listen"] = Tunnel(Kind::kTlsListener, ports[4], 0)["listen"];
          tunnels.push_back(silentTls);
          tunnels.push_back(silentBehindTls);
          // A listener that requires a client certificate: the backend is dialled only after
          // the client's handshake.
          json certified = Tunnel(Kind::kTlsListener, ports[5], PortOf(backends_[1].Get()));
          certified["listen"]["client-auth"] = "required";
          certified["listen"]["ca"] = {Fixture("ca.pem")};
          tunnels.push_back(certified);
          return tunnels;
        },
        {"taskset", "-c", OneCpu()}))
        << daemon_.Proc().Errors();
  }

  Socket silent_;
};

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// An urgent byte is a byte like any other: relayed in line, in its place, and it neither spins
// the worker nor stops the relay, on an idle relay or one whose client has stopped reading
// while its backend sends.
TEST_F(LimitedEndings, UrgentDataIsRelayedInLineWithoutSpinning) {
  for (bool clientStalled : {false, true}) {
    SCOPED_TRACE(clientStalled ? "client not reading" : "idle relay");
    auto [client, backend] = Connection(Kind::kPlain);
    ASSERT_TRUE(client->Ready() && backend->Ready());
    if (clientStalled) {
      int small = 4096;
      setsockopt(client->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      std::string flood(4 << 20, 'f');
      std::thread([fd = dup(backend->Fd()), flood] {
        size_t at = 0;
        for (ssize_t n; at < flood.size() &&
                        (n = ::send(fd, flood.data() + at, flood.size() - at, MSG_NOSIGNAL)) > 0;)
          at += static_cast<size_t>(n);
        ::close(fd);
      }).detach();
      std::this_thread::sleep_for(300ms);  // the backend's sends now wait on the client
    }
    ASSERT_TRUE(client->Send("ab"));
    ASSERT_EQ(::send(client->Fd(), "!", 1, MSG_OOB), 1);
    ASSERT_TRUE(client->Send("cd"));
    EXPECT_EQ(Receive(backend->Fd(), 5), "ab!cd");
    double before = CpuSeconds(daemon_.Proc().Pid());
    std::this_thread::sleep_for(2s);
    double used = CpuSeconds(daemon_.Proc().Pid()) - before;
    EXPECT_LT(used, 0.3) << "CPU seconds in 2 s";
    // The one worker still serves everybody else.
    auto [other, otherBackend] = Connection(Kind::kPlain);
    EXPECT_TRUE(other->Ready() && otherBackend->Ready());
  }
}

// An urgent byte in the middle of a spliced upload: every byte arrives, the urgent one in its
// place, and then the clean end, not an end at the urgent mark.
TEST_F(LimitedEndings, UrgentByteInASplicedUploadLosesNothing) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    auto [client, backend] = Connection(Kind::kPlain);
    ASSERT_TRUE(client->Ready() && backend->Ready());
    std::string first = RandomBytes(4 << 20, 11), second = RandomBytes(4 << 20, 12);
    std::thread sending([&, fd = client->Fd()] {
      SendAll(fd, first.data(), first.size());
      ::send(fd, "!", 1, MSG_OOB);
      SendAll(fd, second.data(), second.size());
      ::shutdown(fd, SHUT_WR);
    });
    auto [got, ending] = backend->ReceiveToEnd();
    sending.join();
    EXPECT_EQ(got.size(), first.size() + 1 + second.size());
    EXPECT_TRUE(got == first + "!" + second);
    EXPECT_STREQ(Name(ending), Name(Ending::kClean));
  }
}

// A failure found while the lane towards the other peer is blocked (that peer reads nothing):
// the blocked peer is reset within the drain limit, not held open.
TEST_F(LimitedEndings, AFailureWhileTheOtherLaneIsBlockedEndsWithinTheDrainLimit) {
  auto [client, backend] = Connection(Kind::kPlain);
  ASSERT_TRUE(client->Ready() && backend->Ready());
  int small = 4096;
  setsockopt(backend->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string upload(8 << 20, 'u');
  ::send(client->Fd(), upload.data(), upload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  std::this_thread::sleep_for(300ms);  // the relay's lane towards the backend now waits
  client->Reset();
  Clock::time_point start = Clock::now();
  backend->Send("12345");  // and the other lane finds the client gone
  // The backend never reads: its reset shows as a failed write within the limit.
  bool reset = false;
  std::string chunk(65536, 'b');
  while (!reset && SecondsSince(start) < 10) {
    if (::send(backend->Fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
        errno != EAGAIN)
      reset = true;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reset);
  EXPECT_LT(SecondsSince(start), 2 + 1.5);
}

// A linger that expires with bytes in hand, in each direction: the half-closed peer that never
// reads, and the other, both see a failure, never a clean end.
TEST_F(LimitedEndings, ALingerExpiryIsACutInEachDirection) {
  for (bool clientHalfCloses : {true, false}) {
    SCOPED_TRACE(clientHalfCloses ? "client half-closes" : "backend half-closes");
    auto [client, backend] = Connection(Kind::kPlain);
    ASSERT_TRUE(client->Ready() && backend->Ready());
    Peer& closing = clientHalfCloses ? *client : *backend;
    Peer& sending = clientHalfCloses ? *backend : *client;
    int small = 4096;
    setsockopt(closing.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    closing.CutOff();
    EXPECT_STREQ(Name(sending.ReceiveToEnd(2000ms).second), Name(Ending::kClean));
    std::string answer(32 << 20, 'a');
    std::thread([fd = dup(sending.Fd()), answer] {
      size_t at = 0;
      for (ssize_t n; at < answer.size() &&
                      (n = ::send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL)) > 0;)
        at += static_cast<size_t>(n);
      ::close(fd);
    }).detach();
    std::this_thread::sleep_for(6s);  // the linger (2 s) passes twice with nothing moving
    auto [got, ending] = closing.ReceiveToEnd(2000ms);
    EXPECT_LT(got.size(), answer.size());
    EXPECT_STREQ(Name(ending), Name(Ending::kFailure));
  }
}

// Reads 1 KiB every 250 ms (4 KiB/s) for `how long`, as a slow client does; what came, and
// whether the stream was still open at the end.
std::pair<std::string, bool> ReadSlowly(int fd, std::chrono::milliseconds howLong) {
  std::string got;
  char buf[1024];
  for (auto until = Clock::now() + howLong; Clock::now() < until;) {
    std::this_thread::sleep_for(250ms);
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return {got, false};
  }
  return {got, true};
}

// A slow reader is not an idle one: a client that takes 4 KiB/s of a download is kept past
// twice the limit, after its own half-close (the linger) and after its backend's reset (the
// failure drain), and then gets every byte the relay had: after the half-close all of them and
// the clean end, after the reset what the relay had taken in, then the failure.
TEST_F(LimitedEndings, ASlowReaderIsKeptPastTwiceTheLimit) {
  for (bool backendResets : {false, true}) {
    SCOPED_TRACE(backendResets ? "backend resets" : "client half-closed");
    auto [client, backend] = Connection(Kind::kPlain, 4096);
    ASSERT_TRUE(client->Ready() && backend->Ready());
    if (!backendResets) {
      client->CutOff();
      EXPECT_STREQ(Name(backend->ReceiveToEnd(2000ms).second), Name(Ending::kClean));
    }
    // More than the kernel's buffers hold: the relay itself waits on the reader.
    const std::string data = RandomBytes(32 << 20, 7);
    size_t sent = 0;
    std::thread sending([&] {
      if (!backendResets) {
        sent = backend->Send(data) ? data.size() : 0;
        return backend->End();
      }
      // As much as the relay takes in 300 ms, then the reset.
      for (auto until = Clock::now() + 300ms; Clock::now() < until && sent < data.size();) {
        ssize_t n = ::send(backend->Fd(), data.data() + sent, data.size() - sent,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        std::this_thread::sleep_for(5ms);
      }
      backend->Reset();
    });
    auto [slowly, open] = ReadSlowly(client->Fd(), 5s);  // the limit is 2 s
    EXPECT_TRUE(open) << "cut after " << slowly.size() << " bytes";
    auto [rest, ending] = client->ReceiveToEnd();
    sending.join();
    std::string got = slowly + rest;
    EXPECT_GT(slowly.size(), 12000u);
    EXPECT_TRUE(data.compare(0, got.size(), got) == 0);
    if (backendResets) {
      EXPECT_GT(rest.size(), 0u);
      EXPECT_LE(got.size(), sent);
      EXPECT_STREQ(Name(ending), Name(Ending::kFailure));
    } else {
      EXPECT_EQ(got.size(), sent);
      EXPECT_STREQ(Name(ending), Name(Ending::kClean));
    }
  }
}

// A reset after a half-close: the client sends a request, half-closes, then resets; the backend,
// which has read to the end and writes nothing, learns of it as a reset.
TEST_F(LimitedEndings, AResetAfterAHalfCloseIsPassedOn) {
  for (Kind kind : {Kind::kPlain, Kind::kTlsListener}) {
    SCOPED_TRACE(Name(kind));
    auto [client, backend] = Connection(kind);
    ASSERT_TRUE(client->Ready() && backend->Ready());
    client->Settle();
    ASSERT_TRUE(client->Send("request"));
    client->End();
    auto [got, ending] = backend->ReceiveToEnd(2000ms);
    EXPECT_EQ(got, "request");
    EXPECT_STREQ(Name(ending), Name(Ending::kClean));
    client->Reset();
    // Within moments, well inside any limit, with nothing written by the backend: its socket
    // holds the reset (a read past the end it has seen would only say "end" again).
    bool reset = false;
    for (int i = 0; i < 100 && !reset; ++i) {
      std::this_thread::sleep_for(20ms);
      pollfd look{backend->Fd(), 0, 0};
      reset = poll(&look, 1, 0) == 1 && (look.revents & (POLLERR | POLLHUP));
    }
    EXPECT_TRUE(reset);
  }
}

// A TLS dial to a backend that accepts and never answers, without a time limit of its own:
// the handshake deadline from the accept closes the client, behind a TLS listener (whose client
// sent part of its handshake) and a plain one, with the dial's warning.
TEST_F(LimitedEndings, ATlsDialThatNeverAnswersEndsAtTheHandshakeDeadline) {
  for (size_t tunnel : {size_t{3}, size_t{4}}) {
    SCOPED_TRACE(tunnel == 3 ? "plain listener" : "TLS listener");
    Socket client = Connect(daemon_.Port(tunnel));
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(SendAll(client.Get(), "\x16\x03\x01\x00", 4));
    EXPECT_TRUE(SeesEnd(client.Get()));
    double took = SecondsSince(start);
    EXPECT_GT(took, 2.5);
    EXPECT_LT(took, 6);
  }
  EXPECT_TRUE(daemon_.Proc().WaitForErrors(": i/o timeout.\n"));
}

// A client's first flight, as OpenSSL makes it (over memory BIOs).
std::string FirstFlight(SSL_CTX* tls) {
  SslPtr ssl(SSL_new(tls));
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), out);
  SSL_connect(ssl.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<size_t>(size));
}

// Reads until the end: true when it is a reset, not a clean close; whatever came before it
// (the server's first flight) is read past.
bool EndsInAReset(int fd, int waitMs) {
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return false;
    if (n < 0) return errno == ECONNRESET;
  }
}

// The handshake deadline is a cut wherever the backend is dialled: a TLS client that has not
// finished its handshake by then is reset, and so is a backend dialled at the accept, whether
// the client stopped in its ClientHello or after it (the server then waits for the client's
// next flight, its certificate where the listener requires one).
TEST_F(LimitedEndings, TheHandshakeDeadlineResetsTheClientOnBothPaths) {
  const std::string hello = FirstFlight(client_.get());
  struct Case {
    std::string what, sent;
    bool dialledAtAccept;
    Socket client, backend;
  };
  std::vector<Case> cases;
  for (bool whole : {false, true})
    for (bool dialledAtAccept : {true, false})
      cases.push_back({std::string(whole ? "a ClientHello" : "part of a ClientHello") +
                           (dialledAtAccept ? ", backend dialled at the accept"
                                            : ", backend dialled after the handshake"),
                       whole ? hello : hello.substr(0, 4), dialledAtAccept, Socket(), Socket()});
  // All at once, so that the limit passes once.
  Clock::time_point start = Clock::now();
  for (Case& c : cases) {
    c.client = Connect(daemon_.Port(c.dialledAtAccept ? 1 : 5));
    ASSERT_TRUE(SendAll(c.client.Get(), c.sent.data(), c.sent.size()));
    if (!c.dialledAtAccept) continue;
    pollfd incoming{backends_[1].Get(), POLLIN, 0};
    ASSERT_EQ(poll(&incoming, 1, 5000), 1);
    c.backend = Socket(accept4(backends_[1].Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(EndsInAReset(c.client.Get(), 8000)) << "a clean close, or still open";
    EXPECT_GT(SecondsSince(start), 2.5);
    if (c.dialledAtAccept) {
      EXPECT_TRUE(EndsInAReset(c.backend.Get(), 3000)) << "a clean close, or still open";
    }
  }
  EXPECT_LT(SecondsSince(start), 6);
}

}  // namespace
