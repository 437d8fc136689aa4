// Throughput of one connection writing 16 KiB inner TLS records:
// - BM_PlainTLS: through our TLS 1.3 client (one encryption per record);
// - BM_VisionDirect: through a Vision stream after its direct switch (the
//   records go out on the raw connection beneath the outer session).
// The server reads and discards; read the bytes per second.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include "platform/utls/test_support.h"
#include "transport/vless/vision/vision.h"
#include "transport/vless/vless.h"

namespace {

namespace utls = zantor::platform::utls;
namespace vless = zantor::transport::vless;
using Bytes = std::vector<uint8_t>;

// Size of a whole inner record, its 5-byte header included, so 16379 bytes are payload.
constexpr size_t kRecord = 16 * 1024;

struct Pki {
  utls::testing::Cert ca = utls::testing::MakeCert({.commonName = "Test Root", .dnsName = "", .isCa = true});
  utls::testing::Cert leaf = utls::testing::MakeCert({.commonName = "localhost"}, &ca);
};
Pki& pki() {
  static Pki p;
  return p;
}

// Trusts only the test root, so the outer handshake does a real chain and name check in both
// benchmarks.
utls::Config clientConfig() {
  utls::Config cfg;
  cfg.serverName = "localhost";
  cfg.verifier = utls::CertPoolVerifier::FromPem(pki().ca.certPem);
  return cfg;
}

// The header describes a complete application-data record: 16384 - 5 = 16379 = 0x3FFB, so r[3] is
// 0x3F and r[4] is 0xFB. The body is filler, not real ciphertext.
Bytes record() {
  Bytes r(kRecord, 0x5a);
  r[0] = 0x17, r[1] = 3, r[2] = 3, r[3] = uint8_t((kRecord - 5) >> 8), r[4] = uint8_t(kRecord - 5);
  return r;
}

void discard(int fd) {
  char buf[65536];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

void BM_PlainTLS(benchmark::State& state) {
  auto [conn, fd] = utls::testing::SocketPair();
  // Tickets are off because the client only writes after the handshake and would leave them
  // unread.
  utls::testing::SslServer srv(fd, pki().leaf, nullptr, [](SSL_CTX* c) { SSL_CTX_set_num_tickets(c, 0); },
                               [](SSL* ssl) {
                                 char buf[65536];
                                 while (SSL_read(ssl, buf, sizeof buf) > 0) {
                                 }
                               });
  auto c = utls::UConn::Client(conn, clientConfig());
  if (c->Handshake(zantor::runtime::Background())) {
    state.SkipWithError("handshake");
    return;
  }
  Bytes r = record();
  for (auto _ : state) {
    if (c->Write(r).err) {
      state.SkipWithError("write");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRecord));
  // Close comes before Join, since the server's read loop ends only when the client hangs up.
  c->Close();
  srv.Join();
}

// The server lambda plays the far end of a scripted exchange: it takes the request header and one
// frame, answers with a ServerHello, takes one more frame, then drains the raw socket. Its reads
// and the client's writes below must stay in step, so change both together.
void BM_VisionDirect(benchmark::State& state) {
  std::array<uint8_t, 16> id{};
  id.fill(3);
  auto [conn, fd] = utls::testing::SocketPair();
  utls::testing::SslServer srv(
      fd, pki().leaf, nullptr, [](SSL_CTX* c) { SSL_CTX_set_num_tickets(c, 0); },
      [&](SSL* ssl) {
        auto readN = [&](size_t n) {
          Bytes b(n);
          size_t got = 0;
          while (got < n) {
            int k = SSL_read(ssl, b.data() + got, int(n - got));
            if (k <= 0) return Bytes{};
            got += size_t(k);
          }
          return b;
        };
        // A frame is a command byte, a two-byte content length and a two-byte padding length, then
        // both parts; the first one has the 16 id bytes in front. Header bytes 0, 0, 100, 0, 20
        // would make it skip 120 bytes.
        auto frame = [&](bool first) {
          Bytes h = readN(first ? 21 : 5);
          size_t o = first ? 16 : 0;
          readN((size_t(h[o + 1]) << 8 | h[o + 2]) + (size_t(h[o + 3]) << 8 | h[o + 4]));
        };
        // The request header's length follows from the addons and the address "a.b" given to the
        // client below; changing either moves this count and every frame boundary after it.
        readN(44);
        frame(true);
        // The response header and a frame with a TLS 1.3 ServerHello.
        Bytes sh = {0x16, 3, 3, 0, 82, 2, 0, 0, 78, 3, 3};
        sh.resize(sh.size() + 32, 1);
        sh.push_back(32);
        sh.resize(sh.size() + 32, 2);
        for (uint8_t b : std::initializer_list<uint8_t>{0x13, 1, 0, 0, 6, 0, 0x2b, 0, 2, 3, 4}) sh.push_back(b);
        Bytes out = {0, 0};
        out.insert(out.end(), id.begin(), id.end());
        // The same five-byte frame header, with no padding. The high length byte can be 0 because
        // the 87 bytes fit in the low one.
        for (uint8_t b : std::initializer_list<uint8_t>{0, 0, uint8_t(sh.size()), 0, 0}) out.push_back(b);
        out.insert(out.end(), sh.begin(), sh.end());
        SSL_write(ssl, out.data(), int(out.size()));
        frame(false);  // the direct frame; the rest comes raw
        // Reads the descriptor beneath the SSL, as these bytes no longer belong to the outer
        // session, until the client closes.
        discard(SSL_get_fd(ssl));
      });
  auto outer = utls::UConn::Client(conn, clientConfig());
  if (outer->Handshake(zantor::runtime::Background())) {
    state.SkipWithError("handshake");
    return;
  }
  vless::Client client;
  client.uuid = id;
  client.addons = vless::Addons{std::string(vless::XRV), {}};
  auto v = vless::NewConn(outer, client, *vless::DomainAddr("a.b", 443, false, false));
  if (!v) {
    state.SkipWithError("vision");
    return;
  }
  // Only the record type, version and handshake type of a ClientHello are set. The server waits
  // for this frame before it answers.
  Bytes hello(100, 0);
  hello[0] = 0x16, hello[1] = 3, hello[2] = 1, hello[5] = 1;
  (*v)->Write(hello);
  // Reading all 5 + 82 bytes lets the Vision stream see that TLS 1.3 was chosen before the next
  // write, which the direct switch depends on.
  Bytes got(87);  // the ServerHello
  zantor::runtime::ReadFull(**v, got);
  // One record is written before the loop, so the switch itself is neither timed nor counted.
  Bytes r = record();
  (*v)->Write(r);  // the switch
  for (auto _ : state) {
    if ((*v)->Write(r).err) {
      state.SkipWithError("write");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRecord));
  (*v)->Close();
  srv.Join();
}

// Wall time, because the writer can be held back by the server thread draining the socket pair.
BENCHMARK(BM_PlainTLS)->UseRealTime();
BENCHMARK(BM_VisionDirect)->UseRealTime();

}  // namespace
