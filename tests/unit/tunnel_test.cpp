// The tunnel engine in-process: endpoint texts, the accept back-off, the dealing of connections
// to the workers, the event loop, the relay over real loopback sockets on a loop run in a thread,
// and the plain dial's failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loop/event_loop.h"
#include "loop/socket_options.h"
#include "relay/endings.h"
#include "relay/relay.h"
#include "relay/socket_stream.h"
#include "relay/tls_stream.h"
#include "service/accept_loop.h"
#include "service/dial.h"
#include "service/endpoint.h"
#include "service/listener.h"
#include "service/workers.h"
#include "support/net.h"

namespace {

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
  int emfile = EMFILE;
  int expected[] = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
  for (int ms : expected) EXPECT_EQ(backoff.After(emfile).count(), ms);
  // Other failures go on at once without forgetting; a success starts over.
  EXPECT_EQ(backoff.After(ECONNABORTED).count(), 0);
  EXPECT_EQ(backoff.After(ENFILE).count(), 1000);
  EXPECT_EQ(backoff.After(0).count(), 0);
  EXPECT_EQ(backoff.After(ENOBUFS).count(), 5);
  EXPECT_EQ(backoff.After(ENOMEM).count(), 10);
}

// Every worker's loop sees the same lack of descriptors: one warning and one pause per round,
// as a single loop gives.
TEST(SharedAcceptBackoff, ReportsOnceAPauseForAllLoopsAndDoublesItAsOneLoop) {
  using namespace std::chrono_literals;
  SharedAcceptBackoff backoff;
  int emfile = EMFILE;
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
  SharedAcceptBackoff::Step aborted = backoff.Failed(ECONNABORTED, t);
  EXPECT_TRUE(aborted.report);
  EXPECT_LE(aborted.resume, t);
  // A success on any loop starts over, inside a pause too.
  backoff.Succeeded();
  SharedAcceptBackoff::Step again = backoff.Failed(emfile, t + 1ms);
  EXPECT_TRUE(again.report);
  EXPECT_EQ(again.resume, t + 6ms);
}

// The accepting worker keeps a connection unless another has fewer open by more than the slack
// (none under 8, then an eighth; for a busy accept loop half, and at least 2); the one with the
// fewest takes it, the first after the accepting one among equals.
TEST(TunnelDealing, GoesToTheLeastLoadedWorkerBeyondTheSlack) {
  static const struct {
    size_t self;
    std::vector<int> open;
    bool busy;
    size_t to;
  } cases[] = {
      {0, {0, 0, 0}, false, 0},    {0, {1, 0, 0}, false, 1},    {0, {1, 1, 0}, false, 2},
      {1, {0, 1, 0}, false, 2},    {2, {0, 1, 1}, false, 0},    {1, {3, 4, 4}, false, 0},
      {0, {7, 6, 6}, false, 1},    {0, {8, 7, 7}, false, 0},    {0, {9, 7, 8}, false, 1},
      {0, {16, 14, 15}, false, 0}, {0, {17, 15, 14}, false, 2}, {2, {40, 40, 46}, false, 0},
      {0, {2, 0, 1}, true, 0},     {0, {3, 0, 1}, true, 1},     {0, {10, 5, 6}, true, 0},
      {0, {11, 5, 6}, true, 1},
  };
  Workers workers(3);
  ASSERT_EQ(workers.Count(), 3u);
  for (const auto& c : cases) {
    std::vector<OpenShare> shares;
    for (size_t i = 0; i < c.open.size(); ++i)
      for (int n = 0; n < c.open[i]; ++n) shares.emplace_back(workers.Open(i));
    EXPECT_EQ(DealTo(c.self, workers, c.busy), c.to)
        << "worker " << c.self << " of " << ::testing::PrintToString(c.open) << ", busy " << c.busy;
  }
  // Every share gone, every count back to none.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(workers.OpenNow(i), 0);
}

// Two connected loopback sockets.
struct Pair {
  Pair() {
    Socket listener = Listen();
    near = Connect(PortOf(listener.Get()));
    far = Socket(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  Socket near, far;
};

void Write(Socket& s, const std::string& data) {
  ASSERT_TRUE(SendAll(s.Get(), data.data(), data.size()));
}

void HalfClose(Socket& s) {
  ::shutdown(s.Get(), SHUT_WR);
}

// Reads until the end of the stream, a failure or 10 s without progress.
std::string ReadUntilEnd(Socket& s) {
  return Receive(s.Get());
}

// The fixture of the relay tests: two loopback pairs and a loop. The test holds client.near
// (the client) and backend.far (the backend); the relay runs between client.far and
// backend.near. Started, the loop runs in a thread of its own for at most 20 s.
struct RelayRig {
  RelayRig() {
    SetConnectionOptions(client.far.Get());
    SetConnectionOptions(backend.near.Get());
  }
  ~RelayRig() {
    loop.Stop();
    if (runner.joinable()) runner.join();
  }
  void Run() {
    runner = std::thread([this] { loop.RunFor(20s); });
  }
  std::unique_ptr<PlainStream> ClientSide() {
    return std::make_unique<PlainStream>(loop, Fd(dup(client.far.Get())));
  }
  std::unique_ptr<PlainStream> BackendSide() {
    return std::make_unique<PlainStream>(loop, Fd(dup(backend.near.Get())));
  }

  EventLoop loop;
  Pair client, backend;
  std::atomic<bool> done{false};
  std::thread runner;
};

bool EndsWithin(const std::atomic<bool>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return done;
}

TEST(Relay, CopiesDataThatArrivedBeforeItStarted) {
  // The client spoke while the backend was being dialed; the loop has had turns since.
  RelayRig rig;
  Write(rig.client.near, "early");
  std::unique_ptr<PlainStream> first = rig.ClientSide(), second = rig.BackendSide();
  rig.client.far.Reset();
  rig.backend.near.Reset();
  rig.loop.RunFor(50ms);  // turns of the loop with nobody waiting on the socket
  pipeAndClose(rig.loop, std::move(first), std::move(second), [&] { rig.done = true; });
  rig.Run();
  EXPECT_EQ(Receive(rig.backend.far.Get(), 5), "early");
  rig.backend.far.Reset();
  rig.client.near.Reset();
  EXPECT_TRUE(EndsWithin(rig.done, 5s));
}

// The relay holds duplicates of the sockets the rig made: the rig's own copies go, so that the
// relay's closes are what the peers see.
struct StartedRig : RelayRig {
  explicit StartedRig(std::chrono::milliseconds linger = 60s) {
    auto first = ClientSide();
    auto second = BackendSide();
    client.far.Reset();
    backend.near.Reset();
    pipeAndClose(
        loop, std::move(first), std::move(second), [this] { done = true; },
        RelayLimits{linger, linger});
    Run();
  }
};

// A half-close is passed on and the other direction goes on, both ways round; the relay ends,
// closing both, once both sides have ended.
TEST(Relay, PassesHalfClosesOnAndEndsWhenBothHaveEnded) {
  for (bool backendFirst : {true, false}) {
    SCOPED_TRACE(backendFirst ? "backend half-closes first" : "client half-closes first");
    StartedRig rig;
    Socket& early = backendFirst ? rig.backend.far : rig.client.near;
    Socket& late = backendFirst ? rig.client.near : rig.backend.far;
    std::string big(1 << 20, 'b');
    Write(early, big);  // fits in the socket buffers in flight
    HalfClose(early);
    EXPECT_EQ(ReadUntilEnd(late).size(), big.size());  // all of it, then the end of stream
    EXPECT_FALSE(rig.done);
    std::string answer(300000, 'a');
    std::thread writer([&] {
      SendAll(late.Get(), answer.data(), answer.size());
      HalfClose(late);
    });
    EXPECT_EQ(ReadUntilEnd(early), answer);
    writer.join();
    EXPECT_TRUE(EndsWithin(rig.done, 5s));
  }
}

// A failed direction (here a reset) closes both connections at once, the other as a failure.
TEST(Relay, AResetEndsBothAtOnce) {
  StartedRig rig;
  Write(rig.backend.far, "hello");
  EXPECT_EQ(Receive(rig.client.near.Get(), 5), "hello");
  struct linger hard = {1, 0};
  setsockopt(rig.client.near.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  rig.client.near.Reset();  // RST
  EXPECT_TRUE(EndsWithin(rig.done, 5s));
  char byte;
  EXPECT_EQ(::recv(rig.backend.far.Get(), &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

// Once one side has half-closed, a direction that moves bytes keeps the relay alive; one that
// moves nothing for the linger cuts it: both peers see a failure, not an end.
TEST(Relay, AHalfClosedRelayIsCutAfterTheLingerWithoutProgress) {
  StartedRig rig(200ms);
  HalfClose(rig.client.near);
  for (int i = 0; i < 8; ++i) {  // 800 ms of traffic, four lingers
    Write(rig.backend.far, "tick");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(rig.done);
  EXPECT_EQ(Receive(rig.client.near.Get(), 32), "ticktickticktickticktickticktick");
  EXPECT_TRUE(EndsWithin(rig.done, 2s));
  char byte;
  EXPECT_EQ(::recv(rig.client.near.Get(), &byte, 1, 0), -1);  // reset, not only half-closed
  EXPECT_EQ(errno, ECONNRESET);
}

// Bytes arrive unchanged both ways at once whatever the burst sizes: single bytes and small
// messages (read and written through a buffer), whole buffers and more (spliced), back and forth
// between the two, also when the reader lags and the relay's writes have to wait.
TEST(Relay, MovesBytesUnchangedThroughSmallAndBulkBursts) {
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  StartedRig rig;
  auto send = [&](Socket& s) {
    static constexpr size_t kSizes[] = {1, 64, 700, 32 * 1024, 32 * 1024 + 1, 200000, 3, 90000};
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      size_t n = std::min(kSizes[i % std::size(kSizes)], data.size() - at);
      SendAll(s.Get(), data.data() + at, n);
      at += n;
      if (i % 5 == 0) std::this_thread::sleep_for(1ms);  // a burst of its own
    }
    HalfClose(s);
  };
  auto receiveAll = [](Socket& s) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(s.Get(), buf, sizeof buf, 0)) > 0;) got.append(buf, n);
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

// Timers run in the order of their times, a cancelled or destroyed one never; deferred turns
// run after the events in hand, one scheduled from inside a turn only on the next round.
TEST(EventLoop, TimersAndTurnsRunInOrderAndCancelledOnesNever) {
  EventLoop loop;
  ASSERT_FALSE(loop.StartError());
  std::vector<int> order;
  struct Mark {
    std::vector<int>* order;
    int id;
    static void Run(void* self) {
      auto* mark = static_cast<Mark*>(self);
      mark->order->push_back(mark->id);
    }
  };
  Mark marks[5] = {{&order, 0}, {&order, 1}, {&order, 2}, {&order, 3}, {&order, 4}};
  Timer late(loop, &Mark::Run, &marks[0]), early(loop, &Mark::Run, &marks[1]),
      cancelled(loop, &Mark::Run, &marks[2]);
  auto gone = std::make_unique<Timer>(loop, &Mark::Run, &marks[3]);
  late.ArmAfter(60ms);
  early.ArmAfter(20ms);
  cancelled.ArmAfter(10ms);
  gone->ArmAfter(10ms);
  cancelled.Cancel();
  gone.reset();
  Deferred turn(loop, &Mark::Run, &marks[4]);
  turn.Schedule();
  turn.Schedule();  // once until it has run
  loop.RunFor(150ms);
  EXPECT_EQ(order, (std::vector<int>{4, 1, 0}));
  // Work posted from another thread runs on the loop's.
  std::thread::id ranOn;
  std::thread poster([&] { loop.Post([&] { ranOn = std::this_thread::get_id(); }); });
  poster.join();
  loop.RunFor(50ms);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// An event still in the batch for a socket whose registration has gone reaches nobody, not
// the socket registered in its slot after it.
TEST(EventLoop, AStaleEventNeverReachesTheSocketRegisteredAfterIt) {
  EventLoop loop;
  struct Counter : IoHandler {
    int events = 0;
    std::function<void()> onEvent;
    void OnEvents(uint32_t) override {
      ++events;
      if (onEvent) onEvent();
    }
  };
  Pair a, b;
  Counter first, second, third;
  Registration ra, rb, rc;
  ASSERT_FALSE(ra.Add(loop, a.far.Get(), &first));
  ASSERT_FALSE(rb.Add(loop, b.far.Get(), &second));
  loop.RunFor(20ms);  // the first edges (writable) of both
  first.events = second.events = 0;
  Pair c;
  // Both become readable in one batch; whichever comes first takes the other's slot away and
  // gives it to a third socket, which must see nothing of the old one's event.
  first.onEvent = [&] {
    if (rb) {
      rb.Remove();
      ASSERT_FALSE(rc.Add(loop, c.far.Get(), &third));
    }
  };
  second.onEvent = [&] {
    if (ra) {
      ra.Remove();
      ASSERT_FALSE(rc.Add(loop, c.far.Get(), &third));
    }
  };
  Write(a.near, "x");
  Write(b.near, "y");
  std::this_thread::sleep_for(20ms);
  loop.RunFor(20ms);
  EXPECT_EQ(first.events + second.events, 1);
  // The third socket's own first edge (it is writable) is its only event.
  EXPECT_LE(third.events, 1);
}

// A TLS server's judgement of its client's first bytes: only a handshake record, or the older
// hello form (top bit set, then a ClientHello), is waited for whole; any other first byte is
// refused at once, however few bytes came.
TEST(FirstRecord, OnlyWhatCanStartAHandshakeIsWaitedFor) {
  struct Case {
    std::string bytes;
    int queued;  // all the socket holds; -1 when it does not tell
    size_t waitLimit;
    FirstRecord expected;
  };
  const std::string hello = std::string("\x16\x03\x01\x00\x40", 5);
  const std::string oldHello = std::string("\x80\x2e\x01", 3);
  const Case cases[] = {
      {"X", 1, 32768, FirstRecord::kNoHandshake},
      {"\x17", 1, 32768, FirstRecord::kNoHandshake},
      {"\x15\x03", 2, 32768, FirstRecord::kNoHandshake},
      {std::string("\x80\x2e\x02", 3), 3, 32768, FirstRecord::kNoHandshake},
      {"\x16", 1, 32768, FirstRecord::kIncomplete},
      {hello.substr(0, 4), 4, 32768, FirstRecord::kIncomplete},
      {hello, 68, 32768, FirstRecord::kIncomplete},
      {hello, 69, 32768, FirstRecord::kWhole},
      {hello, 5, 64, FirstRecord::kWhole},      // more than the receive buffer waits for
      {hello, -1, 32768, FirstRecord::kWhole},  // the socket does not tell
      {std::string("\x16\x03\x01\xff\xff", 5), 5, 1 << 20, FirstRecord::kWhole},  // too long
      {"\x80", 1, 32768, FirstRecord::kIncomplete},
      {"\x80\x2e", 2, 32768, FirstRecord::kIncomplete},
      {oldHello, 47, 32768, FirstRecord::kIncomplete},
      {oldHello, 48, 32768, FirstRecord::kWhole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes) + ", " + std::to_string(c.queued) + " queued");
    auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(JudgeFirstRecord(bytes, c.bytes.size(), c.queued, c.waitLimit), c.expected);
  }
}

// The shipped limits of the endings (the end-to-end tests of what an expiry does run on a build
// with shorter ones).
TEST(EndingLimits, AreThoseTheManualPageGives) {
  EXPECT_EQ(kHalfCloseLinger, 60s);
  EXPECT_EQ(kFailureDrainLimit, 60s);
  EXPECT_EQ(kHandshakeLimit, 60s);
}

// The plain dial through a loop, its time limit as the connection enforces it.
std::pair<Error, bool> DialOnce(const std::string& endpoint, int timeout) {
  EventLoop loop;
  std::optional<std::pair<Error, bool>> result;
  if (timeout < 0) return {DialError(endpoint, "i/o timeout"), false};
  TcpDial dial(loop);
  dial.Start(endpoint, [&](Error err, Fd fd, Registration) {
    result = std::make_pair(err, static_cast<bool>(fd));
    loop.Stop();
  });
  loop.RunFor(timeout > 0 ? std::chrono::seconds(timeout) : 10s);
  return result ? *result : std::make_pair(DialError(endpoint, "i/o timeout"), false);
}

TEST(Dial, ReportsFailuresWithTheEndpoint) {
  int closed = 0;
  {
    Socket listener = Listen();
    closed = PortOf(listener.Get());
  }
  std::string refused = "127.0.0.1:" + std::to_string(closed);
  static const struct {
    std::string endpoint;
    int timeout;
    std::string error;
  } cases[] = {
      {refused, 0, "dial tcp " + refused + ": Connection refused"},
      {"[::1]:" + std::to_string(closed), 0,
       "dial tcp [::1]:" + std::to_string(closed) + ": Connection refused"},
      {"[[::1]]:80", 5, "dial tcp [[::1]]:80: address [[::1]]:80: missing port in address"},
      {"127.0.0.1:-1", 5, "dial tcp 127.0.0.1:-1: address 127.0.0.1:-1: invalid port"},
      {"no-such-host.invalid:80", 5,
       "dial tcp no-such-host.invalid:80: lookup failed: Host not found (authoritative)"},
  };
  for (const auto& c : cases) {
    auto [err, open] = DialOnce(c.endpoint, c.timeout);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_FALSE(open);
  }
}

TEST(Dial, ConnectsWithinTheLimit) {
  Socket listener = Listen();
  for (std::string host : {"127.0.0.1", "localhost", ""}) {
    auto [err, open] = DialOnce(host + ":" + std::to_string(PortOf(listener.Get())), 3);
    EXPECT_FALSE(err) << host << ": " << err.Text();
    EXPECT_TRUE(open) << host;
  }
}

TEST(Listener, RefusesAnEndpointInUse) {
  Fd first, second;
  ASSERT_FALSE(ListenPlain("127.0.0.1:0", first));
  std::string endpoint = "127.0.0.1:" + std::to_string(LocalPort(first.Get()));
  Error err = ListenPlain(endpoint, second);
  EXPECT_EQ(err.Text(), "listen tcp " + endpoint + ": Address already in use");
  EXPECT_FALSE(second);
}

// Accepted connections take their options from the listener, set there once: no-delay and
// keep-alive as the peers see them, the byte count the relay's reads rely on, and urgent data
// in line.
TEST(Listener, AcceptedConnectionsCarryTheConnectionOptions) {
  Fd listener;
  ASSERT_FALSE(ListenPlain("127.0.0.1:0", listener));
  Socket client = Connect(LocalPort(listener.Get()));
  pollfd ready{listener.Get(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 5000), 1);
  Socket accepted(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.Get(), 0);
  static const struct {
    const char* name;
    int level, option, expected;
  } kCases[] = {
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 15},
      {"TCP_INQ", IPPROTO_TCP, TCP_INQ, 1},
      {"SO_OOBINLINE", SOL_SOCKET, SO_OOBINLINE, 1},
  };
  for (const auto& c : kCases) {
    int value = -1;
    socklen_t size = sizeof value;
    ASSERT_EQ(getsockopt(accepted.Get(), c.level, c.option, &value, &size), 0) << c.name;
    EXPECT_EQ(value, c.expected) << c.name;
  }
}

}  // namespace
