// Load generator for the tunnel benchmark, loopback only. Every client mode takes "tls" to
// speak TLS 1.3 to the proxy (TLS_AES_128_GCM_SHA256 over X25519 only, no session reuse, the
// server's certificate not verified: the proxies are compared, not the client's chain check).
//   qg_load sink                 discard server; prints its port, then serves until killed
//   qg_load echo                 echo server (one epoll loop); prints its port
//   qg_load bulk PORT STREAMS SECONDS [tls]
//                                STREAMS parallel senders for SECONDS; prints MiB/s in total
//   qg_load idle PORT COUNT... [tls]
//                                idle connections, each proven through with a one-byte echo,
//                                up to the first COUNT; prints "ready COUNT" and waits for a
//                                line on stdin before opening more up to the next, and so on;
//                                holds them all until stdin closes (a first small stage takes
//                                the proxy's one-off allocations out of the figures)
//   qg_load handshakes PORT THREADS SECONDS
//                                THREADS clients that each connect, run a full TLS handshake,
//                                prove it through with a one-byte echo and reset the
//                                connection, for SECONDS; prints handshakes per second
//   qg_load rtt PORT COUNT [tls] one connection to the echo backend that sends 64 bytes and
//                                waits for all of them back, COUNT times (after a warm-up);
//                                prints the median and 99th percentile round trip in us
//   qg_load probe PORT           one TLS connection through to the echo backend; prints the
//                                version, suite, group, server key type and tickets it got
//   qg_load flood                backend that writes a known pattern to every connection as fast
//                                as it takes it (byte k of a stream is k % 251); prints its port
//   qg_load verify PORT COUNT ROUNDS SIZE [tls]
//                                COUNT connections to the echo backend, each proven through
//                                with a one-byte echo; prints "open COUNT" and waits for a line
//                                on stdin; then all of them at once send ROUNDS rounds of SIZE
//                                bytes of their own, each round checked when its echo is back
//                                before the next; prints what was verified and exits 1 on loss
//   qg_load stall PORT COUNT READ [tls]
//                                COUNT connections to the flood backend that each read and check
//                                READ bytes and then stop reading; prints "stalled COUNT" and
//                                waits for a line on stdin; then each reads READ more and checks
//                                them; prints how many streams came through intact
//   qg_load short PORT THREADS COUNT
//                                COUNT short TLS connections to the echo backend in all, over
//                                THREADS clients: each a full handshake, 32 bytes each way,
//                                then a clean close (close_notify and FIN, waiting for the
//                                proxy's end) or, every other one, a reset; prints the
//                                connections per second and the failures
//   qg_load many-sink            discard server on a few epoll loops, for many streams
//   qg_load answer               small-request server: answers every 40 bytes received with
//                                the first 10 of them; prints its port
//   qg_load streams PORT COUNT SECONDS [SINKPORT]
//                                COUNT plain streams on a few epoll loops for SECONDS; prints
//                                MiB/s in total (with the sink's port: what reached it in
//                                the run's last four fifths)
//   qg_load requests PORT CONNS SECONDS [tls]
//                                CONNS connections, each sending a 40-byte request and waiting
//                                for the 10-byte answer before the next, for SECONDS; prints
//                                requests per second and the p50 and p99 latency in us, then,
//                                when QG_LOAD_CPU_PIDS lists process IDs, the CPU ticks they
//                                took while the requests ran (not while the connections opened)
// Both sinks count the bytes that reach them: a connection that opens with "?" gets the total
// so far as a line, so the script can check that a proxy relayed what it took.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A proxy that stops answering must not hang the benchmark.
constexpr int kSocketTimeoutSeconds = 10;

// The servers live as long as the script that started them, even one that dies unclean.
int ListenLoopback() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(fd, 65535)) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  return fd;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{kSocketTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // The handshake's flights are small writes in a row; Nagle would hold them back.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset: a client that leaves TIME_WAIT behind runs out of loopback ports long
// before the proxies run out of handshakes.
void ResetAndClose(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

SSL_CTX* ClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx || !SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) ||
      !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) ||
      !SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256") ||
      !SSL_CTX_set1_groups_list(ctx, "X25519")) {
    ERR_print_errors_fp(stderr);
    std::exit(1);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

// A connection of a client mode, plain or TLS over a blocking socket.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  bool Open(int port, SSL_CTX* ctx) {
    fd = ConnectLoopback(port);
    if (fd < 0) return false;
    if (!ctx) return true;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    return SSL_connect(ssl) == 1;
  }
  long Send(const void* data, int size) {
    return ssl ? SSL_write(ssl, data, size) : send(fd, data, size, MSG_NOSIGNAL);
  }
  long Recv(void* data, int size) {
    return ssl ? SSL_read(ssl, data, size) : recv(fd, data, size, 0);
  }
  // Sends one byte and reads it back: the proxy has then finished its side of the handshake
  // and dialled the backend.
  bool Echo() {
    char c = 'i';
    return Send(&c, 1) == 1 && Recv(&c, 1) == 1;
  }
  void Reset() {
    SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) ResetAndClose(fd);
    fd = -1;
  }
};

// The sinks count what reaches them, so that a proxy which drops bytes cannot pass for a fast
// one: a connection whose first byte is kCountQuery (never a data byte) gets the total so far,
// as a decimal line, and is closed.
constexpr char kCountQuery = '?';
std::atomic<long long> sinkReceived{0};

bool AnswerCountQuery(int fd, const char* data) {
  if (data[0] != kCountQuery) return false;
  std::string total = std::to_string(sinkReceived.load()) + "\n";
  send(fd, total.data(), total.size(), MSG_NOSIGNAL);
  return true;
}

[[noreturn]] void sink() {
  int listener = ListenLoopback();
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd] {
      std::vector<char> buf(256 * 1024);
      bool first = true;
      for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0; first = false) {
        if (first && AnswerCountQuery(fd, buf.data())) break;
        sinkReceived += n;
      }
      close(fd);
    }).detach();
  }
}

[[noreturn]] void echo() {
  int listener = ListenLoopback();
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = listener}};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::vector<epoll_event> events(1024);
  char buf[65536];
  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        epoll_event cev{EPOLLIN, {.fd = c}};
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        continue;
      }
      ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0 || send(fd, buf, static_cast<size_t>(got), MSG_NOSIGNAL) != got) close(fd);
    }
  }
}

int Bulk(int port, int streams, int seconds, SSL_CTX* ctx) {
  std::atomic<bool> stop{false};
  std::atomic<long long> total{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s)
    threads.emplace_back([&] {
      Conn conn;
      if (!conn.Open(port, ctx)) {
        ++failed;
        conn.Reset();
        return;
      }
      std::vector<char> buf(256 * 1024, 'q');
      long long sent = 0;
      while (!stop) {
        long n = conn.Send(buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        sent += n;
      }
      total += sent;
      conn.Reset();
    });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "%d of %d streams failed to connect\n", failed.load(), streams);
  std::printf("%.0f\n", static_cast<double>(total) / (1024.0 * 1024.0) / seconds);
  return failed ? 1 : 0;
}

// Opens connections [from, to) of `conns` on a few threads; false when one fails.
bool OpenIdle(std::vector<Conn>& conns, size_t from, size_t to, int port, SSL_CTX* ctx) {
  constexpr size_t kThreads = 16;  // handshakes wait on round trips: keep several in flight
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (size_t i = from + t; i < to && ok; i += kThreads)
        if (!conns[i].Open(port, ctx) || !conns[i].Echo()) {
          std::fprintf(stderr, "connection %zu failed\n", i);
          ok = false;
        }
    });
  for (auto& t : threads) t.join();
  return ok;
}

// Opens idle connections up to each count in turn; after each stage prints "ready COUNT" and
// waits for a line on stdin before the next. Holds them all until stdin closes.
int Idle(int port, const std::vector<int>& counts, SSL_CTX* ctx) {
  if (!std::is_sorted(counts.begin(), counts.end()) || counts.front() < 0) return 2;
  std::vector<Conn> conns(static_cast<size_t>(counts.back()));
  size_t open = 0;
  std::string line;
  for (size_t stage = 0; stage < counts.size(); ++stage) {
    if (stage > 0 && !std::getline(std::cin, line)) return 0;
    size_t count = static_cast<size_t>(counts[stage]);
    if (!OpenIdle(conns, open, count, port, ctx)) return 1;
    open = count;
    std::printf("ready %zu\n", count);
    std::fflush(stdout);
  }
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int Handshakes(int port, int threadCount, int seconds, SSL_CTX* ctx) {
  std::atomic<bool> stop{false};
  std::atomic<long long> done{0}, failed{0}, resumed{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < threadCount; ++t)
    threads.emplace_back([&] {
      long long mine = 0;
      while (!stop) {
        Conn conn;
        bool ok = conn.Open(port, ctx) && conn.Echo();
        if (ok && SSL_session_reused(conn.ssl)) ++resumed;
        conn.Reset();
        if (ok)
          ++mine;
        else
          ++failed;
      }
      done += mine;
    });
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed || resumed)
    std::fprintf(stderr, "%lld handshakes failed, %lld resumed\n", failed.load(), resumed.load());
  std::printf("%.0f\n", static_cast<double>(done) / elapsed);
  return resumed || failed > done / 100 ? 1 : 0;
}

// Reads exactly `size` bytes; a proxy may hand the echo back in pieces.
bool RecvAll(Conn& conn, char* data, int size) {
  for (int got = 0; got < size;) {
    long n = conn.Recv(data + got, size - got);
    if (n <= 0) return false;
    got += static_cast<int>(n);
  }
  return true;
}

int Rtt(int port, int count, SSL_CTX* ctx) {
  constexpr int kSize = 64;
  constexpr int kWarmUp = 200;  // the handshake's tickets and the first slow paths
  Conn conn;
  if (count < 1 || !conn.Open(port, ctx)) {
    std::fprintf(stderr, "no connection through port %d\n", port);
    return 1;
  }
  char out[kSize], in[kSize];
  std::memset(out, 'r', sizeof out);
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  for (int i = 0; i < kWarmUp + count; ++i) {
    out[0] = static_cast<char>(i);
    auto start = Clock::now();
    if (conn.Send(out, kSize) != kSize || !RecvAll(conn, in, kSize) || in[0] != out[0]) {
      std::fprintf(stderr, "round trip %d failed\n", i);
      conn.Reset();
      return 1;
    }
    if (i >= kWarmUp)
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  conn.Reset();
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  std::printf("%.1f %.1f\n", at(0.50), at(0.99));
  return 0;
}

std::atomic<int> ticketsSeen{0};

int CountTicket(SSL*, SSL_SESSION*) {
  ++ticketsSeen;
  return 0;  // not kept
}

int Probe(int port, SSL_CTX* ctx) {
  // The servers' ticket counts differ: the client has to hear of them to count them.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, CountTicket);
  Conn conn;
  if (!conn.Open(port, ctx) || !conn.Echo()) {
    ERR_print_errors_fp(stderr);
    std::fprintf(stderr, "no TLS connection through port %d\n", port);
    return 1;
  }
  // SSL_get_negotiated_group needs a session; the handshake has made one.
  int group = SSL_get_negotiated_group(conn.ssl);
  EVP_PKEY* key = X509_get0_pubkey(SSL_get0_peer_certificate(conn.ssl));
  // Tickets come before the echoed byte, so all of them have been read by now.
  std::printf("%s %s %s %s-%d, %d tickets\n", SSL_get_version(conn.ssl),
              SSL_CIPHER_get_name(SSL_get_current_cipher(conn.ssl)),
              SSL_group_to_name(conn.ssl, group), key ? EVP_PKEY_get0_type_name(key) : "none",
              key ? EVP_PKEY_get_bits(key) : 0, ticketsSeen.load());
  conn.Reset();
  return 0;
}

// ---- Many connections: the aggregate throughput of many streams, and small requests. ----
// These run a few epoll loops instead of a thread per connection, so that the load tool and
// its backend stay cheap next to the proxy even with thousands of connections.

// One loop per CPU the tool may use, at most 4: the proxy, not the tool, is to be the limit.
int LoopCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  return std::clamp(CPU_COUNT(&set), 1, 4);
}

void SetNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Serves the listener on `loops` epoll loops that share it (EPOLLEXCLUSIVE, one accept per
// wake-up so that connections spread over the loops). onAccept(fd) runs once per connection;
// onReadable(fd) runs when it is readable and returns false to close it.
template <class Accept, class Readable>
[[noreturn]] void serveOnLoops(Accept onAccept, Readable onReadable) {
  int listener = ListenLoopback();
  SetNonBlocking(listener);
  auto loop = [&] {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN | EPOLLEXCLUSIVE, {.fd = listener}};
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::vector<epoll_event> events(256);
    for (;;) {
      int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener) {
          int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) continue;
          onAccept(c);
          epoll_event cev{EPOLLIN, {.fd = c}};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        } else if (!onReadable(fd)) {
          close(fd);
        }
      }
    }
  };
  std::vector<std::thread> others;
  for (int t = 1; t < LoopCount(); ++t) others.emplace_back(loop);
  loop();
  std::abort();  // not reached: the loops never end
}

// A descriptor's slot in the per-connection tables: the open-file limit keeps them small.
constexpr int kMaxFd = 1 << 16;

[[noreturn]] void manySink() {
  static std::vector<char> first(kMaxFd);
  serveOnLoops([](int fd) { first[fd] = 1; },
               [](int fd) {
                 thread_local std::vector<char> buf(256 * 1024);
                 for (;;) {
                   ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                   if (n < 0) return errno == EAGAIN;
                   if (n == 0) return false;
                   if (first[fd] && AnswerCountQuery(fd, buf.data())) return false;
                   first[fd] = 0;
                   sinkReceived += n;
                 }
               });
}

// A small-request server: answers every 40 bytes received with the first 10 of them.
constexpr int kRequestSize = 40;
constexpr int kAnswerSize = 10;

[[noreturn]] void answerServer() {
  struct Partial {
    char request[kRequestSize];
    int have;
  };
  static std::vector<Partial> partial(kMaxFd);
  serveOnLoops([](int fd) { partial[fd].have = 0; },
               [](int fd) {
                 char in[4096], out[sizeof in / kRequestSize * kAnswerSize + kAnswerSize];
                 for (;;) {
                   ssize_t n = recv(fd, in, sizeof in, 0);
                   if (n < 0) return errno == EAGAIN;
                   if (n == 0) return false;
                   Partial& p = partial[fd];
                   size_t answers = 0;
                   for (ssize_t i = 0; i < n; ++i) {
                     p.request[p.have++] = in[i];
                     if (p.have < kRequestSize) continue;
                     std::memcpy(out + answers++ * kAnswerSize, p.request, kAnswerSize);
                     p.have = 0;
                   }
                   // The clients wait for each answer, so a send never finds the buffer full.
                   size_t size = answers * kAnswerSize;
                   if (size && send(fd, out, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
                     return false;
                 }
               });
}

// Starts the loops together once all have connected, and tells them when to stop.
// The CPU time, in clock ticks, of the processes whose IDs QG_LOAD_CPU_PIDS lists, summed; -1
// when it lists none. The harness names the proxy's, so that a rate per CPU second can leave out
// what opening the connections (their handshakes) cost.
long long NamedCpuTicks() {
  const char* pids = std::getenv("QG_LOAD_CPU_PIDS");
  if (!pids || !*pids) return -1;
  long long total = 0;
  std::istringstream list(pids);
  std::string pid;
  while (list >> pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t name = line.rfind(')');
    if (name == std::string::npos) continue;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(line.substr(name + 1));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    total += utime + stime;
  }
  return total;
}

struct StartLine {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false};
  long long ticks = -1;  // the named processes' CPU time while the loops ran, -1 for none named
  void Arrive() {
    ++ready;
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Lets the loops run for `seconds` once all `loops` have arrived; returns the time they ran.
  double Run(int loops, int seconds) {
    while (ready < loops) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    long long before = NamedCpuTicks();
    auto start = Clock::now();
    go = true;
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
    stop = true;
    double ran = std::chrono::duration<double>(Clock::now() - start).count();
    if (before >= 0) ticks = NamedCpuTicks() - before;
    return ran;
  }
};

// Asks a sink on `port` for its byte count; -1 when it does not answer.
long long SinkCount(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  char buf[32] = {kCountQuery};
  long long total = -1;
  if (send(fd, buf, 1, MSG_NOSIGNAL) == 1) {
    ssize_t n = recv(fd, buf, sizeof buf - 1, MSG_WAITALL);
    if (n > 0) total = std::atoll(std::string(buf, static_cast<size_t>(n)).c_str());
  }
  close(fd);
  return total;
}

// COUNT plain streams that send as fast as the proxy takes, for SECONDS; prints MiB/s in all.
// With the sink's port, the figure is what reached the sink in the last four fifths of the
// run: with thousands of streams, what the sockets and the proxy buffer is a large part of
// what was sent, and it is lost when the streams end with a reset.
int ManyStreams(int port, int count, int seconds, int sinkPort) {
  int loops = std::min(count, LoopCount());
  StartLine line;
  std::atomic<long long> total{0};
  std::atomic<int> failed{0};
  static const std::vector<char> data(256 * 1024, 'q');
  std::vector<std::thread> threads;
  for (int t = 0; t < loops; ++t)
    threads.emplace_back([&, t] {
      int ep = epoll_create1(EPOLL_CLOEXEC);
      std::vector<int> fds;
      for (int i = t; i < count; i += loops) {
        int fd = ConnectLoopback(port);
        if (fd < 0) {
          ++failed;
          continue;
        }
        SetNonBlocking(fd);
        epoll_event ev{EPOLLOUT, {.fd = fd}};
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        fds.push_back(fd);
      }
      line.Arrive();
      std::vector<epoll_event> events(512);
      long long sent = 0;
      while (!line.stop) {
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n && !line.stop; ++i) {
          ssize_t put = send(events[i].data.fd, data.data(), data.size(), MSG_NOSIGNAL);
          if (put > 0) {
            sent += put;
          } else if (errno != EAGAIN) {
            ++failed;
            epoll_ctl(ep, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
          }
        }
      }
      total += sent;
      for (int fd : fds) ResetAndClose(fd);
      close(ep);
    });
  double elapsed = 0;
  long long sunk = 0;
  if (sinkPort) {
    // The loops start when Run lets them go; the sink is asked a fifth of the way in, and at
    // the end.
    std::thread window([&] {
      while (!line.go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 200));
      long long first = SinkCount(sinkPort);
      auto start = Clock::now();
      while (!line.stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      long long last = SinkCount(sinkPort);
      sunk = first < 0 || last < 0 ? -1 : last - first;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    });
    line.Run(loops, seconds);
    window.join();
  } else {
    elapsed = line.Run(loops, seconds);
  }
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "%d of %d streams failed\n", failed.load(), count);
  if (sunk < 0) std::fprintf(stderr, "the sink did not tell its count\n");
  double bytes = static_cast<double>(sinkPort ? sunk : total.load());
  std::printf("%.0f\n", bytes / (1024.0 * 1024.0) / elapsed);
  return failed || sunk < 0 ? 1 : 0;
}

// One small-request connection: a request out, its answer being read.
struct Caller {
  Conn conn;
  uint64_t sequence = 0;
  char request[kRequestSize];
  char answer[kAnswerSize];
  int have = 0;
  Clock::time_point sentAt;

  bool Send() {
    ++sequence;
    std::memcpy(request, &sequence, sizeof sequence);
    have = 0;
    sentAt = Clock::now();
    for (;;) {
      long n = conn.Send(request, kRequestSize);
      if (n == kRequestSize) return true;
      if (!WouldBlock(n)) return false;
      pollfd p{conn.fd, POLLOUT, 0};
      if (poll(&p, 1, kSocketTimeoutSeconds * 1000) != 1) return false;
    }
  }
  // Reads what has come; 1 when the whole answer is in and right, 0 for more to come, -1 on
  // a failure or a wrong answer.
  int Receive() {
    while (have < kAnswerSize) {
      long n = conn.Recv(answer + have, kAnswerSize - have);
      if (n <= 0) return WouldBlock(n) ? 0 : -1;
      have += static_cast<int>(n);
    }
    return std::memcmp(answer, request, kAnswerSize) == 0 ? 1 : -1;
  }
  bool WouldBlock(long n) {
    if (conn.ssl)
      return n <= 0 && SSL_get_error(conn.ssl, static_cast<int>(n)) == SSL_ERROR_WANT_READ;
    return n < 0 && errno == EAGAIN;
  }
};

// CONNS connections, each sending a 40-byte request and waiting for its 10-byte answer before
// the next, for SECONDS; prints requests per second, then the median and 99th percentile
// latency in us.
int SmallRequests(int port, int conns, int seconds, SSL_CTX* ctx) {
  int loops = std::min(conns, LoopCount());
  StartLine line;
  std::atomic<long long> total{0};
  std::atomic<int> failed{0};
  std::vector<std::vector<float>> micros(static_cast<size_t>(loops));
  std::vector<std::thread> threads;
  for (int t = 0; t < loops; ++t)
    threads.emplace_back([&, t] {
      std::vector<Caller> callers(static_cast<size_t>((conns - t + loops - 1) / loops));
      int ep = epoll_create1(EPOLL_CLOEXEC);
      for (size_t c = 0; c < callers.size(); ++c) {
        Caller& caller = callers[c];
        std::memset(caller.request, 'k', sizeof caller.request);
        // The first request, still blocking, proves the path and takes the tickets in.
        if (!caller.conn.Open(port, ctx) || !caller.Send() || caller.Receive() != 1) {
          ++failed;
          caller.conn.Reset();
          continue;
        }
        SetNonBlocking(caller.conn.fd);
        epoll_event ev{EPOLLIN, {.u64 = c}};
        epoll_ctl(ep, EPOLL_CTL_ADD, caller.conn.fd, &ev);
      }
      line.Arrive();
      for (auto& caller : callers)
        if (caller.conn.fd >= 0 && !caller.Send()) ++failed;
      std::vector<epoll_event> events(512);
      long long done = 0;
      while (!line.stop) {
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
          Caller& caller = callers[events[i].data.u64];
          int got = caller.Receive();
          if (got == 0) continue;
          if (got < 0) {
            ++failed;
            epoll_ctl(ep, EPOLL_CTL_DEL, caller.conn.fd, nullptr);
            continue;
          }
          ++done;
          micros[t].push_back(
              std::chrono::duration<float, std::micro>(Clock::now() - caller.sentAt).count());
          if (!line.stop && !caller.Send()) ++failed;
        }
      }
      total += done;
      for (auto& caller : callers) caller.conn.Reset();
      close(ep);
    });
  double elapsed = line.Run(loops, seconds);
  for (auto& t : threads) t.join();
  std::vector<float> all;
  for (auto& m : micros) all.insert(all.end(), m.begin(), m.end());
  if (failed) std::fprintf(stderr, "%d of %d connections failed\n", failed.load(), conns);
  if (all.empty()) return 1;
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[static_cast<size_t>(q * (all.size() - 1))]; };
  std::printf("%.0f %.1f %.1f", static_cast<double>(total) / elapsed, at(0.50), at(0.99));
  if (line.ticks >= 0) std::printf(" %lld", line.ticks);
  std::printf("\n");
  return failed ? 1 : 0;
}

// --- verify, flood and stall: every byte checked through many connections at once ---

// Byte k of round r of connection i in verify mode.
char VerifyByte(size_t i, int r, size_t k) {
  return static_cast<char>((i * 31 + static_cast<size_t>(r) * 7 + k) % 253);
}

char FloodByte(uint64_t offset) {
  return static_cast<char>(offset % 251);
}

// A plain or TLS transfer on a non-blocking socket: bytes moved, 0 for "would block", -1 for a
// failed or ended stream.
long TryIo(Conn& conn, char* data, size_t size, bool write) {
  if (!conn.ssl) {
    ssize_t n = write ? send(conn.fd, data, size, MSG_NOSIGNAL) : recv(conn.fd, data, size, 0);
    if (n > 0) return n;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
  size_t n = 0;
  int ok = write ? SSL_write_ex(conn.ssl, data, size, &n) : SSL_read_ex(conn.ssl, data, size, &n);
  if (ok == 1) return static_cast<long>(n);
  int e = SSL_get_error(conn.ssl, 0);
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

struct Exchange {
  int round = 0;
  size_t sent = 0, got = 0;
  bool failed = false, done = false;
};

// Moves one connection's exchange on as far as its socket allows.
void Progress(Conn& conn, size_t i, Exchange& x, int rounds, size_t size, std::vector<char>& out,
              std::vector<char>& in) {
  for (bool moved = true; moved && !x.done && !x.failed;) {
    moved = false;
    if (x.sent < size) {
      size_t n = std::min(out.size(), size - x.sent);
      for (size_t k = 0; k < n; ++k) out[k] = VerifyByte(i, x.round, x.sent + k);
      long w = TryIo(conn, out.data(), n, true);
      if (w < 0) x.failed = true;
      if (w > 0) x.sent += static_cast<size_t>(w), moved = true;
    }
    long r = x.failed ? 0 : TryIo(conn, in.data(), std::min(in.size(), size - x.got), false);
    if (r < 0) x.failed = true;
    for (long k = 0; k < r; ++k)
      if (in[static_cast<size_t>(k)] != VerifyByte(i, x.round, x.got + static_cast<size_t>(k)))
        x.failed = true;
    if (r > 0) x.got += static_cast<size_t>(r), moved = true;
    if (x.got == size) {
      x = Exchange{x.round + 1, 0, 0, false, x.round + 1 == rounds};
      moved = true;
    }
  }
}

int Verify(int port, int count, int rounds, int size, SSL_CTX* ctx) {
  if (count < 1 || rounds < 1 || size < 1) return 2;
  std::vector<Conn> conns(static_cast<size_t>(count));
  if (!OpenIdle(conns, 0, conns.size(), port, ctx)) return 1;
  std::printf("open %d\n", count);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < conns.size(); ++i) {
    SetNonBlocking(conns[i].fd);
    epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLET, {.u64 = i}};
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  std::vector<Exchange> xs(conns.size());
  std::vector<char> out(16384), in(65536);
  auto start = Clock::now();
  for (size_t i = 0; i < conns.size(); ++i)
    Progress(conns[i], i, xs[i], rounds, static_cast<size_t>(size), out, in);
  size_t finished = 0;
  std::vector<epoll_event> events(1024);
  for (;;) {
    finished = static_cast<size_t>(
        std::count_if(xs.begin(), xs.end(), [](const Exchange& x) { return x.done || x.failed; }));
    if (finished == xs.size() || Clock::now() - start > std::chrono::seconds(120)) break;
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    for (int e = 0; e < n; ++e) {
      size_t i = events[e].data.u64;
      Progress(conns[i], i, xs[i], rounds, static_cast<size_t>(size), out, in);
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long verified = std::count_if(xs.begin(), xs.end(), [](const Exchange& x) { return x.done; });
  for (auto& c : conns) c.Reset();
  std::printf("verified %ld of %d connections, %lld bytes each way each, in %.2f s\n", verified,
              count, static_cast<long long>(rounds) * size, seconds);
  return verified == count ? 0 : 1;
}

[[noreturn]] void flood() {
  int listener = ListenLoopback();
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{EPOLLIN, {.u64 = UINT64_MAX}};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev);
  struct Stream {
    int fd;
    uint64_t offset;
  };
  std::vector<Stream*> streams;
  std::vector<epoll_event> events(1024);
  char chunk[16384];
  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int e = 0; e < n; ++e) {
      if (events[e].data.u64 == UINT64_MAX) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        epoll_event ev{EPOLLOUT, {.ptr = new Stream{fd, 0}}};
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        continue;
      }
      auto* s = static_cast<Stream*>(events[e].data.ptr);
      for (size_t k = 0; k < sizeof chunk; ++k) chunk[k] = FloodByte(s->offset + k);
      ssize_t w = send(s->fd, chunk, sizeof chunk, MSG_NOSIGNAL);
      if (w > 0) {
        s->offset += static_cast<uint64_t>(w);
      } else if (w < 0 && errno != EAGAIN) {
        close(s->fd);  // leaves the epoll set with it
        delete s;
      }
    }
  }
}

// Reads exactly `size` bytes of the flood pattern from `offset` on; false on loss or damage.
bool ReadFlood(Conn& conn, uint64_t& offset, size_t size) {
  std::vector<char> buf(16384);
  while (size > 0) {
    long n = conn.Recv(buf.data(), static_cast<int>(std::min(size, buf.size())));
    if (n <= 0) return false;
    for (long k = 0; k < n; ++k)
      if (buf[static_cast<size_t>(k)] != FloodByte(offset + static_cast<uint64_t>(k))) return false;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

int Stall(int port, int count, int readSize, SSL_CTX* ctx) {
  if (count < 1 || readSize < 1) return 2;
  std::vector<Conn> conns(static_cast<size_t>(count));
  std::vector<uint64_t> offsets(conns.size(), 0);
  constexpr size_t kThreads = 4;
  auto each = [&](auto&& step) {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (size_t i = t; i < conns.size(); i += kThreads)
          if (step(i)) ++ok;
      });
    for (auto& t : threads) t.join();
    return ok.load();
  };
  size_t size = static_cast<size_t>(readSize);
  int stalled = each(
      [&](size_t i) { return conns[i].Open(port, ctx) && ReadFlood(conns[i], offsets[i], size); });
  std::printf("stalled %d\n", stalled);
  std::fflush(stdout);
  if (stalled != count) return 1;
  std::string line;
  std::getline(std::cin, line);
  int intact = each([&](size_t i) { return ReadFlood(conns[i], offsets[i], size); });
  for (auto& c : conns) c.Reset();
  std::printf("resumed %d of %d streams intact\n", intact, count);
  return intact == count ? 0 : 1;
}

// One short connection of the soak: false when any step fails.
bool ShortConnection(int port, SSL_CTX* ctx, bool clean) {
  constexpr int kSize = 32;
  Conn conn;
  char out[kSize], in[kSize];
  std::memset(out, 's', sizeof out);
  bool ok = conn.Open(port, ctx) && conn.Send(out, kSize) == kSize && RecvAll(conn, in, kSize) &&
            std::memcmp(in, out, kSize) == 0;
  if (ok && clean) {
    // Our close_notify and FIN; the proxy passes the end on and answers with its own.
    SSL_shutdown(conn.ssl);
    shutdown(conn.fd, SHUT_WR);
    char rest;
    int got = SSL_read(conn.ssl, &rest, 1);
    ok = got <= 0 && SSL_get_error(conn.ssl, got) == SSL_ERROR_ZERO_RETURN;
    SSL_free(conn.ssl);
    conn.ssl = nullptr;
    close(conn.fd);
    conn.fd = -1;
    return ok;
  }
  conn.Reset();
  return ok;
}

int ShortConnections(int port, int threadCount, long long count, SSL_CTX* ctx) {
  if (threadCount < 1 || count < 1) return 2;
  std::atomic<long long> next{0}, failed{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < threadCount; ++t)
    threads.emplace_back([&] {
      for (long long i; (i = next++) < count;)
        if (!ShortConnection(port, ctx, i % 2 == 0)) ++failed;
    });
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.0f connections/s, %lld of %lld failed\n", static_cast<double>(count) / elapsed,
              failed.load(), count);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  SSL_CTX* ctx = nullptr;
  if (!args.empty() && args.back() == "tls") {
    ctx = ClientContext();
    args.pop_back();
  }
  std::string mode = args.empty() ? "" : args[0];
  auto num = [&](size_t i) { return std::atoi(args[i].c_str()); };
  if (mode == "sink" && args.size() == 1) sink();
  if (mode == "echo" && args.size() == 1) echo();
  if (mode == "bulk" && args.size() == 4) return Bulk(num(1), num(2), num(3), ctx);
  if (mode == "idle" && args.size() >= 3) {
    std::vector<int> counts;
    for (size_t i = 2; i < args.size(); ++i) counts.push_back(num(i));
    return Idle(num(1), counts, ctx);
  }
  if (mode == "handshakes" && args.size() == 4)
    return Handshakes(num(1), num(2), num(3), ctx ? ctx : ClientContext());
  if (mode == "rtt" && args.size() == 3) return Rtt(num(1), num(2), ctx);
  if (mode == "probe" && args.size() == 2) return Probe(num(1), ctx ? ctx : ClientContext());
  if (mode == "flood" && args.size() == 1) flood();
  if (mode == "verify" && args.size() == 5) return Verify(num(1), num(2), num(3), num(4), ctx);
  if (mode == "stall" && args.size() == 4) return Stall(num(1), num(2), num(3), ctx);
  if (mode == "short" && args.size() == 4)
    return ShortConnections(num(1), num(2), std::atoll(args[3].c_str()), ctx ? ctx : ClientContext());
  if (mode == "many-sink" && args.size() == 1) manySink();
  if (mode == "answer" && args.size() == 1) answerServer();
  if (mode == "streams" && (args.size() == 4 || args.size() == 5))
    return ManyStreams(num(1), num(2), num(3), args.size() == 5 ? num(4) : 0);
  if (mode == "requests" && args.size() == 4) return SmallRequests(num(1), num(2), num(3), ctx);
  std::fprintf(stderr,
               "usage: qg_load sink | echo | bulk PORT STREAMS SECONDS [tls]\n"
               "     | idle PORT COUNT... [tls] | handshakes PORT THREADS SECONDS\n"
               "     | rtt PORT COUNT [tls] | probe PORT | flood\n"
               "     | verify PORT COUNT ROUNDS SIZE [tls] | stall PORT COUNT READ [tls]\n"
               "     | short PORT THREADS COUNT\n"
               "     | many-sink | answer | streams PORT COUNT SECONDS [SINKPORT]\n"
               "     | requests PORT CONNS SECONDS [tls]\n");
  return 2;
}
