/*
 * Exercises the MASQUE tunnel from its smallest parts up to a whole HTTP/2 session. The packet
 * tests feed hand-built IPv4 and IPv6 headers to the helpers and compare bytes, sizes and exact
 * error texts, so rewording a message breaks them. Capsules are read from memory, and the TLS
 * tests look at the configuration and the key check without a network. The two tunnel tests give
 * ConnectTunnelH2 a dial function that runs the TLS handshake itself: one peer echoes the request
 * body, the other refuses the handshake.
 */
#include "transport/masque/masque.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/h3/client.h"
#include "platform/http/h2test/server.h"
#include "platform/net/tcp.h"
#include "platform/tls/tlstest/ssl_relay.h"
#include "platform/tls/tlstest/tlstest.h"

namespace zantor::transport::masque {
namespace {

namespace ptls = platform::tls;

// The shared pointer frees the key through OpenSSL's own function. Two calls give two different
// keys, which the certificate test relies on.
std::shared_ptr<EVP_PKEY> newKey() {
  return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// An IPv4 header (20 bytes, TTL ttl, a valid checksum) followed by n bytes.
Bytes ipv4(uint8_t ttl, size_t total) {
  // The total includes the header: ipv4(64, 60) is 20 header bytes and 40 bytes of 0xab. It must
  // be at least 20, or the header copy would run past the vector.
  Bytes p(total, 0xab);
  const uint8_t h[20] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, ttl, 17, 0, 0,
                         172, 16, 0, 2, 10, 0, 0, 1};
  std::copy(h, h + 20, p.begin());
  // The checksum bytes in h are still zero here, as the sum requires.
  uint16_t c = ChecksumFinish(ChecksumAdd(std::span(p).first(20)));
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  return p;
}

// Sets just the version and the hop limit. Payload length and addresses stay zero, which is enough
// for checks that look at version, size and hop limit.
Bytes ipv6(uint8_t hops, size_t total) {
  Bytes p(total, 0);
  p[0] = 0x60;
  p[7] = hops;
  return p;
}

TEST(MasquePacket, OutgoingTtlStepsDownWithItsChecksum) {
  auto p = ipv4(64, 60);
  ASSERT_FALSE(PrepareOutgoing(p));
  EXPECT_EQ(p[8], 63);
  // A header with a correct checksum sums to 0xffff, and the complement of that is 0.
  EXPECT_EQ(ChecksumFinish(ChecksumAdd(std::span(p).first(20))), 0) << "the header sums to all ones";
  // The checksum against a known header: 64 -> 63 moves it by 0x0100.
  auto q = ipv4(64, 60);
  // The TTL is the high byte of its 16-bit word, so one step down lowers the sum by 0x0100 and
  // raises its complement by as much. For this header the checksum goes from 0xc49d to 0xc59d.
  uint16_t before = uint16_t(q[10] << 8 | q[11]);
  ASSERT_FALSE(PrepareOutgoing(q));
  EXPECT_EQ(uint16_t(q[10] << 8 | q[11]), uint16_t(before + 0x0100));

  // An empty err means the packet must be accepted; the empty packet is such a case.
  struct Case {
    const char* name;
    Bytes pkt;
    std::string err;
  } cases[] = {
      {"TTL 1", ipv4(1, 40), "connect-ip: datagram TTL too small: 1"},
      {"TTL 0", ipv4(0, 40), "connect-ip: datagram TTL too small: 0"},
      {"short IPv4", Bytes{0x45, 0, 0}, "connect-ip: IPv4 packet too short"},
      {"hop limit 1", ipv6(1, 40), "connect-ip: datagram Hop Limit too small: 1"},
      {"short IPv6", ipv6(9, 39), "connect-ip: IPv6 packet too short"},
      {"version 5", Bytes{0x50, 1, 2}, "connect-ip: unknown IP versions: 5"},
      {"empty", Bytes{}, ""},
      {"hop limit 9", ipv6(9, 40), ""},
  };
  // The loop takes a mutable reference because PrepareOutgoing edits the packet in place.
  for (auto& c : cases) {
    auto e = PrepareOutgoing(c.pkt);
    EXPECT_EQ(e ? e.Text() : "", c.err) << c.name;
  }
  auto v6 = ipv6(9, 40);
  PrepareOutgoing(v6);
  EXPECT_EQ(v6[7], 8);
}

TEST(MasquePacket, IncomingChecks) {
  // One byte below the IPv4 minimum; the 39-byte IPv6 case below does the same for its 40.
  Bytes short4(19, 0);
  short4[0] = 0x45;
  struct Case {
    Bytes pkt;
    std::string err;
  } cases[] = {
      {short4, "connect-ip: malformed datagram: too short"},
      {ipv4(5, 20), ""},
      {ipv6(5, 39), "connect-ip: malformed datagram: too short"},
      {ipv6(5, 40), ""},
      {{}, "connect-ip: empty packet"},
      {{0x70}, "connect-ip: unknown IP versions: 7"},
  };
  for (auto& c : cases) {
    auto e = CheckIncoming(c.pkt);
    EXPECT_EQ(e ? e.Text() : "", c.err);
  }
}

TEST(MasquePacket, IcmpTooLargeAnswersTheSender) {
  auto v4 = ComposeICMPTooLarge(ipv4(64, 1400), 1280);
  // The 1,400-byte packet is cut to fit: 20 bytes of IP header, 8 of ICMP header and 548 of quoted
  // packet make 576.
  ASSERT_EQ(v4.size(), 576u);
  EXPECT_EQ(ChecksumFinish(ChecksumAdd(std::span(v4).first(20))), 0);
  // The ICMP checksum covers everything after the IP header, the quoted packet included, so it is
  // checked apart from the header's.
  EXPECT_EQ(ChecksumFinish(ChecksumAdd(std::span(v4).subspan(20))), 0);
  EXPECT_EQ(Bytes(v4.begin() + 12, v4.begin() + 16), (Bytes{10, 0, 0, 1}));  // from the destination
  EXPECT_EQ(Bytes(v4.begin() + 16, v4.begin() + 20), (Bytes{172, 16, 0, 2}));
  EXPECT_EQ(v4[20], 3);
  EXPECT_EQ(v4[21], 4);
  EXPECT_EQ(v4[26] << 8 | v4[27], 1280);
  auto v6 = ComposeICMPTooLarge(ipv6(64, 1400), 1280);
  // Here the sizes are 40 for the IPv6 header, 8 for ICMPv6 and 1,232 quoted, 1,280 together.
  ASSERT_EQ(v6.size(), 1280u);
  EXPECT_EQ(v6[40], 2);
  // Two bytes hold a version but no addresses to answer to, so no answer is built.
  EXPECT_TRUE(ComposeICMPTooLarge(Bytes{0x45, 0}, 1280).empty());
}

TEST(MasquePacket, AuthorityFromURL) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://example.com/", "example.com:443"},
      {"https://example.com:8443/x", "example.com:8443"},
      {"https://[2001:db8::1]/", "[2001:db8::1]:443"},
      {"https://[2001:db8::1]:9/", "[2001:db8::1]:9"},
  };
  for (auto& c : cases) {
    auto u = platform::url::Parse(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(AuthorityFromURL(*u), c.want);
  }
}

// A reader over fixed bytes.
struct bytesReader : runtime::Reader {
  Bytes b;
  size_t pos = 0;
  runtime::IoResult Read(std::span<uint8_t> p) override {
    // The end is reported by a read of its own, after the last bytes were handed out. A read near
    // the end may return fewer bytes than asked for, so the capsule reader must cope with both.
    if (pos == b.size()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), b.size() - pos);
    std::copy_n(b.begin() + long(pos), n, p.begin());
    pos += n;
    return {n, {}};
  }
};

TEST(MasqueCapsules, OtherTypesAreSkippedAndHugeOnesRefused) {
  bytesReader r;
  auto skipped = platform::h3::EncodeCapsule(2, Bytes(5, 9));
  auto pkt = ipv4(64, 1300);
  // 1,300 is 0x0514, and the two-byte varint form sets the top bits to 01, which gives 0x45 0x14.
  auto wanted = platform::h3::EncodeCapsule(0, pkt);
  // The DATAGRAM capsule of a 1,300-byte packet: type 0, then 1,300 as a
  // two-byte varint.
  EXPECT_EQ(Bytes(wanted.begin(), wanted.begin() + 3), (Bytes{0x00, 0x45, 0x14}));
  // The unwanted capsule goes first: its payload has to be consumed exactly, or the next header
  // would be read from the wrong offset.
  r.b = skipped;
  r.b.insert(r.b.end(), wanted.begin(), wanted.end());
  auto d = ReceiveDatagramCapsule(r);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, pkt);
  // A length of 2^62 - 1: refused before anything is read or allocated.
  bytesReader huge;
  // Type 0 and an eight-byte varint with its value bits all set, with no payload behind it. A
  // reader that went on to the payload would meet the end of the data instead of
  // ErrCapsuleTooLarge.
  huge.b = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  auto h = ReceiveDatagramCapsule(huge);
  ASSERT_FALSE(h);
  EXPECT_TRUE(runtime::Is(h.error(), platform::h3::ErrCapsuleTooLarge)) << h.error().Text();
}

TEST(MasqueTls, ServerKeysAreCheckedOnEveryCertificate) {
  auto a = newKey(), b = newKey();
  auto ca = GenerateCert(a.get()), cb = GenerateCert(b.get());
  ASSERT_TRUE(ca && cb);
  auto certA = ptls::Certificate::ParseDER(ca->front());
  auto certB = ptls::Certificate::ParseDER(cb->front());
  ASSERT_TRUE(certA && certB);
  // Self-signed, serial 0, valid for a day.
  EXPECT_EQ(X509_check_issued(certA->Raw(), certA->Raw()), X509_V_OK);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(certA->Raw())), 0);
  EXPECT_FALSE(CheckServerKeys({*certA}, a.get()));
  // The first certificate matches the trusted key and the second does not, so a check that stopped
  // at the first would pass this list.
  auto e = CheckServerKeys({*certA, *certB}, a.get());
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("remote endpoint has a different public key than what we trust"), std::string::npos);
  EXPECT_TRUE(e.HasKind(runtime::ErrorKind::Certificate));
  // Skipping verification leaves no check at all.
  auto skip = PrepareTlsConfig(a, b, "example.com", true);
  ASSERT_TRUE(skip);
  EXPECT_FALSE((*skip)->verifyConnection);
  auto strict = PrepareTlsConfig(a, b, "example.com", false);
  ASSERT_TRUE(strict);
  EXPECT_TRUE((*strict)->verifyConnection);
  // The prepared configuration offers HTTP/3; the HTTP/2 tests below replace the list with h2
  // before they dial.
  EXPECT_EQ((*strict)->nextProtos, std::vector<std::string>{"h3"});
}

TEST(MasqueH2, CapsulesTravelTheBodiesAndComeBack) {
  // The echo server hands the request body back as the response body: what
  // we send is what we read, one TTL step down.
  platform::http::h2test::Options o;
  o.tls = true;
  platform::http::h2test::Server srv(o);
  auto key = newKey();
  auto cfg = PrepareTlsConfig(key, key, "localhost", true);
  ASSERT_TRUE(cfg);
  (*cfg)->nextProtos = {"h2"};
  uint16_t port = srv.Port();
  // Connects to the loopback port whatever host the URL names. The lambda holds cfg and port by
  // reference, so both must outlive the tunnel calls that use it.
  DialTLSFunc dial = [&](const Context& ctx) -> Result<platform::net::ConnPtr> {
    auto raw = platform::net::DialTcp(ctx, platform::net::AddrPort{platform::net::IP::V4(127, 0, 0, 1), port});
    if (!raw) return raw.error();
    auto c = ptls::Conn::Client(*raw, **cfg);
    if (!c) return c.error();
    // The handshake is completed here, so the tunnel code receives a connection that is ready for
    // HTTP/2.
    if (Error e = (*c)->Handshake(ctx)) return e;
    return platform::net::ConnPtr(*c);
  };
  // A URL with a template placeholder is refused. The call count of 1 further down shows that this
  // attempt left no request at the server.
  EXPECT_EQ(ConnectTunnelH2(runtime::Background(), dial, "https://localhost/{target}").error().Text(),
            "failed to dial connect-ip over HTTP/2: connect-ip: IP flow forwarding not supported");
  auto t = ConnectTunnelH2(runtime::Background(), dial, "https://localhost/cdn-cgi/connect-ip");
  ASSERT_TRUE(t) << t.error().Text();
  auto pkt = ipv4(64, 1300);
  auto w = t->conn->WritePacket(pkt);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_TRUE(w->empty());
  auto dropped = ipv4(1, 40);
  // A TTL of 1 cannot be stepped down, so the packet is not sent, yet the caller sees no error and
  // the tunnel stays usable.
  ASSERT_TRUE(t->conn->WritePacket(dropped));  // dropped, with success
  auto r = t->conn->ReadPacket();
  ASSERT_TRUE(r) << r.error().Text();
  // 64 became 63 on the way out, and reading the echo back took no second step.
  EXPECT_EQ((*r)[8], 63);
  EXPECT_EQ(r->size(), 1300u);
  auto calls = srv.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fields[":method"], "CONNECT");
  EXPECT_EQ(calls[0].fields[":authority"], "localhost:443");
  EXPECT_EQ(calls[0].fields["cf-connect-proto"], "cf-connect-ip");
  EXPECT_EQ(calls[0].fields["pq-enabled"], "false");
  t->conn->Close();
  // After Close a read must report ErrClosed rather than wait for more data.
  EXPECT_TRUE(runtime::Is(t->conn->ReadPacket().error(), runtime::ErrClosed));
  t->closer();
}

TEST(MasqueH2, AServerThatRefusesTheClientCertificateIsALoginFailure) {
  // The server ends the handshake with access_denied, as the service does
  // for a key it has not enrolled.
  auto leaf = ptls::tlstest::Make({.commonName = "localhost", .dnsNames = {"localhost"}});
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate(sctx.get(), leaf.cert.Raw()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(sctx.get(), leaf.key.get()), 1);
  // The callback runs on the ClientHello, before certificates are exchanged, so the refusal does
  // not depend on the client's key.
  SSL_CTX_set_client_hello_cb(
      sctx.get(),
      [](SSL*, int* al, void*) {
        *al = SSL_AD_ACCESS_DENIED;
        // This return value makes OpenSSL fail the handshake and send the alert stored in al.
        return int(SSL_CLIENT_HELLO_ERROR);
      },
      nullptr);
  auto ends = ptls::tlstest::SslRelay::Start(sctx.get());
  ASSERT_TRUE(ends) << ends.error().Text();
  auto key = newKey();
  auto cfg = PrepareTlsConfig(key, key, "localhost", true);
  ASSERT_TRUE(cfg);
  (*cfg)->nextProtos = {"h2"};
  // Kept outside the lambda so that the test can inspect the TLS error itself; the tunnel's own
  // error is compared just by its text.
  Error handshake;
  DialTLSFunc dial = [&](const Context& ctx) -> Result<platform::net::ConnPtr> {
    auto c = ptls::Conn::Client(ends->raw, **cfg);
    if (!c) return c.error();
    handshake = (*c)->Handshake(ctx);
    if (handshake) return handshake;
    return platform::net::ConnPtr(*c);
  };
  auto t = ConnectTunnelH2(runtime::Background(), dial, "https://localhost/cdn-cgi/connect-ip");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), kLoginFailed);
  auto* alert = runtime::As<ptls::AlertError>(handshake);
  ASSERT_NE(alert, nullptr) << handshake.Text();
  EXPECT_EQ(alert->alert, ptls::kAlertAccessDenied);
}

}  // namespace
}  // namespace zantor::transport::masque
