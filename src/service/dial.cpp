#include "service/dial.h"

#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <tuple>
#include <vector>

#include "service/endpoint.h"
#include "service/lookups.h"

namespace {

using asio::ip::tcp;

// Shared by the dial and its attempt: on a time-out the dial returns at once while the attempt
// winds down on its own and drops the last reference. A lookup still running is abandoned: its
// thread finishes in the pool and the answer is dropped.
struct DialState {
  explicit DialState(const Executor& ex)
      : lookup(ex), socket(ex), settled(ex, Timer::time_point::max()) {}
  Lookup lookup;
  TcpSocket socket;
  Timer settled;  // cancelled when the attempt ends; expires at the deadline
  bool finished = false;
  bool timedOut = false;
  std::error_code result;
};

Error DialError(const std::string& endpoint, const std::string& cause) {
  return Error("dial tcp " + endpoint + ": " + cause);
}

// The addresses to try: a literal address as it is, an empty host as this machine, anything
// else through the shared lookup pool.
Task<std::error_code> Resolve(DialState& state, const std::string& host, uint16_t port,
                              std::vector<tcp::endpoint>& out) {
  std::error_code ec;
  if (host.empty()) {
    out = {{asio::ip::address_v4::loopback(), port}, {asio::ip::address_v6::loopback(), port}};
    co_return ec;
  }
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    out = {{literal, port}};
    co_return ec;
  }
  LookupAnswer answer =
      co_await state.lookup.Run(LookupPool::Shared(), host, std::to_string(port), false);
  out = std::move(answer.addresses);
  co_return answer.error;
}

Task<void> Attempt(std::shared_ptr<DialState> state, std::string host, uint16_t port) {
  std::vector<tcp::endpoint> candidates;
  std::error_code ec = co_await Resolve(*state, host, port, candidates);
  // Each address in turn, the last failure counting. Opened here rather than by the library's
  // range connect, which reports a socket it could not open (out of descriptors) as "aborted".
  if (!ec && candidates.empty()) ec = asio::error::host_not_found;
  for (size_t i = 0; !ec && i < candidates.size(); ++i) {
    std::error_code ignored;
    state->socket.close(ignored);
    if (state->timedOut) break;
    if (state->socket.open(candidates[i].protocol(), ec); ec) break;
    std::tie(ec) = co_await state->socket.async_connect(candidates[i], useTuple);
    if (!ec || state->timedOut || i + 1 == candidates.size()) break;
    ec.clear();
  }
  state->result = ec;
  state->finished = true;
  state->settled.cancel();
}

std::string CauseText(const std::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again)
    return "lookup failed: " + ec.message();
  return ec.message();
}

}  // namespace

Task<Error> DialPlain(std::string endpoint, int32_t timeoutSeconds, TcpSocket& out) {
  auto executor = co_await asio::this_coro::executor;
  // A limit already passed is decided here: a zero-length timer may lose to a loopback connect.
  if (timeoutSeconds < 0) co_return DialError(endpoint, "i/o timeout");
  std::string host, portText;
  uint16_t port = 0;
  Error err = SplitHostPort(endpoint, host, portText);
  if (!err) err = ParsePort(endpoint, portText, port);
  if (err) co_return DialError(endpoint, err.Text());

  auto state = std::make_shared<DialState>(executor);
  if (timeoutSeconds > 0) state->settled.expires_after(std::chrono::seconds(timeoutSeconds));
  // Should the attempt throw (out of memory, say), the dial still ends.
  asio::co_spawn(executor, Attempt(state, host, port), [state](std::exception_ptr e) {
    if (!e || state->finished) return;
    state->result = std::make_error_code(std::errc::resource_unavailable_try_again);
    state->finished = true;
    state->settled.cancel();
  });
  while (!state->finished) {
    auto [ec] = co_await state->settled.async_wait(useTuple);
    if (!ec && !state->finished) {
      state->timedOut = true;
      state->lookup.Abandon();
      std::error_code ignored;
      state->socket.close(ignored);
      co_return DialError(endpoint, "i/o timeout");
    }
  }
  if (state->result) co_return DialError(endpoint, CauseText(state->result));
  out = std::move(state->socket);
  co_return Error();
}
