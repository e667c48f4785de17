/*
 * Builds TLS contexts from fixture files and runs a client and a server handshake against each
 * other on one thread. Each side writes into its half of a BIO pair and the other reads from
 * there, so the two are stepped in turns until both finish, both fail or the round limit is
 * reached. An info callback stores alert codes in an int that the returned Handshake shares.
 */
#include "support/memory_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

void RecordAlert(const SSL* ssl, int where, int ret) {
  if (!(where & SSL_CB_READ_ALERT)) return;
  // The low byte of ret is the alert's description, the byte above it the level: 0x0228, a fatal
  // handshake_failure, is stored as 40.
  if (auto* alert = static_cast<int*>(SSL_get_app_data(ssl))) *alert = ret & 0xff;
}

// One step of a side still shaking hands: true once it is done, false while it waits;
// failed is set when it gave up.
bool Step(SSL* ssl, bool& failed) {
  int rc = SSL_do_handshake(ssl);
  if (rc == 1) return true;
  int err = SSL_get_error(ssl, rc);
  // Wanting to read or write only means that the peer has to take its turn first.
  if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failed = true;
  return false;
}

}  // namespace

std::string FixturePath(const std::string& name) {
  return std::string(QUILLGATE_FIXTURE_DIR) + "/" + name;
}

SslCtxPtr MakeServerContext(const std::string& certFile, const std::string& keyFile) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), FixturePath(certFile).c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), FixturePath(keyFile).c_str(), SSL_FILETYPE_PEM) != 1)
    return nullptr;
  return ctx;
}

SslCtxPtr MakeClientContext() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (ctx) SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

Handshake ShakeHands(SSL_CTX* server, SSL_CTX* client, SSL_SESSION* resume) {
  Handshake hs;
  hs.client.reset(SSL_new(client));
  hs.server.reset(SSL_new(server));
  BIO* clientBio = nullptr;
  BIO* serverBio = nullptr;
  if (!hs.client || !hs.server || !BIO_new_bio_pair(&clientBio, 0, &serverBio, 0)) return hs;
  // Each SSL takes ownership of its BIO here, so nothing frees them separately.
  SSL_set_bio(hs.client.get(), clientBio, clientBio);
  SSL_set_bio(hs.server.get(), serverBio, serverBio);
  SSL_set_connect_state(hs.client.get());
  SSL_set_accept_state(hs.server.get());
  hs.clientAlert = std::make_shared<int>(-1);
  // The SSL keeps a bare pointer; the int lives on the heap, so its address holds when the
  // Handshake is moved.
  SSL_set_app_data(hs.client.get(), hs.clientAlert.get());
  SSL_set_info_callback(hs.client.get(), RecordAlert);
  if (resume) SSL_set_session(hs.client.get(), resume);

  bool clientDone = false, serverDone = false, clientFailed = false, serverFailed = false;
  // A handshake takes a few flights; the bound only stops a stuck pair.
  for (int round = 0; round < 32 && !(clientDone && serverDone); ++round) {
    // A side that failed is not stepped again, but the other still is, so it can read an alert
    // left in the BIO pair.
    if (!clientDone && !clientFailed) clientDone = Step(hs.client.get(), clientFailed);
    if (!serverDone && !serverFailed) serverDone = Step(hs.server.get(), serverFailed);
    if (clientFailed && serverFailed) break;
  }
  hs.ok = clientDone && serverDone && !clientFailed && !serverFailed;
  if (hs.ok) {
    char byte;
    SSL_read(hs.client.get(), &byte, 1);  // takes in what followed the handshake (tickets)
  }
  // Errors left in this thread's queue would mislead a later SSL_get_error.
  ERR_clear_error();
  return hs;
}
