// Our TLS client against OpenSSL's own client (libssl), in one run:
// - full TLS 1.3 handshakes (X25519, ECDSA P-256 certificate, chain check)
//   with the same local libssl server over TCP on 127.0.0.1;
// - bulk writes of 16 KiB records (AES-128-GCM) into a sink that discards,
//   which measures the record layer alone.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <atomic>
#include <thread>

#include "platform/utls/conn.h"
#include "platform/utls/test_support.h"

namespace zantor::platform::utls {
namespace {

using testing::Cert;
using testing::MakeCert;

// Holds what the handshake and bulk benchmarks share: one libssl server on a loopback port, the
// authority that signed its certificate, and a verifier and a libssl client context that both
// trust that authority. The server serves one connection at a time and goes back to accept only
// when the client hangs up, so each benchmark must close its connection before the next one can
// finish a handshake. Members initialise in declaration order, so ca has to stay above leaf and
// verifier.
struct Fixture {
  Cert ca = MakeCert({.commonName = "Bench Root", .dnsName = "", .isCa = true});
  Cert leaf = MakeCert({.commonName = "localhost"}, &ca);
  std::shared_ptr<CertificateVerifier> verifier = CertPoolVerifier::FromPem(ca.certPem);
  SSL_CTX* serverCtx = nullptr;
  SSL_CTX* clientCtx = nullptr;
  int listenFd = -1;
  int port = 0;
  std::thread server;

  Fixture() {
    serverCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(serverCtx, leaf.cert);
    SSL_CTX_use_PrivateKey(serverCtx, leaf.key);
    // Both contexts offer just this suite, so the libssl client and the server cannot settle on
    // another cipher.
    SSL_CTX_set_ciphersuites(serverCtx, "TLS_AES_128_GCM_SHA256");
    // Without tickets the server sends nothing after the handshake, which leaves no extra record
    // in the timing or waiting unread on the client's socket.
    SSL_CTX_set_num_tickets(serverCtx, 0);
    clientCtx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(clientCtx, SSL_VERIFY_PEER, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(clientCtx), ca.cert);
    SSL_CTX_set_ciphersuites(clientCtx, "TLS_AES_128_GCM_SHA256");
    listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed sin_port asks the kernel for a free port, which getsockname reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
    ::listen(listenFd, 64);
    // One server thread: handshake, wait for the client to hang up.
    server = std::thread([this] {
      for (;;) {
        int fd = ::accept(listenFd, nullptr, nullptr);
        // The destructor's shutdown makes accept fail, and that is the thread's only way out.
        if (fd < 0) return;
        SSL* ssl = SSL_new(serverCtx);
        SSL_set_fd(ssl, fd);
        // A failed handshake only drops this connection; the loop goes on to the next client.
        if (SSL_accept(ssl) == 1) {
          char b[1];
          // Blocks until the client closes. A single byte of application data would also end it,
          // so the bulk benchmarks must keep their records off the socket.
          SSL_read(ssl, b, 1);
        }
        SSL_free(ssl);
        ::close(fd);
      }
    });
  }
  ~Fixture() {
    ::shutdown(listenFd, SHUT_RDWR);
    ::close(listenFd);
    // The join waits for the connection in hand to end, and the contexts are freed after it
    // because the thread uses serverCtx.
    server.join();
    SSL_CTX_free(serverCtx);
    SSL_CTX_free(clientCtx);
  }
};
// Built on first use, so a run that selects no benchmark calling it starts no server.
Fixture& F() {
  static Fixture f;
  return f;
}

// Each iteration covers the TCP connect, building the hello, the chain check and the server's half
// of the handshake. Real time is used because the server works on another thread, whose CPU time
// would not show in this one's.
void BM_Handshake_Ours(benchmark::State& state) {
  Config cfg;
  cfg.serverName = "localhost";
  cfg.verifier = F().verifier;
  for (auto _ : state) {
    auto conn = testing::DialLocal(F().port);
    auto c = UConn::UClient(conn, cfg, HelloChrome120());
    if (c->Handshake(runtime::Background())) state.SkipWithError("handshake failed");
    // Closing the socket ends the server's one-byte read and frees its only thread for the next
    // iteration.
    conn->Close();
  }
}
BENCHMARK(BM_Handshake_Ours)->UseRealTime();

void BM_Handshake_Libssl(benchmark::State& state) {
  for (auto _ : state) {
    auto conn = testing::DialLocal(F().port);
    SSL* ssl = SSL_new(F().clientCtx);
    SSL_set_fd(ssl, conn->Fd());
    // This only sends the name; SSL_set1_host is what makes the certificate be checked against it,
    // to match the work of our client.
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) != 1) state.SkipWithError("handshake failed");
    SSL_free(ssl);
    // SSL_set_fd does not hand over the descriptor, so SSL_free leaves the socket open and it is
    // closed here.
    conn->Close();
  }
}
BENCHMARK(BM_Handshake_Libssl)->UseRealTime();

// A Conn that forwards to a socket until told to discard writes.
class SwitchConn : public testing::FdConn {
 public:
  using FdConn::FdConn;
  net::IoResult Write(std::span<const uint8_t> p) override {
    // Reporting the full length makes the TLS layer take the record as sent, so encryption is paid
    // for and the socket is not.
    if (discard) return {p.size(), {}};
    return FdConn::Write(p);
  }
  bool discard = false;
};

void BM_Bulk_Ours(benchmark::State& state) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(F().port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  auto conn = std::make_shared<SwitchConn>(fd);
  Config cfg;
  cfg.serverName = "localhost";
  cfg.verifier = F().verifier;
  auto c = UConn::UClient(conn, cfg, HelloChrome120());
  if (c->Handshake(runtime::Background())) {
    state.SkipWithError("handshake failed");
    return;
  }
  // Set only after the handshake, whose messages must reach the real server.
  conn->discard = true;
  Bytes buf(16384, 'x');
  for (auto _ : state) {
    if (c->Write(buf).err) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
  conn->Close();
}
// No real time here: nothing in the loop waits for a peer, so CPU time gives the rate.
BENCHMARK(BM_Bulk_Ours);

void BM_Bulk_Libssl(benchmark::State& state) {
  auto conn = testing::DialLocal(F().port);
  SSL* ssl = SSL_new(F().clientCtx);
  SSL_set_fd(ssl, conn->Fd());
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (SSL_connect(ssl) != 1) {
    state.SkipWithError("handshake failed");
    return;
  }
  // Replaces only the write side; the SSL takes ownership of the null BIO, which accepts and drops
  // what it is given. The read side stays on the socket.
  SSL_set0_wbio(ssl, BIO_new(BIO_s_null()));
  // 16384 bytes is the largest plaintext TLS allows in one record, so each SSL_write fills exactly
  // one.
  std::string buf(16384, 'x');
  for (auto _ : state) {
    if (SSL_write(ssl, buf.data(), int(buf.size())) <= 0) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
  SSL_free(ssl);
  conn->Close();
}
BENCHMARK(BM_Bulk_Libssl);

}  // namespace
}  // namespace zantor::platform::utls

namespace zantor::platform::utls {
namespace {
// The null connection is enough because the hello is built and never sent; this isolates one part
// of the cost seen in BM_Handshake_Ours.
void BM_Part_BuildHello(benchmark::State& state) {
  Config cfg;
  cfg.serverName = "localhost";
  for (auto _ : state) {
    auto c = UConn::UClient(nullptr, cfg, HelloChrome120());
    c->BuildHandshakeState();
  }
}
BENCHMARK(BM_Part_BuildHello);
void BM_Part_Verify(benchmark::State& state) {
  // Only the leaf is passed, as the server sends it; the root comes from the verifier's own pool.
  std::vector<tls::Certificate> chain = {tls::Certificate::FromX509(F().leaf.cert)};
  for (auto _ : state) {
    if (F().verifier->Verify(chain, "localhost", std::chrono::system_clock::now()))
      state.SkipWithError("verify");
  }
}
BENCHMARK(BM_Part_Verify);
}  // namespace
}  // namespace zantor::platform::utls
