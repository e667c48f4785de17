// The echo backend of the test support: the tunnel tests lean on it serving every client.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/net.h"

namespace {

using namespace std::chrono_literals;

// A client that sends far more than the socket buffers hold and never reads its echo must not
// stall the backend's one thread: another client is still answered, and everything the first
// one sent comes back once it reads.
TEST(EchoBackend, AClientThatStopsReadingLeavesTheOthersServed) {
  EchoBackend backend;
  Socket stalled = Connect(backend.Port());
  ASSERT_GE(stalled.Get(), 0);
  const std::string flood = RandomBytes(64 << 20, 3);
  std::thread sender([&] { SendAll(stalled.Get(), flood.data(), flood.size()); });
  std::this_thread::sleep_for(500ms);  // the socket buffers both ways fill up meanwhile

  Socket other = Connect(backend.Port());
  ASSERT_GE(other.Get(), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(SendAll(other.Get(), "ping", 4));
    EXPECT_EQ(Receive(other.Get(), 4), "ping");
  }
  EXPECT_TRUE(Receive(stalled.Get(), flood.size()) == flood);
  sender.join();
}

}  // namespace
