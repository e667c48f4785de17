#include "service/tunnel_service.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "common/options.h"
#include "common/status.h"
#include "config/json_codec.h"
#include "service/dial.h"
#include "service/endpoint.h"
#include "service/listener.h"
#include "service/memory_return.h"
#include "relay/plain_stream.h"
#include "relay/relay.h"
#include "loop/socket_options.h"
#include "tls/client_context.h"
#include "tls/server_context.h"
#include "service/tls_dial.h"
#include "relay/tls_stream.h"
#include "service/workers.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

std::atomic<int> activeTunnels{0};

namespace {

// Exceptions never leave a task (errors are values); this only keeps a stray one, such as an
// allocation failure, from taking the worker thread down with it.
void IgnoreTaskEnd(std::exception_ptr) {}

void PrintPid() {
  int pid = static_cast<int>(::getpid());
  if (options.mono) {
    PrintOut(Format("\nQuillGate PID: %d\n", {pid}));
    return;
  }
  PrintOut(Format("\n\033[38;5;27;1mQuillGate PID: \033[0m\033[38;5;13m%d\033[0m\n", {pid}));
}

// The three stop signals, blocked here before any thread starts so every thread inherits the
// mask and only the main thread's sigwait receives them.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

// The stop ends the process with _exit, which skips LeakSanitizer's check at exit: a
// sanitizer build runs it here, so that what served connections left behind is reported (and
// the exit status is LeakSanitizer's).
void CheckLeaksBeforeStop() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
}

bool ListensWithTls(const Tunnel& tunnel) {
  return tunnel.Listen.Certs && !tunnel.Listen.Certs->empty();
}

// The TLS server side, when the listen side has certificates: its warnings are printed here,
// an invalid custom string ends the process, and a side that cannot serve fails the listener.
Error BuildServerSide(TunnelPlan& plan) {
  if (!ListensWithTls(plan.tunnel)) return Error();
  ServerBuild build = BuildServerContext(plan.tunnel.Listen, plan.listenEndpoint, options.mono);
  for (const std::string& line : build.Warnings) WriteAll(2, line);
  CheckError(build.InvalidCustom, true, 2, options.mono, "Tunnel %s listen settings is invalid.",
             {plan.name});
  plan.server = std::move(build.Context);
  return build.Unusable;
}

// The TLS client side, when the connect side has "tls" set: an invalid custom string ends the
// process before anything listens. Its warnings are printed with every connection.
Error BuildClientSide(TunnelPlan& plan) {
  if (!plan.tunnel.Connect.ConnectTLS) return Error();
  ClientBuild build = BuildClientContext(plan.tunnel.Connect, plan.name, options.mono);
  CheckError(build.InvalidCustom, true, 2, options.mono, "Tunnel %s connect settings is invalid.",
             {plan.name});
  plan.client = std::move(build.Context);
  if (build.Unusable)
    return Error("dial tls " + plan.connectEndpoint + ": " + build.Unusable.Text());
  return Error();
}

Error ListenerFor(TunnelPlan& plan, TcpAcceptor& acceptor, size_t copies,
                  std::vector<int>& copied) {
  if (Error err = BuildClientSide(plan)) return err;
  if (Error err = BuildServerSide(plan)) return err;
  return ListenOn(plan.listenEndpoint, plan.listenAddress, acceptor, copies, &copied);
}

// The dial of each backend kind, warning when it fails. Coroutines of their own: what a frame
// needs for the dial is gone once the relay runs, rather than held for the connection's life.
Task<bool> DialBackend(const TunnelPlan& plan, const Executor& executor,
                       std::optional<PlainStream>& out) {
  TcpSocket backend(executor);
  Error err = co_await DialPlain(plan.connectEndpoint, plan.tunnel.Connect.Timeout, backend);
  if (CheckError(err, false, -1, options.mono, "Failed to dial to backend server: %s.",
                 {plan.name}))
    co_return false;
  SetConnectionOptions(backend);
  out.emplace(std::move(backend));
  co_return true;
}

Task<bool> DialBackend(const TunnelPlan& plan, const Executor&, std::optional<TlsStream>& out) {
  for (const std::string& line : plan.client->Warnings) WriteAll(2, line);
  Error err =
      co_await DialTls(*plan.client, plan.connectEndpoint, plan.tunnel.Connect.Timeout, out);
  co_return !CheckError(err, false, -1, options.mono, "Failed to dial to backend server: %s.",
                        {plan.name});
}

// Starts the connection task of the stream types the tunnel's two sides use.
template <class ClientStream>
void StartConnection(asio::io_context& target, ClientStream first,
                     const std::shared_ptr<const TunnelPlan>& plan) {
  if (plan->client)
    asio::co_spawn(target, handleConn<ClientStream, TlsStream>(std::move(first), plan),
                   IgnoreTaskEnd);
  else
    asio::co_spawn(target, handleConn<ClientStream, PlainStream>(std::move(first), plan),
                   IgnoreTaskEnd);
}

// One accept and the start of its connection task, on the acceptor's own worker: the
// connection stays on the thread that accepted it. Failures come back as error codes, so that
// nothing (an allocation failure, a thread that cannot start) can end the accept loop.
Task<std::error_code> AcceptOne(TcpAcceptor& acceptor,
                                const std::shared_ptr<const TunnelPlan>& plan) {
  try {
    asio::io_context& target = acceptor.get_executor().context();
    TcpSocket client(target);
    auto [ec] = co_await acceptor.async_accept(client, useTuple);
    if (!ec) {
      // The connection options came with it from the listener; the stream makes it
      // non-blocking.
      if (plan->server)
        StartConnection(target, TlsStream(std::move(client), NewServerSsl(*plan->server)), plan);
      else
        StartConnection(target, PlainStream(std::move(client)), plan);
    }
    co_return ec;
  } catch (const std::system_error& e) {
    co_return e.code();
  } catch (const std::bad_alloc&) {
    co_return std::error_code(ENOMEM, std::system_category());
  }
}

// One worker's accept loop of a tunnel. The loops of a tunnel share one backoff, so that out of
// descriptors or memory they warn and pause as a single loop would.
Task<void> AcceptLoop(TcpAcceptor& acceptor, std::shared_ptr<const TunnelPlan> plan,
                      std::shared_ptr<SharedAcceptBackoff> backoff) {
  Timer pause(acceptor.get_executor());
  for (;;) {
    std::error_code ec = co_await AcceptOne(acceptor, plan);
    if (!ec) {
      backoff->Succeeded();
      continue;
    }
    SharedAcceptBackoff::Step step = backoff->Failed(ec);
    if (step.report)
      CheckError(Error("accept tcp " + plan->listenEndpoint + ": " + ec.message(), ec.value()),
                 false, -1, options.mono, "Failed to build connect from client: %s.",
                 {plan->name});
    // Out of descriptors or memory, an immediate retry fails the same way: wait a little.
    if (step.resume > SharedAcceptBackoff::Clock::now()) {
      pause.expires_at(step.resume);
      co_await pause.async_wait(useTuple);
    }
  }
}

// The loop of a worker other than the tunnel's own, on that worker's listening socket.
Task<void> AcceptOnCopy(int fd, asio::ip::tcp protocol, std::shared_ptr<const TunnelPlan> plan,
                        std::shared_ptr<SharedAcceptBackoff> backoff) {
  TcpAcceptor acceptor(co_await asio::this_coro::executor);
  std::error_code ec;
  acceptor.assign(protocol, fd, ec);
  if (ec) {
    // The other loops serve the tunnel all the same.
    ::close(fd);
    co_return;
  }
  co_await AcceptLoop(acceptor, std::move(plan), std::move(backoff));
}

}  // namespace

std::shared_ptr<TunnelPlan> MakeTunnelPlan(const Tunnel& tunnel) {
  auto plan = std::make_shared<TunnelPlan>();
  plan->tunnel = tunnel;
  plan->name = TunnelName(tunnel);
  plan->listenEndpoint = FormEndpoint(tunnel.Listen.Addr, tunnel.Listen.Port);
  plan->connectEndpoint = FormEndpoint(tunnel.Connect.Addr, tunnel.Connect.Port);
  plan->listenAddress = ResolveListenAddress(plan->listenEndpoint);
  return plan;
}

template <class ClientStream, class BackendStream>
Task<void> handleConn(ClientStream first, std::shared_ptr<const TunnelPlan> plan) {
  // The handshake's time counts from the accept: a client that never finishes it must not hold
  // a backend connection, memory and descriptors for ever.
  std::optional<Timer::time_point> handshakeDeadline;
  if (plan->server) handshakeDeadline = Timer::clock_type::now() + kServerHandshakeLimit;
  std::optional<BackendStream> second;
  if (!co_await DialBackend(*plan, first.Socket().get_executor(), second)) {
    first.Close();
    co_return;
  }
  pipeAndClose(
      std::move(first), std::move(*second), [] {}, kHalfCloseLinger, handshakeDeadline);
}

Task<void> initTunnel(std::shared_ptr<TunnelPlan> plan, Workers& workers) {
  auto executor = co_await asio::this_coro::executor;
  asio::io_context& home = executor.context();
  TcpAcceptor acceptor(executor);
  // Every worker accepts for the tunnel, each on a listening socket of its own on the tunnel's
  // address: the kernel gives a new connection to one of them, whose worker serves it. A
  // connection handed from one worker's thread to another costs more than its handshake's share
  // of the work (cross-CPU wake-ups), and one socket shared by all would wake every worker.
  std::vector<int> copies;
  if (CheckError(ListenerFor(*plan, acceptor, plan->listenCopies, copies), false, -1,
                 options.mono, "Failed to start tunnel: %s.", {plan->name})) {
    if (activeTunnels.fetch_sub(1) - 1 == 0)
      OutputError(true, 4, options.mono, "No tunnels were activated.");
    co_return;
  }
  // From here on the plan is only read, by every connection of the tunnel.
  std::shared_ptr<const TunnelPlan> serving = std::move(plan);
  auto backoff = std::make_shared<SharedAcceptBackoff>();
  asio::ip::tcp protocol = asio::ip::tcp::v6();
  std::error_code ec;
  if (auto local = acceptor.local_endpoint(ec); !ec) protocol = local.protocol();
  size_t next = 0;
  for (size_t i = 0; i < workers.Count() && next < copies.size(); ++i) {
    if (&workers.At(i) == &home) continue;
    int fd = copies[next++];
    try {
      asio::co_spawn(workers.At(i), AcceptOnCopy(fd, protocol, serving, backoff), IgnoreTaskEnd);
    } catch (...) {
      // That worker does not accept for the tunnel; the others do.
      ::close(fd);
    }
  }
  co_await AcceptLoop(acceptor, std::move(serving), std::move(backoff));
}

void StartTunnels(const std::vector<Tunnel>& tunnels, Workers& workers) {
  activeTunnels.store(static_cast<int>(tunnels.size()));
  // Every lookup first: a slow listen name must not stall a worker that serves another tunnel.
  std::vector<std::shared_ptr<TunnelPlan>> plans;
  for (const Tunnel& tunnel : tunnels) plans.push_back(MakeTunnelPlan(tunnel));
  // A socket per worker and tunnel, within a quarter of the open-file limit: the rest is for
  // connections. Past that, a tunnel's connections are accepted by fewer workers.
  size_t copies = workers.Count() > 0 ? workers.Count() - 1 : 0;
  struct rlimit files;
  if (!plans.empty() && ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    copies = std::min<size_t>(copies, std::max<size_t>(files.rlim_cur / 4 / plans.size(), 1) - 1);
  for (auto& plan : plans) plan->listenCopies = copies;
  for (size_t i = 0; i < plans.size(); ++i)
    asio::co_spawn(workers.At(i), initTunnel(std::move(plans[i]), workers), IgnoreTaskEnd);
}

void RaiseOpenFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void NoCoreDumps() {
  struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

void runDaemon() {
  if (options.showPid) PrintPid();
  sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  RaiseOpenFileLimit();
  NoCoreDumps();
  // Never destroyed: the process ends with _exit while the workers still run.
  auto* workers = new Workers(AvailableCpus());
  if (workers->Count() == 0)
    CheckError(workers->StartError(), true, 4, options.mono, "No tunnels were activated.");
  static const std::vector<Tunnel> none;
  StartTunnels(globalConfig.Tunnels ? *globalConfig.Tunnels : none, *workers);
  StartMemoryReturn();
  OutputError(false, 0, options.mono, "Start successfully.");
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  CheckLeaksBeforeStop();
  AbortProcess(0);
}
