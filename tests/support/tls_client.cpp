/*
 * Drives one non-blocking TLS connection: an SSL call that cannot proceed is followed by a poll
 * with the context's time limit and then repeated. Construction connects, attaches the custom BIO
 * to the SSL object, shakes hands and records what was negotiated. handshake_.ok then gates Send,
 * Receive and Exchange, which do nothing without it. Alerts, tickets and certificate requests
 * arrive through callbacks that run inside the SSL calls and find the client through the app data.
 * The thread's OpenSSL error queue is emptied after use, since a leftover entry would distort a
 * later SSL_get_error.
 */
#include "support/tls_client.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a connection the daemon
// has reset. This one sends with MSG_NOSIGNAL instead, so the test process needs no SIG_IGN,
// which its children would inherit.
struct NoSigpipeSocket {
  // Borrowed: the client's Socket owns the descriptor, so destroying the BIO does not close it.
  int fd = -1;
  bool eof = false;
};

NoSigpipeSocket* StateOf(BIO* b) {
  return static_cast<NoSigpipeSocket*>(BIO_get_data(b));
}

int SocketWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = send(StateOf(b)->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // The retry flag is what makes SSL_get_error answer WANT_WRITE; without it a full send buffer
  // would look like a broken connection.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int SocketRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = recv(StateOf(b)->fd, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(b);
  // Remembered for BIO_CTRL_EOF, through which OpenSSL tells a closed connection from another read
  // failure.
  if (n == 0) StateOf(b)->eof = true;
  return static_cast<int>(n);
}

long SocketCtrl(BIO* b, int cmd, long, void*) {
  // Nothing is buffered here, but the flush must still report success: the handshake flushes its
  // messages and does not go on when that fails.
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return StateOf(b)->eof ? 1 : 0;
  return 0;
}

int SocketCreate(BIO* b) {
  BIO_set_data(b, new NoSigpipeSocket);
  // OpenSSL refuses to read or write through a BIO not marked initialised. The descriptor itself
  // is filled in later, by Open.
  BIO_set_init(b, 1);
  return 1;
}

int SocketDestroy(BIO* b) {
  delete StateOf(b);
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* NoSigpipeMethod() {
  // Built on first use and kept for the life of the process, because the BIOs made from it keep
  // pointing at it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test socket");
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketCtrl);
    BIO_meth_set_create(m, SocketCreate);
    BIO_meth_set_destroy(m, SocketDestroy);
    return m;
  }();
  return method;
}

// Drains this thread's OpenSSL error queue into one text.
std::string TakeErrors(const std::string& what) {
  std::string text = what;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += std::string(text.empty() ? "" : "; ") + buf;
  }
  return text;
}

std::string SubjectOf(X509* cert) {
  if (!cert) return "";
  BioPtr out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // The bytes belong to the memory BIO, so they are copied into the string before it is freed.
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::vector<unsigned char> AlpnWire(const std::vector<std::string>& protocols) {
  std::vector<unsigned char> wire;
  for (const auto& p : protocols) {
    // Each name is preceded by its length in one byte, so it must have 1 to 255 bytes. "h2" and
    // "http/1.1" become 2, "h2", 8, "http/1.1": 12 bytes in all.
    wire.push_back(static_cast<unsigned char>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  return wire;
}

// Whether Exchange goes on after an SSL_write or SSL_read that returned n: it moved bytes
// (progress set), or it waits for the socket (blockedOnWrite set when it waits to write).
// False on a failure.
bool StepGoesOn(SSL* ssl, int n, bool& progress, bool& blockedOnWrite) {
  if (n > 0) {
    progress = true;
    return true;
  }
  // This must directly follow the SSL call that returned n, as it consults the error queue as well
  // as the SSL object.
  int e = SSL_get_error(ssl, n);
  if (e == SSL_ERROR_WANT_WRITE) blockedOnWrite = true;
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

}  // namespace

// OpenSSL's callbacks reach the client through the SSL object's app data.
struct TlsClientCallbacks {
  static TlsClient* Of(const SSL* ssl) { return static_cast<TlsClient*>(SSL_get_app_data(ssl)); }

  static void Info(const SSL* ssl, int where, int ret) {
    // ret carries the alert level in its high byte and the description in the low one: 0x0228 is
    // level 2 (fatal), description 40. A warning such as close_notify (0x0100) leaves alert_
    // alone.
    if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (ret >> 8) == SSL3_AL_FATAL)
      if (TlsClient* c = Of(ssl)) c->alert_ = ret & 0xff;
  }

  // Called only when the server asks for a certificate, whether or not we have one.
  static int CertificateRequest(SSL* ssl, void*) {
    if (TlsClient* c = Of(ssl)) c->certificateRequested_ = true;
    return 1;
  }

  // With TLS 1.3, tickets come after the handshake, while application data is being read, and
  // there may be several; each call replaces the session kept before. Returning 0 leaves the
  // reference with OpenSSL.
  static int NewSession(SSL* ssl, SSL_SESSION* session) {
    TlsClient* c = Of(ssl);
    if (!c) return 0;
    if (SSL_SESSION_has_ticket(session)) c->ticketReceived_ = true;
    c->latestSession_ = TlsSession(session, SSL_SESSION_free);
    return 1;  // the reference is ours now
  }
};

TlsClientContext::TlsClientContext(const TlsClientOptions& opts)
    : ctx_(SSL_CTX_new(TLS_client_method())), timeout_(opts.timeout) {
  SSL_CTX* ctx = ctx_.get();
  // Keeps the first refusal only; later options are still applied, but their failures do not
  // replace it.
  auto fail = [&](const std::string& what) {
    if (setupError_.empty()) setupError_ = TakeErrors(what);
  };
  if (!ctx) {
    fail("SSL_CTX_new");
    return;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Partial writes let SSL_write return after a record instead of holding out for the whole
  // buffer; the other mode allows a retry from a different address with the same contents.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_info_callback(ctx, TlsClientCallbacks::Info);
  SSL_CTX_set_cert_cb(ctx, TlsClientCallbacks::CertificateRequest, nullptr);
  // The new-session callback runs only with client caching enabled. The internal store is off
  // because latestSession_ holds the session.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, TlsClientCallbacks::NewSession);
  if (!opts.cert.empty() && SSL_CTX_use_certificate_chain_file(ctx, opts.cert.c_str()) != 1)
    fail("client certificate " + opts.cert);
  if (!opts.key.empty() &&
      SSL_CTX_use_PrivateKey_file(ctx, opts.key.c_str(), SSL_FILETYPE_PEM) != 1)
    fail("client key " + opts.key);
  if (opts.minVersion && SSL_CTX_set_min_proto_version(ctx, opts.minVersion) != 1)
    fail("minimum version");
  if (opts.maxVersion && SSL_CTX_set_max_proto_version(ctx, opts.maxVersion) != 1)
    fail("maximum version");
  if (!opts.ciphers.empty() && SSL_CTX_set_cipher_list(ctx, opts.ciphers.c_str()) != 1)
    fail("cipher list " + opts.ciphers);
  if (!opts.groups.empty() && SSL_CTX_set1_groups_list(ctx, opts.groups.c_str()) != 1)
    fail("groups " + opts.groups);
  if (!opts.sigalgs.empty() && SSL_CTX_set1_sigalgs_list(ctx, opts.sigalgs.c_str()) != 1)
    fail("signature algorithms " + opts.sigalgs);
  if (!opts.alpn.empty()) {
    std::vector<unsigned char> wire = AlpnWire(opts.alpn);
    // Inverted: 0 is success here.
    if (SSL_CTX_set_alpn_protos(ctx, wire.data(), static_cast<unsigned>(wire.size())) != 0)
      fail("ALPN offer");
  }
}

TlsClient::TlsClient(int port, const TlsClientContext& ctx, const std::string& serverName,
                     const TlsSession& session) {
  Start(port, ctx, serverName, session);
}

TlsClient::TlsClient(int port, const TlsClientOptions& opts, const std::string& serverName,
                     const TlsSession& session)
    : ownContext_(std::make_unique<TlsClientContext>(opts)) {
  Start(port, *ownContext_, serverName, session);
}

void TlsClient::Start(int port, const TlsClientContext& ctx, const std::string& serverName,
                      const TlsSession& session) {
  timeout_ = ctx.Timeout();
  if (Open(port, ctx, serverName, session) && ShakeHands()) RecordHandshake();
}

bool TlsClient::Open(int port, const TlsClientContext& ctx, const std::string& serverName,
                     const TlsSession& session) {
  if (!ctx.SetupError().empty()) {
    handshake_.error = "client setup: " + ctx.SetupError();
    return false;
  }
  socket_ = Connect(port);
  if (socket_.Get() < 0) {
    handshake_.error = "connect to port " + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  fd_ = socket_.Get();
  // From here on SSL calls return instead of blocking, which is what lets poll impose the time
  // limit.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);

  ssl_.reset(SSL_new(ctx.Get()));
  BIO* bio = BIO_new(NoSigpipeMethod());
  if (!ssl_ || !bio) {
    BIO_free(bio);
    handshake_.error = TakeErrors("SSL_new");
    return false;
  }
  StateOf(bio)->fd = fd_;
  // Hands the BIO over to the SSL object. Passing it for both directions consumes a single
  // reference, so it must not be freed separately afterwards.
  SSL_set_bio(ssl_.get(), bio, bio);
  // Must precede the handshake, or the callbacks would find no client and drop what they see.
  SSL_set_app_data(ssl_.get(), this);
  if (!serverName.empty()) SSL_set_tlsext_host_name(ssl_.get(), serverName.c_str());
  if (session) SSL_set_session(ssl_.get(), session.get());
  SSL_set_connect_state(ssl_.get());
  return true;
}

bool TlsClient::ShakeHands() {
  for (;;) {
    int r = SSL_connect(ssl_.get());
    if (r == 1) return true;
    int e = SSL_get_error(ssl_.get(), r);
    // The limit applies to each wait anew, not to the handshake as a whole. When a wait fails, e
    // still holds the WANT code, which is how the message below tells a timeout from a failure.
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && WaitFor(e)) continue;
    handshake_.alert = alert_;
    handshake_.error = TakeErrors(e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE
                                      ? "handshake timed out"
                                      : "handshake failed (SSL error " + std::to_string(e) + ")");
    return false;
  }
}

void TlsClient::RecordHandshake() {
  SSL* ssl = ssl_.get();
  handshake_.ok = true;
  handshake_.version = SSL_get_version(ssl);
  handshake_.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
  // SSL_get_negotiated_group dereferences the session: never call it without one.
  if (SSL_get_session(ssl) != nullptr) {
    int nid = SSL_get_negotiated_group(ssl);
    // Groups without an object (OpenSSL 3.5's hybrid ML-KEM ones) come flagged unknown; their
    // lookup would queue an error that the next SSL_read's SSL_get_error reports as its own.
    const char* name = nid != 0 && (nid & TLSEXT_nid_unknown) == 0 ? OBJ_nid2sn(nid) : nullptr;
    if (name) handshake_.group = name;
    ERR_clear_error();
  }
  const unsigned char* proto = nullptr;
  unsigned protoLen = 0;
  SSL_get0_alpn_selected(ssl, &proto, &protoLen);
  // The protocol name is not null-terminated, hence the explicit length.
  if (proto) handshake_.alpn.assign(reinterpret_cast<const char*>(proto), protoLen);
  handshake_.peerSubject = SubjectOf(SSL_get0_peer_certificate(ssl));
  handshake_.certificateRequested = certificateRequested_;
  handshake_.resumed = SSL_session_reused(ssl) == 1;
}

TlsClient::~TlsClient() {
  // Skipped when the handshake did not finish or a fatal alert came in, since there is no working
  // session left to close.
  if (ssl_ && handshake_.ok && alert_ < 0) SSL_shutdown(ssl_.get());  // close_notify, no wait
  ERR_clear_error();
}

void TlsClient::Abort() {
  if (fd_ >= 0) {
    // Lingering enabled with a time of zero makes closing the descriptor send a reset. Freeing the
    // SSL object without SSL_shutdown is what leaves out close_notify.
    linger reset{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  ssl_.reset();
  socket_.Reset();
  fd_ = -1;
  handshake_.ok = false;
}

bool TlsClient::WaitFor(int sslError) const {
  pollfd p{fd_, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  // An error or hang-up on the socket also counts as ready, so the next SSL call reports it. A
  // timeout and a failed poll both give false.
  return poll(&p, 1, static_cast<int>(timeout_.count())) > 0;
}

bool TlsClient::Send(std::string_view data) {
  if (!handshake_.ok) return false;
  while (!data.empty()) {
    // Sends at most 16384 bytes at a time, the largest TLS record payload. After a WANT code data
    // is unchanged, so the retry passes the same bytes, as OpenSSL requires. Nothing reads the
    // peer's replies here; use Exchange for large echoed data.
    int n =
        SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), 16384)));
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    int e = SSL_get_error(ssl_.get(), n);
    if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !WaitFor(e)) {
      ERR_clear_error();
      return false;
    }
  }
  return true;
}

std::string TlsClient::Receive(size_t want) {
  std::string got;
  if (!handshake_.ok) return got;
  char buf[16384];
  while (got.size() < want) {
    // Never asks for more than is still wanted, so surplus bytes stay in the SSL object for the
    // next call. The result may be shorter than want.
    int n = SSL_read(ssl_.get(), buf, static_cast<int>(std::min(sizeof buf, want - got.size())));
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    int e = SSL_get_error(ssl_.get(), n);
    if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !WaitFor(e)) break;
  }
  ERR_clear_error();
  return got;
}

std::string TlsClient::Exchange(std::string_view data) {
  std::string got;
  if (!handshake_.ok) return got;
  char buf[16384];
  size_t sent = 0;
  // Each round tries one write and one read, and polls only when neither moved bytes. For 40000
  // bytes, full writes would be 16384, 16384 and 7232; reading in between keeps an echoing peer
  // from stalling on a full buffer.
  while (got.size() < data.size()) {
    bool progress = false, blockedOnWrite = false;
    if (sent < data.size()) {
      int n = SSL_write(ssl_.get(), data.data() + sent,
                        static_cast<int>(std::min<size_t>(data.size() - sent, 16384)));
      if (!StepGoesOn(ssl_.get(), n, progress, blockedOnWrite)) break;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    int n = SSL_read(ssl_.get(), buf, sizeof buf);
    if (!StepGoesOn(ssl_.get(), n, progress, blockedOnWrite)) break;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (progress) continue;
    // POLLOUT is requested only when OpenSSL is blocked on writing; a socket with room to send
    // would otherwise wake the poll at once, again and again.
    pollfd p{fd_, static_cast<short>(POLLIN | (blockedOnWrite ? POLLOUT : 0)), 0};
    if (poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) break;
  }
  ERR_clear_error();
  return got;
}

TlsSession TlsClient::Session() const {
  // A session from the callback comes first, because under TLS 1.3 the one on the connection
  // cannot be resumed until a ticket arrives. SSL_get1_session adds a reference, which the shared
  // pointer's deleter releases.
  if (latestSession_) return latestSession_;
  if (!ssl_ || !handshake_.ok) return nullptr;
  SSL_SESSION* s = SSL_get1_session(ssl_.get());
  return s ? TlsSession(s, SSL_SESSION_free) : nullptr;
}

std::string AlertName(int alert) {
  if (alert < 0) return "none";
  return SSL_alert_desc_string_long(alert);
}
