/*
 * Accepts TLS connections on one background thread and gives each a thread of its own that
 * handshakes, records what it saw and echoes until a read or write fails. The client hello
 * callback reaches the connection's record through the SSL object's app data, so the offers are
 * noted even when the handshake then fails. Finished records go into a list under the mutex, and a
 * condition variable wakes tests waiting for a given count.
 */
#include "support/tls_server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <string_view>

namespace {

using namespace std::chrono_literals;

// Network byte order: 0x00 0x1D gives 29. The caller must have checked that both bytes are there.
uint16_t Be16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The body of a client hello extension, empty when the client did not send it.
std::string_view Extension(SSL* ssl, unsigned type) {
  const unsigned char* data = nullptr;
  size_t size = 0;
  // The view points into OpenSSL's copy of the hello and holds only during the client hello
  // callback, so the parsers below copy what they return.
  if (SSL_client_hello_get0_ext(ssl, type, &data, &size) != 1) return {};
  return {reinterpret_cast<const char*>(data), size};
}

// server_name: a 2-byte list length, then entries of a type byte (0: host name) and a 2-byte
// length before the name.
std::optional<std::string> HostName(std::string_view ext) {
  const auto* p = reinterpret_cast<const unsigned char*>(ext.data());
  // Starts behind the list length, so an empty extension ends at once. For "localhost" the
  // extension has 14 bytes: the entry at 2 has length 9, and 2 + 3 + 9 just fits.
  for (size_t i = 2; i + 3 <= ext.size();) {
    size_t len = Be16(p + i + 1);
    if (i + 3 + len > ext.size()) break;
    if (p[i] == 0) return std::string(ext.substr(i + 3, len));
    i += 3 + len;
  }
  return std::nullopt;
}

// ALPN: a 2-byte list length, then names behind their length byte.
std::vector<std::string> Protocols(std::string_view ext) {
  std::vector<std::string> names;
  for (size_t i = 2; i < ext.size();) {
    size_t len = static_cast<unsigned char>(ext[i]);
    if (i + 1 + len > ext.size()) break;
    names.emplace_back(ext.substr(i + 1, len));
    i += 1 + len;
  }
  return names;
}

// supported_groups: a 2-byte list length, then 2-byte identifiers.
std::vector<uint16_t> Groups(std::string_view ext) {
  std::vector<uint16_t> ids;
  const auto* p = reinterpret_cast<const unsigned char*>(ext.data());
  for (size_t i = 2; i + 2 <= ext.size(); i += 2) ids.push_back(Be16(p + i));
  return ids;
}

// Runs inside SSL_accept, before version and suite are settled; Serve must have set the app data
// by then.
int OnClientHello(SSL* ssl, int*, void*) {
  auto& session = *static_cast<ClientSeen*>(SSL_get_app_data(ssl));
  session.serverName = HostName(Extension(ssl, TLSEXT_TYPE_server_name));
  session.alpnOffered =
      Protocols(Extension(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation));
  session.groupsOffered = Groups(Extension(ssl, TLSEXT_TYPE_supported_groups));
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Returning 1 overrides a verification error, so a self-signed certificate passes. A missing one
// is still refused under kRequire, as that check does not come here.
int AcceptAnyCertificate(int, X509_STORE_CTX*) {
  return 1;
}

void Negotiated(SSL* ssl, ClientSeen& session) {
  session.established = true;
  session.version = SSL_version(ssl);
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl))
    session.cipher = SSL_CIPHER_get_protocol_id(cipher);
  // Reading the group without a session crashes this OpenSSL.
  if (SSL_get_session(ssl)) session.group = SSL_get_negotiated_group(ssl);
  if (X509* peer = SSL_get0_peer_certificate(ssl)) {
    // The first call only measures. The second moves its pointer past the bytes written, so it
    // gets a copy to move.
    int size = i2d_X509(peer, nullptr);
    if (size > 0) {
      session.clientCertDer.resize(static_cast<size_t>(size));
      auto* out = reinterpret_cast<unsigned char*>(session.clientCertDer.data());
      i2d_X509(peer, &out);
    }
  }
}

}  // namespace

TlsServer::TlsServer(const std::string& certFile, const std::string& keyFile,
                     ClientCertPolicy policy, const char* address)
    : ctx_(SSL_CTX_new(TLS_server_method())), listener_(Listen(128, address)) {
  port_ = PortOf(listener_.Get());
  // The certificate goes first so that OpenSSL checks the key against it. A failure empties ctx_,
  // which makes Ready() false and leaves the acceptor unstarted.
  if (ctx_ && (SSL_CTX_use_certificate_chain_file(ctx_.get(), certFile.c_str()) != 1 ||
               SSL_CTX_use_PrivateKey_file(ctx_.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1))
    ctx_.reset();
  ERR_clear_error();
  if (!Ready()) return;
  SSL_CTX_set_client_hello_cb(ctx_.get(), OnClientHello, nullptr);
  if (policy != ClientCertPolicy::kNone)
    SSL_CTX_set_verify(ctx_.get(),
                       policy == ClientCertPolicy::kRequire
                           ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                           : SSL_VERIFY_PEER,
                       AcceptAnyCertificate);
  // With a blocking listener the inner accept loop would hang once the queue is empty and not look
  // at stop_ again.
  fcntl(listener_.Get(), F_SETFL, O_NONBLOCK);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TlsServer::~TlsServer() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> servers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);  // wakes a blocked read
    servers.swap(servers_);
  }
  // Joined without the lock, since a thread still in its handshake needs mutex_ to record the
  // result.
  for (auto& t : servers) t.join();
  for (int fd : connections_) close(fd);
}

void TlsServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listener_.Get(), POLLIN, 0};
    // Wakes after at most 20 ms to look at stop_, so the destructor does not wait long for this
    // thread.
    if (poll(&p, 1, 20) <= 0) continue;
    for (int fd; (fd = accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      servers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
}

void TlsServer::Serve(int fd) {
  // The socket BIO writes with write(2): a peer gone away must give EPIPE here, not end the
  // test process. A signal raised by a write goes to the writing thread, so blocking it here
  // is enough.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  ClientSeen session;
  SslPtr ssl(SSL_new(ctx_.get()));
  bool ok = ssl && SSL_set_fd(ssl.get(), fd) == 1;
  if (ok) {
    SSL_set_app_data(ssl.get(), &session);
    ok = SSL_accept(ssl.get()) == 1;
  }
  if (ok) Negotiated(ssl.get(), session);
  {
    // Failed handshakes are recorded too, with established false, so that Sessions can count them.
    std::lock_guard lock(mutex_);
    sessions_.push_back(session);
  }
  changed_.notify_all();

  char buf[16384];
  for (size_t n = 0, written = 0; ok;) {
    if (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) != 1) {
      // The client's close_notify: answer with ours.
      if (SSL_get_error(ssl.get(), 0) == SSL_ERROR_ZERO_RETURN) SSL_shutdown(ssl.get());
      break;
    }
    ok = SSL_write_ex(ssl.get(), buf, n, &written) == 1;
  }
  ERR_clear_error();
  // Ends the stream for the client now; freeing the SSL object does not close a descriptor given
  // by SSL_set_fd.
  shutdown(fd, SHUT_RDWR);
}

std::vector<ClientSeen> TlsServer::Sessions(size_t count) const {
  std::unique_lock lock(mutex_);
  // After a timeout the list may be shorter than count, so callers must check its size.
  changed_.wait_for(lock, 10s, [&] { return sessions_.size() >= count; });
  return sessions_;
}

std::string CertificateDer(const std::string& pemFile) {
  BioPtr bio(BIO_new_file(pemFile.c_str(), "r"));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!cert) return {};
  int size = i2d_X509(cert.get(), nullptr);
  if (size <= 0) return {};
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &out);
  return der;
}
