// The tunnel engine in-process: endpoint texts, the accept back-off, the relay over real
// loopback sockets on a bounded io_context run, and the plain dial's failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "main/dial.h"
#include "main/endpoint.h"
#include "main/listener.h"
#include "main/plain_stream.h"
#include "main/relay.h"
#include "main/socket_options.h"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(Endpoint, BracketsOnlyAddressesWithAColon) {
  static const struct {
    const char* address;
    int port;
    const char* endpoint;
  } cases[] = {
      {"127.0.0.1", 443, "127.0.0.1:443"},
      {"::1", 443, "[::1]:443"},
      {"", 443, ":443"},
      {"example.org", 0, "example.org:0"},
      {"[::1]", 80, "[[::1]]:80"},
      {"fe80::1%eth0", 8, "[fe80::1%eth0]:8"},
      {"host", -1, "host:-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormEndpoint(c.address, c.port), c.endpoint) << c.address;
}

TEST(Endpoint, SplitsWhatFormingMadeAndRejectsStrayBrackets) {
  static const struct {
    const char* endpoint;
    const char* host;  // nullptr: an error containing `error`
    const char* port;
    const char* error;
  } cases[] = {
      {"127.0.0.1:443", "127.0.0.1", "443", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {":443", "", "443", nullptr},
      {"[[::1]]:80", nullptr, nullptr, "address [[::1]]:80: missing port in address"},
      {"[::1]]:80", nullptr, nullptr, "address [::1]]:80: missing port in address"},
      {"a]b:80", nullptr, nullptr, "unexpected ']' in address"},
      {"a[b:80", nullptr, nullptr, "unexpected '[' in address"},
      {"noport", nullptr, nullptr, "missing port in address"},
      {"[::1:80", nullptr, nullptr, "missing ']' in address"},
  };
  for (const auto& c : cases) {
    std::string host, port;
    Error err = SplitHostPort(c.endpoint, host, port);
    if (c.host) {
      EXPECT_FALSE(err) << c.endpoint << ": " << err.Text();
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      ASSERT_TRUE(err) << c.endpoint;
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    }
  }
}

TEST(Endpoint, PortsOutsideTcpRangeAreRefused) {
  uint16_t port = 0;
  for (const char* bad : {"-1", "65536", "", "4x", "999999"})
    EXPECT_TRUE(ParsePort("e", bad, port)) << bad;
  ASSERT_FALSE(ParsePort("e", "65535", port));
  EXPECT_EQ(port, 65535);
}

TEST(AcceptBackoff, DoublesFromFiveMillisecondsToOneSecondOnExhaustion) {
  AcceptBackoff backoff;
  std::error_code emfile(EMFILE, std::system_category());
  int expected[] = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
  for (int ms : expected) EXPECT_EQ(backoff.After(emfile).count(), ms);
  // Other failures go on at once without forgetting; a success starts over.
  EXPECT_EQ(backoff.After(std::error_code(ECONNABORTED, std::system_category())).count(), 0);
  EXPECT_EQ(backoff.After(std::error_code(ENFILE, std::system_category())).count(), 1000);
  EXPECT_EQ(backoff.After(std::error_code()).count(), 0);
  EXPECT_EQ(backoff.After(std::error_code(ENOBUFS, std::system_category())).count(), 5);
  EXPECT_EQ(backoff.After(std::error_code(ENOMEM, std::system_category())).count(), 10);
}

// Every worker's loop sees the same lack of descriptors: one warning and one pause per round,
// as a single loop gives.
TEST(SharedAcceptBackoff, ReportsOnceAPauseForAllLoopsAndDoublesItAsOneLoop) {
  using namespace std::chrono_literals;
  SharedAcceptBackoff backoff;
  std::error_code emfile(EMFILE, std::system_category());
  auto t = SharedAcceptBackoff::Clock::now();
  for (auto pause : {5ms, 10ms, 20ms}) {
    SharedAcceptBackoff::Step first = backoff.Failed(emfile, t);
    EXPECT_TRUE(first.report);
    EXPECT_EQ(first.resume, t + pause);
    for (auto later : {0ms, 1ms, pause - 1ms}) {  // the other loops, inside the pause
      SharedAcceptBackoff::Step other = backoff.Failed(emfile, t + later);
      EXPECT_FALSE(other.report);
      EXPECT_EQ(other.resume, t + pause);
    }
    t += pause;
  }
  // Another error is one connection's: reported, no pause, even inside one.
  ASSERT_TRUE(backoff.Failed(emfile, t).report);
  SharedAcceptBackoff::Step aborted =
      backoff.Failed(std::error_code(ECONNABORTED, std::system_category()), t);
  EXPECT_TRUE(aborted.report);
  EXPECT_LE(aborted.resume, t);
  // A success on any loop starts over, inside a pause too.
  backoff.Succeeded();
  SharedAcceptBackoff::Step again = backoff.Failed(emfile, t + 1ms);
  EXPECT_TRUE(again.report);
  EXPECT_EQ(again.resume, t + 6ms);
}

// Two connected loopback sockets on one context.
struct Pair {
  explicit Pair(asio::io_context& io) : near(io), far(io) {
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    near.connect(acceptor.local_endpoint());
    acceptor.accept(far);
  }
  TcpSocket near, far;
};

std::string ReadUntilEnd(TcpSocket& s) {
  std::string got;
  char buf[4096];
  std::error_code ec;
  s.non_blocking(false, ec);
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return got;
    got.append(buf, n);
  }
}

// The fixture of the relay tests: two loopback pairs on one context. The test holds
// client.near (the client) and backend.far (the backend); the relay, or one copy step, runs
// between client.far and backend.near. Started, it drives the context in a thread of its own.
struct RelayRig {
  struct Idle {};  // the pairs only: the test starts the relay or a copy step itself
  explicit RelayRig(Idle) : client(io), backend(io) {
    SetConnectionOptions(client.far);
    SetConnectionOptions(backend.near);
  }
  explicit RelayRig(std::chrono::milliseconds linger = 60s) : RelayRig(Idle{}) {
    pipeAndClose(
        ClientSide(), BackendSide(), [this] { done = true; }, linger);
    runner = std::thread([this] { io.run_for(20s); });
  }
  ~RelayRig() {
    if (runner.joinable()) runner.join();
  }
  PlainStream ClientSide() { return PlainStream(std::move(client.far)); }
  PlainStream BackendSide() { return PlainStream(std::move(backend.near)); }

  asio::io_context io{1};
  Pair client, backend;
  std::atomic<bool> done{false};
  std::thread runner;
};

TEST(Relay, CopiesDataThatArrivedBeforeItStarted) {
  // The client spoke while the backend was being dialed; the event loop has already had a turn.
  RelayRig rig(RelayRig::Idle{});
  PlainStream first = rig.ClientSide(), second = rig.BackendSide();
  asio::write(rig.client.near, asio::buffer(std::string("early")));
  asio::steady_timer tick(rig.io, 50ms);
  tick.async_wait([](std::error_code) {});
  rig.io.run();  // one turn of the event loop with nobody waiting on the socket
  rig.io.restart();
  pipeAndClose(std::move(first), std::move(second), [&] { rig.done = true; });
  std::string got;
  std::thread reader([&] {
    char buf[5];
    std::error_code ec;
    asio::read(rig.backend.far, asio::buffer(buf), ec);
    if (!ec) got.assign(buf, 5);
    rig.backend.far.close();
    rig.client.near.close();
  });
  rig.io.run_for(2s);
  reader.join();
  EXPECT_EQ(got, "early");
  EXPECT_TRUE(rig.done);
}

bool EndsWithin(const std::atomic<bool>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return done;
}

// A half-close is passed on and the other direction goes on, both ways round; the relay ends,
// closing both, once both sides have ended.
TEST(Relay, PassesHalfClosesOnAndEndsWhenBothHaveEnded) {
  for (bool backendFirst : {true, false}) {
    SCOPED_TRACE(backendFirst ? "backend half-closes first" : "client half-closes first");
    RelayRig rig;
    TcpSocket& early = backendFirst ? rig.backend.far : rig.client.near;
    TcpSocket& late = backendFirst ? rig.client.near : rig.backend.far;
    std::string big(1 << 20, 'b');
    asio::write(early, asio::buffer(big));  // fits in the socket buffers in flight
    early.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(ReadUntilEnd(late).size(), big.size());  // all of it, then the end of stream
    EXPECT_FALSE(rig.done);
    std::string answer(300000, 'a');
    std::thread writer([&] {
      asio::write(late, asio::buffer(answer));
      late.shutdown(tcp::socket::shutdown_send);
    });
    EXPECT_EQ(ReadUntilEnd(early), answer);
    writer.join();
    EXPECT_TRUE(EndsWithin(rig.done, 5s));
  }
}

// A failed direction (here a reset) still closes both connections at once.
TEST(Relay, AResetEndsBothAtOnce) {
  RelayRig rig;
  asio::write(rig.backend.far, asio::buffer(std::string("hello")));
  char buf[5];
  asio::read(rig.client.near, asio::buffer(buf));
  rig.client.near.set_option(asio::socket_base::linger(true, 0));
  rig.client.near.close();  // RST
  EXPECT_TRUE(EndsWithin(rig.done, 5s));
  EXPECT_EQ(ReadUntilEnd(rig.backend.far), "");
}

// Once one side has half-closed, a direction that moves nothing ends the relay after the linger;
// one that keeps moving bytes keeps it alive.
TEST(Relay, AHalfClosedRelayEndsAfterTheLingerWithoutProgress) {
  RelayRig rig(200ms);
  rig.client.near.shutdown(tcp::socket::shutdown_send);
  for (int i = 0; i < 8; ++i) {  // 800 ms of traffic, four lingers
    asio::write(rig.backend.far, asio::buffer(std::string("tick")));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(rig.done);
  std::string ticks(32, '\0');
  asio::read(rig.client.near, asio::buffer(ticks));
  EXPECT_EQ(ticks, "ticktickticktickticktickticktick");
  EXPECT_TRUE(EndsWithin(rig.done, 2s));
  EXPECT_EQ(ReadUntilEnd(rig.client.near), "");  // closed, not only half-closed
}

// Bytes arrive unchanged both ways at once whatever the burst sizes: single bytes and small
// messages (read and written through a buffer), whole buffers and more (spliced), back and forth
// between the two, also when the reader lags and the relay's writes have to wait.
TEST(Relay, MovesBytesUnchangedThroughSmallAndBulkBursts) {
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  RelayRig rig;
  auto send = [&](TcpSocket& s) {
    static constexpr size_t kSizes[] = {1, 64, 700, 32 * 1024, 32 * 1024 + 1, 200000, 3, 90000};
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      size_t n = std::min(kSizes[i % std::size(kSizes)], data.size() - at);
      asio::write(s, asio::buffer(data.data() + at, n));
      at += n;
      if (i % 5 == 0) std::this_thread::sleep_for(1ms);  // a burst of its own
    }
    s.shutdown(tcp::socket::shutdown_send);
  };
  // Each socket is written by one thread and read by another: its blocking mode is set once,
  // before they start, and the reads go to the descriptor itself.
  rig.client.near.non_blocking(false);
  rig.backend.far.non_blocking(false);
  auto receiveAll = [](TcpSocket& s) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(s.native_handle(), buf, sizeof buf, 0)) > 0;) got.append(buf, n);
    return got;
  };
  std::string up, down;
  std::thread upWriter([&] { send(rig.client.near); });
  std::thread downWriter([&] { send(rig.backend.far); });
  std::thread upReader([&] {
    std::this_thread::sleep_for(200ms);  // the socket buffers fill, the relay waits to write
    up = receiveAll(rig.backend.far);
  });
  down = receiveAll(rig.client.near);
  upWriter.join();
  downWriter.join();
  upReader.join();
  EXPECT_TRUE(up == data) << up.size();
  EXPECT_TRUE(down == data) << down.size();
  EXPECT_TRUE(EndsWithin(rig.done, 5s));
}

std::pair<Error, bool> DialOnce(const std::string& endpoint, int timeout) {
  asio::io_context io(1);
  std::optional<std::pair<Error, bool>> result;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        TcpSocket socket(io);
        Error err = co_await DialPlain(endpoint, timeout, socket);
        result = std::make_pair(err, socket.is_open());
      },
      [](std::exception_ptr) {});
  io.run_for(10s);
  return result ? *result : std::make_pair(Error("dial did not finish"), false);
}

TEST(Dial, ReportsFailuresWithTheEndpoint) {
  tcp::endpoint closed;
  {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    closed = a.local_endpoint();
  }
  std::string refused = "127.0.0.1:" + std::to_string(closed.port());
  static const struct {
    std::string endpoint;
    int timeout;
    std::string error;
  } cases[] = {
      {refused, 0, "dial tcp " + refused + ": Connection refused"},
      {refused, -1, "dial tcp " + refused + ": i/o timeout"},
      {"[[::1]]:80", 5, "dial tcp [[::1]]:80: address [[::1]]:80: missing port in address"},
      {"127.0.0.1:-1", 5, "dial tcp 127.0.0.1:-1: address 127.0.0.1:-1: invalid port"},
  };
  for (const auto& c : cases) {
    auto [err, open] = DialOnce(c.endpoint, c.timeout);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_FALSE(open);
  }
}

TEST(Dial, ConnectsWithinTheLimit) {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  auto [err, open] = DialOnce("127.0.0.1:" + std::to_string(a.local_endpoint().port()), 3);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(open);
}

TEST(Listener, RefusesAnEndpointInUse) {
  asio::io_context io;
  TcpAcceptor first(io), second(io);
  ASSERT_FALSE(ListenPlain("127.0.0.1:0", first));
  std::string endpoint = "127.0.0.1:" + std::to_string(first.local_endpoint().port());
  Error err = ListenPlain(endpoint, second);
  EXPECT_EQ(err.Text(), "listen tcp " + endpoint + ": Address already in use");
  EXPECT_FALSE(second.is_open());
}

// Accepted connections take their options from the listener, set there once: no-delay and
// keep-alive as the peers see them, and the byte count the relay's reads rely on.
TEST(Listener, AcceptedConnectionsCarryTheConnectionOptions) {
  asio::io_context io;
  TcpAcceptor acceptor(io);
  ASSERT_FALSE(ListenPlain("127.0.0.1:0", acceptor));
  tcp::socket client(io);
  client.connect({asio::ip::address_v4::loopback(), acceptor.local_endpoint().port()});
  acceptor.non_blocking(false);
  TcpSocket accepted(io);
  acceptor.accept(accepted);
  static const struct {
    const char* name;
    int level, option, expected;
  } kCases[] = {
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 15},
      {"TCP_INQ", IPPROTO_TCP, TCP_INQ, 1},
  };
  for (const auto& c : kCases) {
    int value = -1;
    socklen_t size = sizeof value;
    ASSERT_EQ(getsockopt(accepted.native_handle(), c.level, c.option, &value, &size), 0) << c.name;
    EXPECT_EQ(value, c.expected) << c.name;
  }
}

}  // namespace
