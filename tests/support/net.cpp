#include "support/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

using namespace std::chrono_literals;

int PortOf(int fd) {
  sockaddr_storage addr{};
  // Zeroed so that a failed getsockname falls through to the IPv4 branch and gives port 0.
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

namespace {

// address:port as a socket address of the family the address text shows.
socklen_t SocketAddress(const char* address, int port, sockaddr_storage& addr) {
  addr = {};
  // IPv6 text has a colon in it, dotted IPv4 text does not.
  if (std::strchr(address, ':') != nullptr) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &a->sin6_addr);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&addr);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a->sin_addr);
  return sizeof *a;
}

}  // namespace

Socket Listen(int backlog, const char* address) {
  sockaddr_storage addr;
  // Port 0 lets the kernel choose; PortOf tells which port it took.
  socklen_t len = SocketAddress(address, 0, addr);
  Socket s(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(s.Get(), backlog) != 0)
    s.Reset();
  return s;
}

namespace {

// Tests run side by side, each in a process of its own, and a port that one of them has picked
// looks free to the others until its daemon listens: each picked port is locked (a file lock
// per port, in a directory all test processes share) for the life of the process that picked
// it. False when another process holds it; true also when no lock can be had at all.
bool ReservePort(int port) {
  static const std::string dir = [] {
    std::error_code ec;
    std::string d = (std::filesystem::temp_directory_path(ec) / "quillgate-test-ports").string();
    if (::mkdir(d.c_str(), 01777) == 0) ::chmod(d.c_str(), 01777);  // for tests run as others
    return d;
  }();
  int fd = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // held until this process ends
  ::close(fd);
  return false;
}

}  // namespace

// Below the system's ephemeral range (32768 and up by default): a port the system picked would
// be free for the daemon only until some test's outgoing connection took it as its own.
int FreePort() {
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> below(10000, 32000);
  for (int tries = 0; tries < 100; ++tries) {
    int port = below(pick);
    Socket probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage addr;
    socklen_t len = SocketAddress("127.0.0.1", port, addr);
    int one = 1;
    setsockopt(probe.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(probe.Get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 && ReservePort(port))
      return port;
  }
  return PortOf(Listen().Get());
}

Socket Connect(int port, const char* address, int receiveBuffer) {
  sockaddr_storage addr;
  socklen_t len = SocketAddress(address, port, addr);
  Socket s(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receiveBuffer > 0)
    setsockopt(s.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (connect(s.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) s.Reset();
  return s;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the process. A send may take only part, hence the loop.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns fewer than want bytes on end, error or 10 s of silence; the wait starts afresh with each
// chunk. It never reads past want, so later bytes stay in the socket for the next call.
std::string Receive(int fd, size_t want) {
  std::string got;
  char buf[65536];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Discards data until the connection ends, counting a reset as an end too; false means that 10 s
// passed with nothing arriving.
bool SeesEnd(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string TunnelLabel(int listenPort, int connectPort) {
  return "<127.0.0.1:" + std::to_string(listenPort) +
         " -> 127.0.0.1:" + std::to_string(connectPort) + ">";
}

bool IsListening(int port) {
  char hex[8];
  // The tables print ports as four upper-case hex digits: 8080 becomes ":1F90", which with its
  // terminator fits the buffer.
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // State 0A is 10, listening. A local address such as "0100007F:1F90" is matched by its last
      // five characters, so any bound address counts.
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == hex) return true;
    }
  }
  return false;
}

bool WaitListening(int port) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
    if (IsListening(port)) return true;
  return false;
}

namespace {

// One connection of the echo backend: what its client sent that is not yet written back.
struct EchoConn {
  Socket socket;
  std::string pending;
  bool ended = false;  // the client ended its side: close once pending is written
};

// A client that sends without reading its echo is not read from beyond this much.
constexpr size_t kEchoBacklog = 1 << 20;

bool Reading(const EchoConn& c) {
  // The limit is checked before a read, so pending can pass it by up to one read buffer. Not
  // reading lets the client's own sends stall until it takes its echo.
  return !c.ended && c.pending.size() < kEchoBacklog;
}

// Reads what has come (counted in received) and writes back what the client takes, never
// waiting on either; false once the connection is done (ended and all written back, or failed).
bool Echo(EchoConn& c, short revents, char* buf, size_t size, std::atomic<size_t>& received) {
  int fd = c.socket.Get();
  // poll reports POLLHUP and POLLERR even when not asked for; the read then tells an end from an
  // error.
  if (Reading(c) && (revents & (POLLIN | POLLHUP | POLLERR))) {
    ssize_t n = recv(fd, buf, size, 0);
    if (n > 0) {
      c.pending.append(buf, static_cast<size_t>(n));
      received += static_cast<size_t>(n);
    }
    if (n == 0) c.ended = true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
  // Tries at once, without waiting for POLLOUT; what the socket refuses stays in pending for a
  // later round.
  while (!c.pending.empty()) {
    ssize_t n = send(fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      return false;
    }
    c.pending.erase(0, static_cast<size_t>(n));
  }
  return !(c.ended && c.pending.empty());
}

}  // namespace

void EchoBackend::Loop() {
  std::vector<EchoConn> conns;
  char buf[65536];
  while (!stop_) {
    std::vector<pollfd> fds{{listener_.Get(), POLLIN, 0}};
    for (const auto& c : conns) {
      // A connection over the limit, or one whose client has ended, waits only for room to write.
      short events = Reading(c) ? POLLIN : 0;
      if (!c.pending.empty()) events |= POLLOUT;
      fds.push_back({c.socket.Get(), events, 0});
    }
    // The 20 ms limit bounds how long an idle loop takes to notice stop_.
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    // fds[0] is the listener, so fds[i] belongs to conns[i - 1]. Finished connections are only
    // reset here and erased after the walk, and new ones are added later still, to keep the two
    // lists in step.
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents && !Echo(conns[i - 1], fds[i].revents, buf, sizeof buf, received_))
        conns[i - 1].socket.Reset();
    std::erase_if(conns, [](const EchoConn& c) { return c.socket.Get() < 0; });
    if (fds[0].revents) {
      // Accepts until none is waiting, which needs the listener to be non-blocking or the loop
      // would hang here.
      for (int fd;
           (fd = accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        conns.push_back({Socket(fd), {}, false});
        ++accepted_;
      }
    }
  }
}

EchoBackend::EchoBackend() : listener_(Listen(1024)), port_(PortOf(listener_.Get())) {
  // Set before the thread starts, since Loop relies on it from its first accept.
  fcntl(listener_.Get(), F_SETFL, O_NONBLOCK);
  thread_ = std::thread([this] { Loop(); });
}
