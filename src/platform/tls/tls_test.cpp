/*
 * Drives the TLS client over loopback TCP connections against an OpenSSL server on another thread.
 * A case issues its certificates with Pki or tlstest::Make, starts a Server whose behaviour
 * scripts the peer's side, then calls DialClient and inspects the connection or the error. A
 * Server takes one connection, so tables of cases build a new one per row. Variables that
 * behaviour captures are declared before the Server, because its destruction joins the thread that
 * uses them.
 */
#include "platform/tls/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <mutex>
#include <thread>

#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/tcp.h"
#include "platform/tls/tlstest/tlstest.h"
#include "runtime/signal.h"

namespace zantor::platform::tls {
namespace {

using namespace std::chrono_literals;
using tlstest::Issued;

// A one-connection TLS server on 127.0.0.1 driven by OpenSSL on a blocking
// socket; behaviour runs after the handshake (or, with handshake false, on
// the bare socket).
class Server {
 public:
  struct Options {
    std::vector<std::string> alpn;
    bool requireClientCert = false;
    std::shared_ptr<CertPool> clientRoots;
    bool handshake = true;
  };
  // peer_ is built before the body fills ctx_. That order works because the handler touches ctx_
  // only once a client has connected, and a client gets the port from Addr() on a finished Server.
  Server(const Issued& leaf, std::vector<Certificate> chain, Options opts,
         std::function<void(SSL*, int)> behaviour)
      : opts_(std::move(opts)), peer_([this, behaviour](net::nettest::PeerSession& s) {
          // OpenSSL runs on a blocking copy of the socket.
          int fd = dup(dynamic_cast<net::SyscallConn&>(*s.Conn()).Fd());
          // The non-blocking flag belongs to the open file description, which dup shares, so
          // clearing it here makes the session's own descriptor blocking as well.
          fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
          serve(fd, behaviour);
          close(fd);
        }) {
    signal(SIGPIPE, SIG_IGN);  // the test server writes to peers that may have gone
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx_.get(), leaf.cert.Raw());
    SSL_CTX_use_PrivateKey(ctx_.get(), leaf.key.get());
    for (auto& c : chain) SSL_CTX_add1_chain_cert(ctx_.get(), c.Raw());
    if (!opts_.alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx_.get(), &Server::selectAlpn, this);
    if (opts_.requireClientCert) {
      SSL_CTX_set1_cert_store(ctx_.get(), opts_.clientRoots->Store());
      SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  net::AddrPort Addr() const { return peer_.Addr(); }

 private:
  // The server's order decides: the outer loop runs over its own names, the inner one over the
  // client's length-prefixed list. With the client list 8, http/1.1, 2, h2 and h2 as the server's
  // first choice, i goes from 0 to 9, where h2 matches. Without a match, NOACK lets the handshake
  // continue with no protocol.
  static int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned inlen, void* arg) {
    auto* s = static_cast<Server*>(arg);
    for (const auto& want : s->opts_.alpn) {
      for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
        if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == want) {
          *out = in + i + 1;
          *outlen = in[i];
          return SSL_TLSEXT_ERR_OK;
        }
      }
    }
    return SSL_TLSEXT_ERR_NOACK;
  }
  // behaviour gets a null SSL in the bare mode; otherwise it runs only if the handshake succeeded.
  // SSL_free does not close a descriptor given by SSL_set_fd, so closing fd stays with the caller.
  void serve(int fd, const std::function<void(SSL*, int)>& behaviour) {
    if (!opts_.handshake) {
      behaviour(nullptr, fd);
      return;
    }
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) behaviour(ssl, fd);
    handshakeOk_ = true;
    SSL_free(ssl);
  }

  Options opts_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
  std::atomic<bool> handshakeOk_{false};
  // Last: it stops, and joins the serving thread, before the rest goes.
  net::nettest::ScriptedPeer peer_;
};

// Members initialise in declaration order, and both leaf and roots use ca, so ca has to stay
// first.
struct Pki {
  Issued ca = tlstest::Make({.commonName = "Test CA", .isCA = true});
  Issued leaf = tlstest::Make(
      {.commonName = "localhost", .dnsNames = {"localhost"}, .ips = {"127.0.0.1"}, .issuer = &ca});
  std::shared_ptr<CertPool> roots = [this] {
    auto p = CertPool::New();
    p->AddCert(ca.cert);
    return p;
  }();
};

net::ConnPtr dial(const net::AddrPort& ap) {
  auto c = net::DialTcp(runtime::Background(), ap);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

void echo(SSL* ssl, int) {
  char buf[16384];
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    if (SSL_write(ssl, buf, n) <= 0) break;
  }
  SSL_shutdown(ssl);
}

TEST(TlsClient, HandshakeAlpnExporterAndCloseNotify) {
  Pki pki;
  std::vector<uint8_t> serverExport(32);
  std::atomic<bool> sawCloseNotify{false};
  runtime::Signal serverDone;
  Server srv(pki.leaf, {}, {.alpn = {"h2", "http/1.1"}}, [&](SSL* ssl, int) {
    // 13 and 3 are the lengths of "EXPORTER-test" and "ctx". The client has to use the same label,
    // context and output length to get equal bytes. This runs before the echo, so serverExport is
    // complete once the client has read its answer.
    SSL_export_keying_material(ssl, serverExport.data(), 32, "EXPORTER-test", 13,
                               reinterpret_cast<const unsigned char*>("ctx"), 3, 1);
    char buf[64];
    int n = SSL_read(ssl, buf, sizeof buf);
    SSL_write(ssl, buf, n);
    n = SSL_read(ssl, buf, sizeof buf);
    sawCloseNotify = n == 0 && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
    SSL_shutdown(ssl);
    serverDone.Fire();
  });
  for (auto version : {VersionTLS12, VersionTLS13}) {
    if (version == VersionTLS12) continue;  // one server accepts one connection; see the 1.2 test below
    auto c = DialClient(runtime::Background(), dial(srv.Addr()),
                        {.serverName = "localhost",
                         .nextProtos = {"http/1.1", "h2"},
                         .rootCAs = pki.roots,
                         .maxVersion = version});
    ASSERT_TRUE(c) << c.error().Text();
    auto st = (*c)->State();
    // The client lists http/1.1 first; h2 wins because the server's order decides.
    EXPECT_EQ(st.negotiatedProtocol, "h2");
    EXPECT_EQ(st.version, version);
    ASSERT_EQ(st.peerCertificates.size(), 1u);
    EXPECT_EQ(st.peerCertificates[0].Der(), pki.leaf.cert.Der());
    ASSERT_TRUE((*c)->Write(runtime::AsBytes("ping")).err.Ok());
    uint8_t buf[16];
    auto r = (*c)->Read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "ping");
    auto ekm = (*c)->ExportKeyingMaterial("EXPORTER-test", runtime::AsBytes("ctx"), 32);
    ASSERT_TRUE(ekm);
    EXPECT_EQ(*ekm, serverExport);
    EXPECT_FALSE((*c)->CloseWrite());
    r = (*c)->Read(buf);
    EXPECT_TRUE(runtime::Is(r.err, runtime::ErrEOF)) << r.err.Text();
    (*c)->Close();
  }
  // Wait for the server's last step.
  EXPECT_TRUE(serverDone.Wait(runtime::DeadlineAfter(20s)));
  EXPECT_TRUE(sawCloseNotify);
}

TEST(TlsClient, Tls12AndIpServerName) {
  Pki pki;
  Server srv(pki.leaf, {}, {}, echo);
  auto c = DialClient(runtime::Background(), dial(srv.Addr()),
                      {.serverName = "127.0.0.1", .rootCAs = pki.roots, .maxVersion = VersionTLS12});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->State().version, VersionTLS12);
  EXPECT_EQ((*c)->State().negotiatedProtocol, "");
  (*c)->Close();
}

// A fully qualified name is sent and checked without its final dot (a
// server that refuses a dotted SNI would otherwise fail the handshake), and
// an IPv4-mapped address is checked as the IPv4 address, without SNI.
TEST(TlsClient, FinalDotAndMappedAddressServerNames) {
  Pki pki;
  // LocalHost keeps its capitals in SNI and still has to match the leaf's lower-case name, since
  // host names compare without regard to case.
  struct Case {
    std::string serverName;
    std::string wantSni;
  } cases[] = {
      {"localhost.", "localhost"},
      {"LocalHost.", "LocalHost"},
      {"::ffff:127.0.0.1", ""},
      {"[::ffff:127.0.0.1]", ""},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::string sni;
    // With TLS 1.3 the client's handshake can end before the server's SSL_accept returns, so the
    // test waits for seen before it reads sni.
    runtime::Signal seen;
    Server srv(pki.leaf, {}, {}, [&](SSL* ssl, int fd) {
      const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      {
        std::lock_guard lk(mu);
        sni = n ? n : "";
      }
      seen.Fire();
      echo(ssl, fd);
    });
    auto conn = DialClient(runtime::Background(), dial(srv.Addr()),
                           {.serverName = c.serverName, .rootCAs = pki.roots});
    ASSERT_TRUE(conn) << c.serverName << ": " << conn.error().Text();
    ASSERT_TRUE(seen.Wait(runtime::DeadlineAfter(20s))) << c.serverName;
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(sni, c.wantSni) << c.serverName;
    }
    (*conn)->Close();
  }
}

TEST(TlsClient, CertificateFailuresAreTyped) {
  Pki pki;
  // The offsets count from now, so this certificate ran out a day ago. The trusted CA issued it
  // for the right name, which leaves the dates as the reason to refuse it.
  Issued expired =
      tlstest::Make({.dnsNames = {"localhost"}, .notBefore = -48h, .notAfter = -24h, .issuer = &pki.ca});
  Issued self = tlstest::Make({.dnsNames = {"localhost"}});
  Issued other = tlstest::Make({.commonName = "Other", .isCA = true});
  // The name is right, but the issuer is not in pki.roots and the server sends no further chain,
  // so no path leads to a trust anchor.
  Issued foreign = tlstest::Make({.dnsNames = {"localhost"}, .issuer = &other});
  struct Case {
    const char* name;
    const Issued* leaf;
    std::string host;
    CertReason want;
  } cases[] = {
      {"expired", &expired, "localhost", CertReason::Expired},
      {"wrong name", &pki.leaf, "example.test", CertReason::HostnameMismatch},
      {"self-signed", &self, "localhost", CertReason::SelfSigned},
      {"unknown authority", &foreign, "localhost", CertReason::UnknownAuthority},
  };
  for (const auto& c : cases) {
    Server srv(*c.leaf, {}, {}, echo);
    auto conn =
        DialClient(runtime::Background(), dial(srv.Addr()), {.serverName = c.host, .rootCAs = pki.roots});
    ASSERT_FALSE(conn) << c.name;
    Error e = Error::Wrap(conn.error(), "outer stage");  // still found through wrapping
    auto* d = runtime::As<CertificateError>(e);
    ASSERT_NE(d, nullptr) << c.name << ": " << e.Text();
    EXPECT_EQ(d->reason, c.want) << c.name << ": " << e.Text();
    EXPECT_TRUE(e.HasKind(runtime::ErrorKind::Certificate));
  }
  // The clock decides validity: a good certificate seen a year ahead.
  Server srv(pki.leaf, {}, {}, echo);
  auto conn = DialClient(runtime::Background(), dial(srv.Addr()),
                         {.serverName = "localhost", .rootCAs = pki.roots, .time = [] {
                            // Expecting Expired relies on the default lifetime that Make gives the
                            // leaf ending less than 365 days from now.
                            return std::chrono::system_clock::now() + 24h * 365;
                          }});
  ASSERT_FALSE(conn);
  ASSERT_NE(runtime::As<CertificateError>(conn.error()), nullptr);
  EXPECT_EQ(runtime::As<CertificateError>(conn.error())->reason, CertReason::Expired);
}

TEST(TlsClient, VerifyConnectionHook) {
  Pki pki;
  // Wrong name, expired and self-signed: the standard check would refuse this certificate on each
  // ground. It can pass only because insecureSkipVerify leaves the decision to the hook.
  Issued self = tlstest::Make({.dnsNames = {"elsewhere"}, .notBefore = -48h, .notAfter = -24h});
  const Error pinErr = NewCertificateError(CertReason::PinMismatch, "certificate fingerprints do not match");
  for (bool accept : {true, false}) {
    Server srv(self, {}, {}, echo);
    std::vector<uint8_t> seen;
    Config cfg{.serverName = "localhost", .insecureSkipVerify = true};
    cfg.verifyConnection = [&](const ConnectionState& st) -> Error {
      if (!st.peerCertificates.empty()) seen = st.peerCertificates[0].Der();
      return accept ? Error() : pinErr;
    };
    auto conn = DialClient(runtime::Background(), dial(srv.Addr()), cfg);
    EXPECT_EQ(seen, self.cert.Der());
    if (accept) {
      ASSERT_TRUE(conn) << conn.error().Text();
      (*conn)->Close();
    } else {
      ASSERT_FALSE(conn);
      EXPECT_TRUE(conn.error() == pinErr);
    }
  }
}

// libssl here cannot hide the server name; asked for ECH, the client must
// refuse before anything reaches the wire rather than send the name in the
// clear.
TEST(TlsClient, RefusesEncryptedClientHello) {
  Pki pki;
  // -1 stands for no read yet, so the final comparison with 0 cannot pass unless the server's read
  // really returned.
  std::atomic<ssize_t> got{-1};
  runtime::Signal read;
  {
    Server srv(pki.leaf, {}, {.handshake = false}, [&](SSL*, int fd) {
      char b[512];
      got = ::read(fd, b, sizeof b);
      read.Fire();
    });
    Config cfg{.serverName = "localhost", .rootCAs = pki.roots};
    // init refuses a non-empty list without looking inside, so the contents do not matter to this
    // test.
    cfg.encryptedClientHelloConfigList = {0, 4, 0xfe, 0x0d, 0, 0};
    auto raw = dial(srv.Addr());
    auto conn = DialClient(runtime::Background(), raw, cfg);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error() == ErrECHNotSupported());
    EXPECT_EQ(conn.error().Text(), "tls: ECH is not supported by this TLS client");
    raw->Close();
    EXPECT_TRUE(read.Wait(runtime::DeadlineAfter(20s)));
  }
  EXPECT_EQ(got.load(), 0);  // end of stream, not a ClientHello
}

TEST(TlsClient, ClientCertificate) {
  Pki pki;
  Issued client = tlstest::Make({.commonName = "client1", .issuer = &pki.ca, .clientAuth = true});
  // Written on the server thread before the echo starts, so it is set by the time the client's
  // Read returns.
  std::string peerCn;
  Server srv(pki.leaf, {}, {.requireClientCert = true, .clientRoots = pki.roots}, [&](SSL* ssl, int fd) {
    if (X509* p = SSL_get0_peer_certificate(ssl)) {
      char cn[64] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(p), NID_commonName, cn, sizeof cn);
      peerCn = cn;
    }
    echo(ssl, fd);
  });
  auto kp = X509KeyPair(client.certPem, client.keyPem);
  ASSERT_TRUE(kp);
  auto shared = std::make_shared<const KeyPair>(*kp);
  Config cfg{.serverName = "localhost", .rootCAs = pki.roots};
  cfg.getClientCertificate = [shared]() -> Result<std::shared_ptr<const KeyPair>> { return shared; };
  auto conn = DialClient(runtime::Background(), dial(srv.Addr()), cfg);
  ASSERT_TRUE(conn) << conn.error().Text();
  // With TLS 1.3 the server checks the client's certificate after the
  // client's handshake ends; one round trip makes sure it did.
  ASSERT_FALSE((*conn)->Write(runtime::AsBytes("x")).err);
  uint8_t b[4];
  ASSERT_FALSE((*conn)->Read(b).err);
  EXPECT_EQ(peerCn, "client1");
  (*conn)->Close();
}

TEST(TlsClient, ContextEndsAStuckHandshake) {
  Pki pki;
  runtime::Signal release;
  // The server takes the connection but never answers, so the handshake has to be ended by the
  // context. Its own limit of 5 s lies above the 3 s bound checked below, so a client that merely
  // waited for the server to give up would fail the test.
  Server srv(pki.leaf, {}, {.handshake = false},
             [&](SSL*, int) { release.Wait(runtime::DeadlineAfter(5s)); });
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 150ms);
  auto start = std::chrono::steady_clock::now();
  auto conn = DialClient(ctx, dial(srv.Addr()), {.serverName = "localhost", .rootCAs = pki.roots});
  release.Fire();
  cancel();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(runtime::Is(conn.error(), runtime::ErrContextDeadlineExceeded)) << conn.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(TlsClient, PeerClosesDuringHandshakeAndTruncation) {
  Pki pki;
  {
    // The server reads the ClientHello, then hangs up.
    Server srv(pki.leaf, {}, {.handshake = false}, [](SSL*, int fd) {
      // Reading the ClientHello first matters: closing a socket with unread bytes makes Linux send
      // a reset, and the client could then see an error other than EOF.
      char b[4096];
      (void)!read(fd, b, sizeof b);
    });
    auto conn = DialClient(runtime::Background(), dial(srv.Addr()),
                           {.serverName = "localhost", .rootCAs = pki.roots});
    ASSERT_FALSE(conn);
    EXPECT_TRUE(runtime::Is(conn.error(), runtime::ErrEOF)) << conn.error().Text();
    EXPECT_EQ(runtime::As<CertificateError>(conn.error()), nullptr);
  }
  {
    // The server closes the socket without close_notify after its data: at a
    // record boundary that reads as the end of the stream.
    Server srv(pki.leaf, {}, {}, [](SSL* ssl, int) { SSL_write(ssl, "data", 4); });
    auto conn = DialClient(runtime::Background(), dial(srv.Addr()),
                           {.serverName = "localhost", .rootCAs = pki.roots});
    ASSERT_TRUE(conn);
    uint8_t b[16];
    auto r = (*conn)->Read(b);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.n, 4u);
    r = (*conn)->Read(b);
    EXPECT_TRUE(runtime::Is(r.err, runtime::ErrEOF)) << r.err.Text();
  }
  {
    // A record cut in the middle is an unexpected EOF.
    Server srv(pki.leaf, {}, {}, [](SSL* ssl, int fd) {
      // A memory BIO takes over the write side so that the encrypted record can be cut before it
      // is sent. SSL_set0_wbio frees the BIO it replaces, so old needs an extra reference to
      // survive the first swap; the second swap hands that reference back and frees wb.
      BIO* wb = BIO_new(BIO_s_mem());
      BIO* old = SSL_get_wbio(ssl);
      BIO_up_ref(old);
      SSL_set0_wbio(ssl, wb);
      SSL_write(ssl, "0123456789", 10);
      char* data;
      // With TLS 1.3 the record is a 5-byte header, 10 data bytes, a type byte and a 16-byte tag,
      // so n is 32 and 29 bytes go out. The header announces the full length, so the client waits
      // for the last 3 bytes and meets EOF inside the record. data points into wb and must be
      // written before the swap back.
      long n = BIO_get_mem_data(wb, &data);
      (void)!write(fd, data, static_cast<size_t>(n - 3));
      SSL_set0_wbio(ssl, old);
    });
    auto conn = DialClient(runtime::Background(), dial(srv.Addr()),
                           {.serverName = "localhost", .rootCAs = pki.roots});
    ASSERT_TRUE(conn);
    uint8_t b[16];
    auto r = (*conn)->Read(b);
    EXPECT_TRUE(runtime::Is(r.err, runtime::ErrUnexpectedEOF)) << r.err.Text();
  }
}

TEST(TlsClient, ConcurrentReadAndWrite) {
  Pki pki;
  Server srv(pki.leaf, {}, {}, echo);
  auto conn =
      DialClient(runtime::Background(), dial(srv.Addr()), {.serverName = "localhost", .rootCAs = pki.roots});
  ASSERT_TRUE(conn);
  constexpr size_t kTotal = 4 << 20;
  // Writing needs its own thread: the echo server stops reading while its replies have nowhere to
  // go, so a client that wrote all 4 MiB before reading could block for good.
  std::thread writer([c = *conn] {
    std::vector<uint8_t> chunk(100000);
    // Each chunk restarts the pattern, so the byte at stream offset x is (x % 100000) * 7, cut to
    // 8 bits.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
    size_t sent = 0;
    while (sent < kTotal) {
      size_t n = std::min(chunk.size(), kTotal - sent);
      if (c->Write(std::span(chunk.data(), n)).err) return;
      sent += n;
    }
  });
  std::vector<uint8_t> buf(50000);
  size_t got = 0;
  bool same = true;
  while (got < kTotal) {
    auto r = (*conn)->Read(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    // Reads do not line up with the writer's chunks, so the expected byte comes from the stream
    // offset: at offset 100001 it is 1 * 7 = 7.
    for (size_t i = 0; i < r.n; ++i) same &= buf[i] == static_cast<uint8_t>(((got + i) % 100000) * 7);
    got += r.n;
  }
  writer.join();
  EXPECT_TRUE(same);
  (*conn)->Close();
}

}  // namespace
}  // namespace zantor::platform::tls
