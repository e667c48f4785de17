#include "service/tunnel_service.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/options.h"
#include "common/status.h"
#include "config/json_codec.h"
#include "service/accept_loop.h"
#include "service/endpoint.h"
#include "service/listener.h"
#include "service/memory_return.h"
#include "service/workers.h"
#include "tls/client_context.h"
#include "tls/server_context.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

std::atomic<int> activeTunnels{0};

namespace {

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

Error ListenerFor(TunnelPlan& plan, Fd& listener, size_t copies, std::vector<Fd>& copied) {
  if (Error err = BuildClientSide(plan)) return err;
  if (Error err = BuildServerSide(plan)) return err;
  // Where the listener requires a client certificate, a client without one never reaches the
  // backend: its connection is dialled after the handshake.
  plan.dialAfterHandshake = plan.server && (SSL_CTX_get_verify_mode(plan.server->Ctx.get()) &
                                            SSL_VERIFY_FAIL_IF_NO_PEER_CERT) != 0;
  return ListenOn(plan.listenEndpoint, plan.listenAddress, listener, copies, &copied);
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

void initTunnel(std::shared_ptr<TunnelPlan> plan, size_t home, Workers& workers) {
  // Every worker accepts for the tunnel, each on a listening socket of its own on the tunnel's
  // address, so that accepts and handshakes are spread over the workers without a lock or a
  // queue between them; the accept loops then deal a connection to another worker only when
  // the counts of open connections say so (service/accept_loop.h).
  Fd listener;
  std::vector<Fd> copies;
  if (CheckError(ListenerFor(*plan, listener, plan->listenCopies, copies), false, -1, options.mono,
                 "Failed to start tunnel: %s.", {plan->name})) {
    if (activeTunnels.fetch_sub(1) - 1 == 0)
      OutputError(true, 4, options.mono, "No tunnels were activated.");
    return;
  }
  // From here on the plan is only read, by every connection of the tunnel.
  std::shared_ptr<const TunnelPlan> serving = std::move(plan);
  auto backoff = std::make_shared<SharedAcceptBackoff>();
  size_t next = 0;
  for (size_t i = 0; i < workers.Count() && next < copies.size(); ++i) {
    if (i == home % workers.Count()) continue;
    auto fd = std::make_shared<Fd>(std::move(copies[next++]));
    // That worker does not accept for the tunnel when the post fails; the others do.
    workers.At(i).Post([&workers, i, fd, serving, backoff] {
      StartAcceptLoop(workers, i, std::move(*fd), serving, backoff);
    });
  }
  StartAcceptLoop(workers, home % workers.Count(), std::move(listener), std::move(serving),
                  std::move(backoff));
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
  for (size_t i = 0; i < plans.size(); ++i) {
    size_t home = i % workers.Count();
    workers.At(home).Post([plan = std::move(plans[i]), home, &workers]() mutable {
      initTunnel(std::move(plan), home, workers);
    });
  }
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
  // The heap's baseline is taken before any tunnel serves.
  StartMemoryReturn();
  StartTunnels(globalConfig.Tunnels ? *globalConfig.Tunnels : none, *workers);
  OutputError(false, 0, options.mono, "Start successfully.");
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  CheckLeaksBeforeStop();
  AbortProcess(0);
}
