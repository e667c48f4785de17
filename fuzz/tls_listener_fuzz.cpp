// A TLS listener fed client bytes: server SSL objects made as the tunnel makes them
// (BuildServerContext, NewServerSsl), the handshake run inside the first read as the relay
// runs it. The first input byte picks one of a few listen sections (one or two certificates,
// ALPN, the client-certificate policies with CA pool and pinning, TLS 1.2 only) in its low
// bits, and in its top bit the transport: memory BIOs, or the relay's own TlsStream on one end
// of a socket pair whose other end holds the bytes; the rest is what the client sent.
//
// Seeds are whole client flights recorded against these sections: run the binary with
// QUILLGATE_TLS_SEEDS=<directory> to write a fresh set there.
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/openssl_ptr.h"
#include "fuzz_check.h"
#include "tls/server_context.h"
#include "loop/event_loop.h"
#include "relay/tls_stream.h"

namespace {

struct Identity {
  EvpPkeyPtr key;
  X509Ptr cert;
  std::string certPem, keyPem;
};

std::string ToPem(int (*write)(BIO*, void*), void* object) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  FUZZ_CHECK(write(bio.get(), object) == 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

int WriteCert(BIO* bio, void* cert) {
  return PEM_write_bio_X509(bio, static_cast<X509*>(cert));
}
int WriteKey(BIO* bio, void* key) {
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr,
                                  nullptr);
}

// A self-signed certificate for name, on a fresh key (EC P-256 or RSA 2048).
Identity MakeIdentity(const char* name, bool rsa) {
  Identity id;
  id.key.reset(rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                   : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  FUZZ_CHECK(id.key != nullptr);
  id.cert.reset(X509_new());
  X509* cert = id.cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365 * 20);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, id.key.get());
  std::string san = std::string("DNS:") + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  FUZZ_CHECK(X509_sign(cert, id.key.get(), EVP_sha256()) > 0);
  id.certPem = ToPem(WriteCert, cert);
  id.keyPem = ToPem(WriteKey, id.key.get());
  return id;
}

CertKeyPair PairOf(const Identity& id, const char* file) {
  return CertKeyPair{file, "", id.certPem, id.keyPem, ""};
}

// Kept for the life of the process and never destroyed: OpenSSL's own exit handler runs first
// and forgets how to free a context's extra data, which would then show as a leak.
auto& contexts = *new std::vector<std::unique_ptr<ServerContext>>;
auto& clientId = *new Identity;
auto& loop = *new EventLoop;  // only registers the sockets; never run

void BuildContexts() {
  Identity ec = MakeIdentity("a.example", false);
  Identity rsa = MakeIdentity("b.example", true);
  clientId = MakeIdentity("client.example", false);
  List<CertItem> clientCa = std::vector<CertItem>{{"client-ca.pem", clientId.certPem}};

  std::vector<TCPListen> sections(5);
  sections[0].Certs = std::vector{PairOf(ec, "ec.pem")};
  sections[1].Certs = std::vector{PairOf(ec, "ec.pem"), PairOf(rsa, "rsa.pem")};
  sections[1].Custom =
      "nextProtos: h2, http/1.1; minVersion: tls1.2; curvePreferences: x25519, p256";
  sections[2].Certs = std::vector{PairOf(rsa, "rsa.pem")};
  sections[2].ClientAuth = "required";
  sections[2].ClientVerify = "cert";
  sections[2].CADatas = clientCa;
  sections[2].Custom =
      "maxVersion: tls1.2; sessionTicketsDisabled: true; "
      "cipherSuites: ecdhe_rsa-aes_128_gcm_sha256, rsa-aes_128_cbc_sha, "
      "ecdhe_rsa-chacha20_poly1305_sha256";
  sections[3].Certs = std::vector{PairOf(rsa, "rsa.pem"), PairOf(ec, "ec.pem")};
  sections[3].ClientAuth = "request";
  sections[3].ClientVerify = "cert";
  sections[3].CADatas = clientCa;
  sections[3].Custom = "maxVersion: tls1.2";
  sections[4].Certs = std::vector{PairOf(ec, "ec.pem")};
  sections[4].ClientAuth = "optional";
  sections[4].CADatas = clientCa;
  sections[4].Custom = "nextProtos: imap; sessionTicketsDisabled: false";
  for (const TCPListen& listen : sections) {
    ServerBuild build = BuildServerContext(listen, "127.0.0.1:443", true);
    FUZZ_CHECK(!build.InvalidCustom && !build.Unusable && build.Warnings.empty());
    contexts.push_back(std::move(build.Context));
  }
}

// Runs the server side on the client's bytes until it needs more than it was given.
void Serve(const ServerContext& context, const uint8_t* data, size_t size) {
  SslPtr ssl = NewServerSsl(context);
  FUZZ_CHECK(ssl != nullptr);
  BIO* in = BIO_new_mem_buf(data, static_cast<int>(size));
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  char buf[4096];
  for (int round = 0; round < 16; ++round) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    (void)BIO_reset(out);
    if (n > 0) continue;
    int err = SSL_get_error(ssl.get(), n);
    if (err != SSL_ERROR_WANT_WRITE) break;
  }
  ERR_clear_error();
}

// The same through TlsStream, on a socket pair, as the relay drives it: the handshake step by
// step, then reads. The client's bytes wait in the socket, then its end of the stream follows.
void ServeStream(const ServerContext& context, const uint8_t* data, size_t size) {
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = write(fds[1], data + sent, size - sent);
    FUZZ_CHECK(n > 0);  // inputs are smaller than the socket's buffer
    sent += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  TlsStream stream(loop, Fd(fds[0]), NewServerSsl(context));
  Io shaken = Io::kBlocked;
  for (int round = 0; round < 16 && shaken == Io::kBlocked; ++round) {
    // Everything the client will ever send is in the socket: a step that waits to read has
    // nothing more coming.
    if (!stream.ReadReady() && stream.ReadNeeds() == SocketNeeds::kReadable) break;
    shaken = stream.TryHandshake();
  }
  char buf[4096];
  for (int round = 0; round < 16 && shaken == Io::kDone; ++round) {
    size_t n = 0;
    Io result = stream.ReadSome(buf, sizeof buf, n);
    if (result == Io::kDone) {
      FUZZ_CHECK(n > 0 && n <= sizeof buf);
      continue;
    }
    // Everything the client will ever send is in the socket: waiting would be for nothing.
    if (result != Io::kBlocked) break;
  }
  stream.Close();
  close(fds[1]);
}

// The client of a seed: unverifying, with a version bound, an ALPN offer and the client
// certificate when asked.
SslCtxPtr SeedClientContext(const char* alpn, int maxVersion, bool clientCert) {
  SslCtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_NONE, nullptr);
  if (maxVersion) SSL_CTX_set_max_proto_version(cctx.get(), maxVersion);
  if (clientCert) {
    SSL_CTX_use_certificate(cctx.get(), clientId.cert.get());
    SSL_CTX_use_PrivateKey(cctx.get(), clientId.key.get());
  }
  if (alpn) {
    std::string wire = std::string(1, static_cast<char>(strlen(alpn))) + alpn;
    SSL_CTX_set_alpn_protos(cctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  return cctx;
}

// Seed making: a real client's bytes to each section, the server answering in memory.
std::string RecordClient(const ServerContext& context, const char* serverName, const char* alpn,
                         int maxVersion, bool clientCert) {
  SslCtxPtr cctx = SeedClientContext(alpn, maxVersion, clientCert);
  SslPtr client(SSL_new(cctx.get()));
  SslPtr server = NewServerSsl(context);
  if (serverName) SSL_set_tlsext_host_name(client.get(), serverName);
  SSL_set_connect_state(client.get());
  BIO *c2s = BIO_new(BIO_s_mem()), *s2c = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(c2s, -1);
  BIO_set_mem_eof_return(s2c, -1);
  BIO_up_ref(c2s);
  BIO_up_ref(s2c);
  SSL_set_bio(client.get(), s2c, c2s);
  SSL_set_bio(server.get(), c2s, s2c);
  std::string sent;
  char buf[16384];
  auto drain = [&](BIO* bio, std::string* into) {
    // Reading c2s takes the bytes from the server, so copy them back in after recording.
    std::string chunk;
    int n;
    while ((n = BIO_read(bio, buf, sizeof buf)) > 0) chunk.append(buf, static_cast<size_t>(n));
    if (into) *into += chunk;
    if (!chunk.empty()) BIO_write(bio, chunk.data(), static_cast<int>(chunk.size()));
  };
  bool wrote = false;
  for (int round = 0; round < 32; ++round) {
    if (SSL_is_init_finished(client.get()) && !wrote) {
      SSL_write(client.get(), "hello", 5);
      SSL_shutdown(client.get());
      wrote = true;
    } else {
      SSL_do_handshake(client.get());
    }
    drain(c2s, &sent);
    SSL_read(server.get(), buf, sizeof buf);
    drain(s2c, nullptr);
  }
  ERR_clear_error();
  return sent;
}

void WriteSeeds(const std::string& dir) {
  struct Seed {
    const char* file;
    uint8_t section;
    const char* serverName;
    const char* alpn;
    int maxVersion;
    bool clientCert;
  };
  const Seed seeds[] = {
      {"tls13-plain", 0, nullptr, nullptr, 0, false},
      {"tls13-sni-alpn", 1, "b.example", "h2", 0, false},
      {"tls12-sni-alpn", 1, "a.example", "http/1.1", TLS1_2_VERSION, false},
      {"tls12-client-cert-required", 2, nullptr, nullptr, TLS1_2_VERSION, true},
      {"tls12-client-cert-request", 3, "a.example", nullptr, TLS1_2_VERSION, true},
      {"tls12-no-client-cert", 3, nullptr, nullptr, TLS1_2_VERSION, false},
      {"tls13-client-cert-optional", 4, nullptr, "imap", 0, true},
  };
  for (const Seed& s : seeds) {
    std::string bytes =
        RecordClient(*contexts[s.section], s.serverName, s.alpn, s.maxVersion, s.clientCert);
    std::ofstream(dir + "/" + s.file, std::ios::binary) << static_cast<char>(s.section) << bytes;
    std::ofstream(dir + "/stream-" + s.file, std::ios::binary)
        << static_cast<char>(s.section | 0x80) << bytes;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  BuildContexts();
  if (const char* dir = getenv("QUILLGATE_TLS_SEEDS")) {
    WriteSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ServerContext& context = *contexts[(data[0] & 0x7f) % contexts.size()];
  if (data[0] & 0x80)
    ServeStream(context, data + 1, size - 1);
  else
    Serve(context, data + 1, size - 1);
  return 0;
}
