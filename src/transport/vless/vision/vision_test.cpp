/*
 * Checks the client side of Vision at two levels. The filter, the piece cutter and the frame
 * builder are called directly on hand-made TLS records, while the session tests stack VLESS and
 * Vision on a TLS client that talks to a real libssl server over a socket pair. There a scripted
 * handler plays the server: it reads the request header, takes the client's frames apart and
 * answers with frames of its own. Script and client must keep to one order, since each blocks
 * until the other has sent the exact number of bytes it expects.
 */
#include "transport/vless/vision/vision.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>
#include <string>

#include "log/log.h"
#include "platform/net/nettest/wait.h"
#include "platform/utls/test_support.h"
#include "transport/vless/vless.h"

namespace zantor::transport::vless::vision {
namespace {

namespace net = platform::net;
namespace utls = platform::utls;
using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An inner ClientHello record of n bytes in all (record version 3.1).
Bytes clientHello(size_t n) {
  // n must be at least 6, as six bytes are set by index. The length field leaves out the 5-byte
  // record header, so n = 100 gives 95; byte 5 is the handshake type, 1 for ClientHello.
  Bytes b(n, 0);
  b[0] = 0x16, b[1] = 3, b[2] = 1, b[3] = uint8_t((n - 5) >> 8), b[4] = uint8_t(n - 5), b[5] = 1;
  return b;
}

// An inner ServerHello record with a 32-byte session id, the cipher suite,
// and, with tls13, the supported_versions extension selecting TLS 1.3.
Bytes serverHello(uint16_t cipher, bool tls13) {
  // The handshake length in bytes 1 to 3 stays zero until the body is complete. The 3, 3 is the
  // legacy version, which a TLS 1.3 ServerHello carries too, so only the extension tells the two
  // cases apart.
  Bytes body = {2, 0, 0, 0, 3, 3};
  body.resize(body.size() + 32, 0xaa);  // random
  body.push_back(32);
  body.resize(body.size() + 32, 0xbb);  // session id
  body.push_back(uint8_t(cipher >> 8));
  body.push_back(uint8_t(cipher));
  body.push_back(0);
  Bytes ext = tls13 ? Bytes{0, 0x2b, 0, 2, 3, 4} : Bytes{0xff, 1, 0, 1, 0};
  body.push_back(0);
  body.push_back(uint8_t(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  // With the TLS 1.3 extension the body is 82 bytes, so the handshake length is 78 and the whole
  // record 87, with the suite at bytes 76 and 77.
  size_t hl = body.size() - 4;
  body[1] = uint8_t(hl >> 16), body[2] = uint8_t(hl >> 8), body[3] = uint8_t(hl);
  Bytes rec = {0x16, 3, 3, uint8_t(body.size() >> 8), uint8_t(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

// The text may be at most 255 bytes, because only the low byte of the record length is filled in.
Bytes appData(const std::string& text) {
  Bytes r = {0x17, 3, 3, 0, uint8_t(text.size())};
  r.insert(r.end(), text.begin(), text.end());
  return r;
}

TEST(Vision, FilterJudgesTheInnerSession) {
  struct Case {
    const char* name;
    uint16_t cipher;
    bool tls13;
    bool enable;
  } cases[] = {
      {"TLS 1.3, AES-128-GCM", 0x1301, true, true},
      {"TLS 1.3, ChaCha20", 0x1303, true, true},
      {"TLS 1.3, CCM_8 stays inside", 0x1305, true, false},
      {"TLS 1.3, unknown suite stays inside", 0x13ff, true, false},
      {"TLS 1.2", 0xc02f, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLSFilter f;
    f.Filter(clientHello(100));
    EXPECT_TRUE(f.Get().isTLS);
    EXPECT_FALSE(f.Get().isTLS12orAbove);
    // Here 0 is the ServerHello's offset in its buffer. A stopped filter returns 0 as well, so it
    // is the state checks below that show the record was judged.
    EXPECT_EQ(f.Filter(serverHello(tc.cipher, tc.tls13)), 0);
    auto s = f.Get();
    EXPECT_TRUE(s.isTLS12orAbove);
    EXPECT_EQ(s.cipher, tc.cipher);
    EXPECT_EQ(s.enableXTLS, tc.enable);
    EXPECT_EQ(s.packetsToFilter, 0);  // judged: filtering stops
  }
  // A ServerHello split over two buffers (the suite in the first) is judged
  // on the second.
  TLSFilter f;
  Bytes sh = serverHello(0x1301, true);
  // The first 81 of the 87 bytes end just after the extensions length: the suite is in this buffer
  // and the whole 6-byte supported_versions extension in the next, so no verdict is possible yet.
  f.Filter(std::span(sh).first(81));
  EXPECT_FALSE(f.Get().enableXTLS);
  EXPECT_GT(f.Get().remainingServerHello, 0u);
  f.Filter(std::span(sh).subspan(81));
  EXPECT_TRUE(f.Get().enableXTLS);
  // Other traffic uses the budget up.
  TLSFilter plain;
  // Eight buffers match the starting value of packetsToFilter. Application data with no hello
  // before it does not mark the session as TLS.
  for (int i = 0; i < 8; ++i) plain.Filter(appData("x"));
  EXPECT_EQ(plain.Get().packetsToFilter, 0);
  EXPECT_FALSE(plain.Get().isTLS);
}

TEST(Vision, ReshapeCutsLongWrites) {
  Bytes tenK(10000, 0);
  // The record start at 5000 lies between 21 and MaxPiece, so the cut falls there and not at 4096.
  tenK[5000] = 0x17, tenK[5001] = 3, tenK[5002] = 3;
  auto p = Reshape(tenK);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].size(), 5000u);
  EXPECT_EQ(p[1].size(), 5000u);
  // Zeros hold no record start, so three cuts of 4096 take 12288 bytes and leave 7712, which is
  // under MaxPiece and stays whole. Only the sizes may be checked, as the spans point into a
  // temporary that is gone after this statement.
  auto q = Reshape(Bytes(20000, 0));
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0].size(), 4096u);
  EXPECT_EQ(q[2].size(), 4096u);
  EXPECT_EQ(q[3].size(), 20000u - 3 * 4096);
  EXPECT_EQ(Reshape(Bytes(MaxPiece - 1, 0)).size(), 1u);
}

TEST(Vision, PaddingFrames) {
  std::array<uint8_t, 16> id{};
  id.fill(7);
  // The padding length is random, hence the repeated rounds.
  for (int round = 0; round < 20; ++round) {
    auto empty = ApplyPadding({}, CommandPaddingContinue, &id, true);
    // The header is 21 bytes, 16 of id and 5 of command and lengths. Empty content gets 900 plus 0
    // to 499 bytes of padding, 921 to 1420 in all.
    ASSERT_GE(empty.size(), 21u + 900);
    ASSERT_LE(empty.size(), 21u + 1399);
    EXPECT_EQ(empty[16], 0);
    EXPECT_EQ(size_t(empty[19]) << 8 | empty[20], empty.size() - 21);
    auto hundred = ApplyPadding(Bytes(100, 1), CommandPaddingContinue, nullptr, true);
    // Content counts toward the 900, so 100 bytes get 800 to 1299 of padding.
    EXPECT_GE(hundred.size(), 5u + 100 + 800);
    EXPECT_LE(hundred.size(), 5u + 100 + 1299);
    auto shortPad = ApplyPadding(Bytes(100, 1), CommandPaddingEnd, nullptr, false);
    EXPECT_LE(shortPad.size(), 5u + 100 + 255);
  }
  auto big = ApplyPadding(Bytes(900, 1), CommandPaddingDirect, nullptr, true);
  EXPECT_EQ(big.size(), 905u);
  EXPECT_EQ(big[0], CommandPaddingDirect);
  EXPECT_EQ(big[3], 0);
  EXPECT_EQ(big[4], 0);
}

// The server side of VLESS and Vision over one libssl TLS 1.3 session.
struct Server {
  SSL* ssl;
  // Loops because one SSL_read returns data from at most one record. An error or close before n
  // bytes gives an empty result and drops what had arrived.
  Bytes tlsRead(size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      int r = SSL_read(ssl, b.data() + got, int(n - got));
      if (r <= 0) return {};
      got += size_t(r);
    }
    return b;
  }
  // Reads the socket beneath the session, which is right only after the client's direct frame has
  // been read through ssl. By default libssl takes no more from the socket than the record it is
  // reading, so the raw bytes behind it are still there.
  Bytes rawRead(size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(SSL_get_fd(ssl), b.data() + got, n - got);
      if (r <= 0) return {};
      got += size_t(r);
    }
    return b;
  }
  // One client frame: command and content.
  std::pair<int, Bytes> frame(bool first) {
    // Only the client's first frame starts with the user id, which moves the command and lengths
    // to offset 16.
    Bytes h = tlsRead(first ? 21 : 5);
    if (h.empty()) return {-1, {}};
    size_t o = first ? 16 : 0;
    size_t content = size_t(h[o + 1]) << 8 | h[o + 2], padding = size_t(h[o + 3]) << 8 | h[o + 4];
    Bytes c = tlsRead(content);
    // The padding has to be consumed too, or the next header would be read from inside it.
    tlsRead(padding);
    return {h[o], c};
  }
  void tlsWrite(const Bytes& b) { SSL_write(ssl, b.data(), int(b.size())); }
};

Bytes serverFrame(const std::array<uint8_t, 16>* id, uint8_t command, const Bytes& content, size_t padding) {
  Bytes f;
  if (id) f.insert(f.end(), id->begin(), id->end());
  f.push_back(command);
  f.push_back(uint8_t(content.size() >> 8));
  f.push_back(uint8_t(content.size()));
  f.push_back(uint8_t(padding >> 8));
  f.push_back(uint8_t(padding));
  f.insert(f.end(), content.begin(), content.end());
  f.resize(f.size() + padding, 0);
  return f;
}

// ca must stay declared before leaf: members are initialised in this order, and leaf is made with
// a pointer to ca.
struct Pki {
  utls::testing::Cert ca = utls::testing::MakeCert({.commonName = "Test Root", .dnsName = "", .isCa = true});
  utls::testing::Cert leaf = utls::testing::MakeCert({.commonName = "localhost"}, &ca);
};

Bytes readExactly(net::Conn& c, size_t n) {
  Bytes b(n);
  auto r = runtime::ReadFull(c, b);
  // EXPECT is used because gtest's ASSERT macros need a function that returns void; after a
  // failure the caller still gets n bytes.
  EXPECT_FALSE(r.err) << r.err.Text();
  return b;
}

// A whole inner session over an outer TLS 1.3 session: the inner hellos in
// padding frames, then the switch. With an inner TLS 1.3 session both
// directions leave the outer session (the server sees the client's later
// bytes on the raw connection, the client gets the server's raw bytes,
// including what the outer client had already received); with TLS 1.2,
// padding ends with command 1 and everything stays inside.
TEST(Vision, SwitchesAfterTheInnerHandshake) {
  log::SetOutput(nullptr);
  static Pki pki;
  for (bool inner13 : {true, false}) {
    SCOPED_TRACE(inner13 ? "inner TLS 1.3" : "inner TLS 1.2");
    std::array<uint8_t, 16> id;
    for (int i = 0; i < 16; ++i) id[i] = uint8_t(i * 3 + 1);
    Bytes hello = clientHello(100), sh = serverHello(0x1301, inner13);
    Bytes serverApp = appData("from server"), clientApp = appData("from client");
    std::string later = "later client bytes", serverRaw = "server raw bytes";

    std::promise<std::vector<std::string>> seen;
    auto [conn, fd] = utls::testing::SocketPair();
    // Session tickets are off, so after the handshake the server sends no records beyond those the
    // script writes.
    utls::testing::SslServer srv(
        fd, pki.leaf, nullptr, [](SSL_CTX* ctx) { SSL_CTX_set_num_tickets(ctx, 0); },
        [&](SSL* ssl) {
          Server s{ssl};
          std::vector<std::string> log;
          // These 44 bytes are the version, id, add-ons length, add-ons, command, port, address
          // type and length-prefixed "a.b". The first frame follows in the same client write, so
          // the count must be exact.
          Bytes header = s.tlsRead(1 + 16 + 1 + 18 + 1 + 2 + 1 + 4);
          log.push_back(header.size() > 17 && header[17] == 18 ? "addons" : "no addons");
          auto [c1, hello1] = s.frame(true);
          log.push_back("cmd " + std::to_string(c1) + (hello1 == hello ? " hello" : " ?"));
          // The two leading zeros are the VLESS response, version 0 and no add-ons, which the
          // client strips before it looks for the first frame.
          s.tlsWrite(concat({{0, 0}, serverFrame(&id, CommandPaddingContinue, sh, 30)}));
          auto [c2, app] = s.frame(false);
          log.push_back("cmd " + std::to_string(c2) + (app == clientApp ? " app" : " ?"));
          if (c2 == CommandPaddingDirect) {
            Bytes raw = s.rawRead(later.size());
            log.push_back("raw " + std::string(raw.begin(), raw.end()));
            // This frame still goes through TLS and the raw write follows at once, so the client's
            // outer layer may already have pulled in raw bytes when it switches. Those must reach
            // the reader ahead of anything read later from the socket.
            s.tlsWrite(serverFrame(nullptr, CommandPaddingDirect, serverApp, 0));
            ASSERT_EQ(::write(SSL_get_fd(ssl), serverRaw.data(), serverRaw.size()), ssize_t(serverRaw.size()));
          } else {
            Bytes in = s.tlsRead(later.size());
            log.push_back("tls " + std::string(in.begin(), in.end()));
            s.tlsWrite(serverFrame(nullptr, CommandPaddingEnd, serverApp, 0));
            s.tlsWrite(Bytes(serverRaw.begin(), serverRaw.end()));
          }
          seen.set_value(log);
        });

    utls::Config cfg;
    cfg.serverName = "localhost";
    cfg.verifier = utls::CertPoolVerifier::FromPem(pki.ca.certPem);
    auto outer = utls::UConn::Client(conn, cfg);
    ASSERT_FALSE(outer->Handshake(runtime::Background()));
    Client client;
    client.uuid = id;
    client.addons = Addons{std::string(XRV), {}};
    auto dst = DomainAddr("a.b", 443, false, false);
    auto v = vless::NewConn(outer, client, *dst);
    ASSERT_TRUE(v) << v.error().Text();
    auto vc = std::dynamic_pointer_cast<Conn>(*v);
    ASSERT_TRUE(vc);
    EXPECT_TRUE(vc->NeedHandshake());

    ASSERT_FALSE(vc->Write(hello).err);
    // The read side runs on its own task while the write side goes on:
    // both feed the filter.
    auto reader = std::async(std::launch::async, [&] {
      Bytes got = readExactly(*vc, sh.size());
      got = concat({got, readExactly(*vc, serverApp.size())});
      return concat({got, readExactly(*vc, serverRaw.size())});
    });
    // Wait until the filter has seen the ServerHello before the first
    // application-data write, as an inner TLS client would.
    EXPECT_TRUE(net::nettest::Eventually([&] { return vc->Filter().packetsToFilter == 0; },
                                         "the ServerHello through the filter"));
    ASSERT_FALSE(vc->Write(clientApp).err);
    // The write side switches as soon as its direct frame is out, without waiting for the
    // server's.
    EXPECT_EQ(vc->WriteDirect(), inner13);
    ASSERT_FALSE(vc->Write(runtime::AsBytes(later)).err);
    Bytes got = reader.get();
    EXPECT_EQ(got, concat({sh, serverApp, Bytes(serverRaw.begin(), serverRaw.end())}));
    // Checked after the reader is done, because the read side counts as direct only once the held
    // bytes have been handed out.
    EXPECT_EQ(vc->ReadDirect(), inner13);
    EXPECT_EQ(vc->Filter().enableXTLS, inner13);
    auto log = seen.get_future().get();
    std::vector<std::string> want = {"addons", "cmd 0 hello"};
    if (inner13) {
      want.push_back("cmd 2 app");
      want.push_back("raw " + later);
    } else {
      want.push_back("cmd 1 app");
      want.push_back("tls " + later);
    }
    EXPECT_EQ(log, want);
    vc->Close();
    srv.Join();
  }
}

TEST(Vision, ServerFramesAreChecked) {
  log::SetOutput(nullptr);
  static Pki pki;
  struct Case {
    const char* name;
    bool wrongId;
    uint8_t command;
    std::string err;
  } cases[] = {
      {"unknown user id", true, 0, "XTLS Vision server responded unknown UUID: "},
      {"unknown command", false, 7, "XTLS Vision read unknown command: 7"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::array<uint8_t, 16> id{};
    id.fill(9);
    std::array<uint8_t, 16> other{};
    auto [conn, fd] = utls::testing::SocketPair();
    utls::testing::SslServer srv(fd, pki.leaf, nullptr, nullptr, [&](SSL* ssl) {
      Server s{ssl};
      s.tlsRead(44);
      s.frame(true);
      // Each reply is well formed but for one field, the id or the command, so the error can come
      // only from that field.
      s.tlsWrite(concat({{0, 0}, serverFrame(tc.wrongId ? &other : &id, tc.command, {}, 0)}));
      s.tlsRead(1);  // until the client closes
    });
    utls::Config cfg;
    cfg.serverName = "localhost";
    cfg.verifier = utls::CertPoolVerifier::FromPem(pki.ca.certPem);
    auto outer = utls::UConn::Client(conn, cfg);
    ASSERT_FALSE(outer->Handshake(runtime::Background()));
    Client client;
    client.uuid = id;
    client.addons = Addons{std::string(XRV), {}};
    auto v = vless::NewConn(outer, client, *DomainAddr("a.b", 443, false, false));
    ASSERT_TRUE(v);
    ASSERT_FALSE((*v)->Write(clientHello(50)).err);
    uint8_t b[16];
    auto r = (*v)->Read(b);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Text().starts_with(tc.err)) << r.err.Text();
    (*v)->Close();
    srv.Join();
  }
}

// The outer session must be TLS 1.3.
TEST(Vision, OuterTLS12IsRefused) {
  log::SetOutput(nullptr);
  static Pki pki;
  auto [conn, fd] = utls::testing::SocketPair();
  utls::testing::SslServer srv(
      fd, pki.leaf, nullptr, [](SSL_CTX* ctx) { SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION); },
      [](SSL*) {});
  utls::Config cfg;
  cfg.serverName = "localhost";
  cfg.verifier = utls::CertPoolVerifier::FromPem(pki.ca.certPem);
  auto outer = utls::UConn::Client(conn, cfg);
  // The handshake itself succeeds at TLS 1.2; it is NewConn that refuses, before a request is
  // written, so the server handler has nothing to do.
  ASSERT_FALSE(outer->Handshake(runtime::Background()));
  Client client;
  client.addons = Addons{std::string(XRV), {}};
  auto v = vless::NewConn(outer, client, *DomainAddr("a.b", 443, false, false));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "XTLS Vision based on TLS 1.3 outer connection");
  outer->Close();
  srv.Join();
}

}  // namespace
}  // namespace zantor::transport::vless::vision
