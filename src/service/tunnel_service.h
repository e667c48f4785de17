// The tunnel service: every configured tunnel listens and, for each accepted connection,
// dials its backend and relays both ways, until the first SIGINT, SIGTERM or SIGQUIT.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "config/records.h"
#include "loop/event_loop.h"
#include "service/listener.h"

class Workers;
struct ServerContext;
struct ClientContext;

// Tunnels still expected to serve; each tunnel whose listener cannot be created takes one off,
// and the one that reaches zero ends the process with exit code 4.
extern std::atomic<int> activeTunnels;

// One tunnel as its tasks see it: the record and what is derived from it once, shared
// read-only by the tunnel's accept loop and all of its connections.
struct TunnelPlan {
  Tunnel tunnel;
  std::string name;             // the tunnel's label in status messages
  std::string listenEndpoint;   // "host:port" of the listen side
  std::string connectEndpoint;  // "host:port" of the backend
  ListenAddress listenAddress;  // found as the plan is made, before the tunnel serves
  // Listening sockets beyond the first, one for each other worker that accepts for the tunnel.
  size_t listenCopies = 0;
  // The TLS server side when the listen side has certificates, built as the tunnel starts.
  std::shared_ptr<const ServerContext> server;
  // The TLS client side when the connect side has "tls" set, built as the tunnel starts.
  std::shared_ptr<const ClientContext> client;
  // The listener requires a client certificate: the backend is dialled once the client has
  // shown one, not at the accept.
  bool dialAfterHandshake = false;
};

// Resolves a listen host name in the calling thread: call it before the tunnel's worker serves.
std::shared_ptr<TunnelPlan> MakeTunnelPlan(const Tunnel& tunnel);

// Serves globalConfig's tunnels until the first signal, then writes a newline to standard
// output and exits 0. Never returns.
[[noreturn]] void runDaemon();

// Sets activeTunnels, finds the listen addresses in the calling thread, then starts each
// tunnel, in order, spread over the workers; returns once they are started. The service core,
// apart from signals and the process.
void StartTunnels(const std::vector<Tunnel>& tunnels, Workers& workers);

// On the worker `home` (its thread): builds the tunnel's TLS sides and listens, then accepts
// on every worker for the life of the process, dealing connections by load. When the listener
// cannot be created it warns and does the bookkeeping of activeTunnels. An invalid custom TLS
// settings string, of either side, ends the process with exit code 2 before it listens.
void initTunnel(std::shared_ptr<TunnelPlan> plan, size_t home, Workers& workers);

// Keys and pass phrases live in the service's memory: a core dump would write them to disk.
void NoCoreDumps();

// Raises the open-file soft limit to the hard limit; failures leave the limit as it was.
void RaiseOpenFileLimit();
