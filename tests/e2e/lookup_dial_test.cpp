// Name lookups of backend dials run side by side: a name the resolver is slow to answer costs
// only the connections that dial it. The daemon runs with a stand-in getaddrinfo preloaded, in
// which "slow-lookup.test" takes 2 s, and on one CPU, so that all its connections share one
// worker.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/net.h"
#include "support/serving_daemon.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// The daemon's environment: the stand-in preloaded. A sanitizer's runtime would refuse to come
// after it in the library list; that order is what the test wants.
std::vector<std::string> PreloadedOnOneCpu() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = std::string(asan ? asan : "");
  asanOptions += (asanOptions.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  return {"env",
          std::string("LD_PRELOAD=") + QUILLGATE_SLOW_LOOKUP,
          "ASAN_OPTIONS=" + asanOptions,
          "taskset",
          "-c",
          OneCpu()};
}

nlohmann::json TunnelTo(int listenPort, const std::string& host, int port, int timeout,
                        const std::string& listenHost = "127.0.0.1") {
  return {{"listen", {{"address", listenHost}, {"port", listenPort}}},
          {"connect", {{"address", host}, {"port", port}, {"timeout", timeout}}}};
}

// A new connection through the tunnel on port, four bytes there and back (dial included).
Clock::duration RoundTrip(int port) {
  auto start = Clock::now();
  Socket s = Connect(port);
  EXPECT_GE(s.Get(), 0);
  EXPECT_TRUE(SendAll(s.Get(), "ping", 4));
  EXPECT_EQ(Receive(s.Get(), 4), "ping");
  return Clock::now() - start;
}

Clock::duration MedianRoundTrip(int port) {
  std::vector<Clock::duration> times;
  for (int i = 0; i < 5; ++i) times.push_back(RoundTrip(port));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

TEST(LookupDial, SlowNameDelaysOnlyTheDialsThatAskForIt) {
  EchoBackend echo;
  ServingDaemon daemon;
  ASSERT_TRUE(daemon.Start(
      4,
      [&](const std::vector<int>& ports) {
        return std::vector<nlohmann::json>{
            TunnelTo(ports[0], "slow-lookup.test", echo.Port(), 10),
            TunnelTo(ports[1], "localhost", echo.Port(), 5),
            TunnelTo(ports[2], "slow-lookup.test", echo.Port(), 1),
            // Found before serving, on the thread that starts the tunnels.
            TunnelTo(ports[3], "127.0.0.1", echo.Port(), 5, "slow-lookup.test"),
        };
      },
      PreloadedOnOneCpu()))
      << daemon.Proc().Errors();
  const int slow = daemon.Port(0), quick = daemon.Port(1), givesUp = daemon.Port(2);
  RoundTrip(daemon.Port(3));
  RoundTrip(quick);  // the first lookup thread started
  Clock::duration unloaded = MedianRoundTrip(quick);

  // Clients whose backend name takes 2 s to resolve, more than one per lookup of old.
  std::vector<Socket> waiting;
  auto slowStart = Clock::now();
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(Connect(slow));
    ASSERT_TRUE(SendAll(waiting.back().Get(), "slow", 4));
  }
  // And one whose dial gives up after 1 s, while its lookup still runs.
  Socket abandoned = Connect(givesUp);
  ASSERT_GE(abandoned.Get(), 0);
  auto abandonedStart = Clock::now();

  Clock::duration loaded = MedianRoundTrip(quick);
  EXPECT_LT(Clock::now() - slowStart, 1500ms) << "the slow lookups ended before the measurement";
  EXPECT_LE(loaded, unloaded + 50ms)
      << "unloaded " << Ms(unloaded) << " ms, beside slow lookups " << Ms(loaded) << " ms";

  // The dial that gave up closed its client at its own limit, not at the lookup's end.
  EXPECT_TRUE(SeesEnd(abandoned.Get()));
  EXPECT_LT(Clock::now() - abandonedStart, 1800ms);
  // The slow ones were served once their names came back, all at about the same time.
  for (Socket& s : waiting) EXPECT_EQ(Receive(s.Get(), 4), "slow");
  EXPECT_LT(Clock::now() - slowStart, 3500ms);
  // The abandoned lookup's late answer is dropped; the daemon goes on serving.
  std::this_thread::sleep_for(1500ms);
  RoundTrip(quick);
  std::string errors = daemon.Proc().Errors();
  EXPECT_EQ(Count(errors, "Failed to dial to backend server"), 1u) << errors;
  EXPECT_NE(errors.find("i/o timeout"), std::string::npos) << errors;
}

}  // namespace
