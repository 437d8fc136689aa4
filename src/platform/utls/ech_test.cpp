#include "platform/utls/ech.h"

#include <gtest/gtest.h>

#include "platform/quic/connection.h"
#include "platform/quic/frame.h"
#include "platform/quic/packet.h"
#include "platform/net/udp.h"
#include "platform/utls/conn.h"
#include "platform/utls/presets.h"
#include "platform/utls/test_support.h"

namespace zantor::platform::utls {
namespace {

namespace hpke = crypto::hpke;

struct TestConfig {
  uint8_t id = 7;
  uint16_t kem = hpke::kKemX25519HkdfSha256;
  Bytes publicKey;
  std::vector<std::pair<uint16_t, uint16_t>> suites = {{1, 1}};
  uint8_t maxNameLength = 32;
  std::string publicName = "public.example";
  std::vector<uint16_t> extensions;
};

Bytes MarshalConfig(const TestConfig& t) {
  Builder b;
  b.U16(kEchVersion);
  auto len = b.Open(2);
  b.U8(t.id);
  b.U16(t.kem);
  auto pk = b.Open(2);
  b.Append(t.publicKey);
  b.Close(pk);
  auto cs = b.Open(2);
  for (auto [kdf, aead] : t.suites) {
    b.U16(kdf);
    b.U16(aead);
  }
  b.Close(cs);
  b.U8(t.maxNameLength);
  auto pn = b.Open(1);
  b.Append(std::string_view(t.publicName));
  b.Close(pn);
  auto ex = b.Open(2);
  for (uint16_t e : t.extensions) {
    b.U16(e);
    b.U16(0);
  }
  b.Close(ex);
  b.Close(len);
  return std::move(b.Out());
}

Bytes List(std::vector<Bytes> configs) {
  Builder b;
  auto l = b.Open(2);
  for (auto& c : configs) b.Append(c);
  b.Close(l);
  return std::move(b.Out());
}

ClientHello ChromeHello() {
  PresetOptions o;
  o.serverName = "ignored.example";
  auto h = BuildPresetHello(HelloChrome133(), o);
  EXPECT_TRUE(h);
  for (auto& s : h->Find(code::kExtKeyShare)->shares)
    if (s.data.empty()) s.data = Bytes(s.group == code::kGroupX25519 ? 32 : 1216, 0x42);
  h->Marshal();
  return std::move(*h);
}

const Bytes* FindExt(const ParsedHello& p, uint16_t type) {
  for (auto& [t, d] : p.extensions)
    if (t == type) return &d;
  return nullptr;
}

std::string SniOf(const ParsedHello& p) {
  const Bytes* d = FindExt(p, code::kExtServerName);
  if (!d || d->size() < 5) return {};
  return std::string(d->begin() + 5, d->end());
}

// What a server does with the outer hello: finds the ech extension, opens
// the payload under the outer hello with a zeroed payload, and restores the
// session id of the outer hello into the decoded inner.
struct Opened {
  Bytes enc, encoded, innerBody;
  uint8_t configId = 0;
  uint16_t kdf = 0, aead = 0;
};
::testing::AssertionResult OpenOuter(const Bytes& outerRaw, hpke::Context* ctx, const Bytes& skR,
                                     const Bytes& info, Opened& out) {
  ParsedHello p;
  if (!ParseClientHello(outerRaw, p)) return ::testing::AssertionFailure() << "outer does not parse";
  const Bytes* e = FindExt(p, code::kExtEch);
  if (!e) return ::testing::AssertionFailure() << "no ech extension";
  ByteReader r(*e);
  uint8_t type;
  ByteReader enc, payload;
  if (!r.U8(type) || type != 0 || !r.U16(out.kdf) || !r.U16(out.aead) || !r.U8(out.configId) ||
      !r.Block(2, enc) || !r.Block(2, payload) || !r.Empty())
    return ::testing::AssertionFailure() << "malformed outer ech extension";
  out.enc.assign(enc.Rest().begin(), enc.Rest().end());
  Bytes aad(outerRaw.begin() + 4, outerRaw.end());
  // The payload ends the extension body; find that body in the message.
  auto at = std::search(outerRaw.begin(), outerRaw.end(), e->begin(), e->end());
  if (at == outerRaw.end()) return ::testing::AssertionFailure() << "ech extension not in the message";
  size_t off = size_t(at - outerRaw.begin()) + e->size() - payload.Left() - 4;
  std::fill(aad.begin() + long(off), aad.begin() + long(off + payload.Left()), 0);
  std::optional<hpke::Context> own;
  if (!ctx) {
    auto c =
        hpke::Setup::BaseR(hpke::Suite{hpke::kKemX25519HkdfSha256, out.kdf, out.aead}, out.enc, skR, info);
    if (!c) return ::testing::AssertionFailure() << c.error().Text();
    own.emplace(std::move(*c));
    ctx = &*own;
  }
  auto pt = ctx->Open(aad, payload.Rest());
  if (!pt) return ::testing::AssertionFailure() << pt.error().Text();
  out.encoded = *pt;
  // body: version(2) random(32) sid length(1)=0 ...
  if (out.encoded.size() < 35 || out.encoded[34] != 0)
    return ::testing::AssertionFailure() << "encoded inner keeps a session id";
  out.innerBody.assign(out.encoded.begin(), out.encoded.begin() + 34);
  out.innerBody.push_back(uint8_t(p.sessionId.size()));
  out.innerBody.insert(out.innerBody.end(), p.sessionId.begin(), p.sessionId.end());
  out.innerBody.insert(out.innerBody.end(), out.encoded.begin() + 35, out.encoded.end());
  return ::testing::AssertionSuccess();
}

Bytes Info(const Bytes& config) {
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), config.begin(), config.end());
  return info;
}

TEST(Ech, OuterCarriesSealedInner) {
  auto [skR, pkR] = hpke::GenerateKeyPairX25519();
  TestConfig t;
  t.publicKey = pkR;
  t.suites = {{1, 0x0004}, {1, hpke::kAeadChaCha20Poly1305}, {1, 1}};  // the first usable one wins
  Bytes cfg = MarshalConfig(t);
  auto ec = EchClient::New(List({cfg}), "secret.example.");
  ASSERT_TRUE(ec) << ec.error().Text();
  ClientHello base = ChromeHello();
  ClientHello inner, outer;
  ASSERT_FALSE((*ec)->Build(base, false, inner, outer));

  ParsedHello po, pi;
  ASSERT_TRUE(ParseClientHello(outer.raw, po));
  ASSERT_TRUE(ParseClientHello(inner.raw, pi));
  EXPECT_EQ(SniOf(po), "public.example");
  EXPECT_EQ(SniOf(pi), "secret.example");
  EXPECT_EQ(po.random, base.random);
  EXPECT_EQ(pi.random, (*ec)->InnerRandom());
  EXPECT_NE(pi.random, po.random);
  EXPECT_EQ(pi.sessionId, po.sessionId);
  ASSERT_TRUE(FindExt(pi, code::kExtEch));
  EXPECT_EQ(*FindExt(pi, code::kExtEch), Bytes{1});
  EXPECT_FALSE(FindExt(pi, code::kExtPadding));
  for (const ParsedHello* p : {&po, &pi}) {
    const Bytes* sv = FindExt(*p, code::kExtSupportedVersions);
    ASSERT_TRUE(sv);
    for (size_t i = 1; i + 1 < sv->size(); i += 2) {
      uint16_t v = uint16_t((*sv)[i] << 8 | (*sv)[i + 1]);
      EXPECT_TRUE(IsGrease(v) || v == code::kVersion13) << std::hex << v;
    }
  }

  Opened o;
  ASSERT_TRUE(OpenOuter(outer.raw, nullptr, skR, Info(cfg), o));
  EXPECT_EQ(o.configId, 7);
  EXPECT_EQ(o.kdf, 1);
  EXPECT_EQ(o.aead, hpke::kAeadChaCha20Poly1305);
  EXPECT_EQ(o.enc.size(), 32u);
  // The decoded inner is the inner message the transcript holds, followed
  // by zeros only.
  Bytes innerBody(inner.raw.begin() + 4, inner.raw.end());
  ASSERT_GE(o.innerBody.size(), innerBody.size());
  EXPECT_TRUE(std::equal(innerBody.begin(), innerBody.end(), o.innerBody.begin()));
  EXPECT_TRUE(std::all_of(o.innerBody.begin() + long(innerBody.size()), o.innerBody.end(),
                          [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(o.encoded.size() % 32, 0u);

  // Every byte of the outer hello is bound to the payload: one changed
  // byte outside it makes the server fail to open it.
  Bytes tampered = outer.raw;
  tampered[10] ^= 1;  // inside the random
  Opened o2;
  EXPECT_FALSE(OpenOuter(tampered, nullptr, skR, Info(cfg), o2));
}

// In QUIC mode the hello leaves in the client's Initial packets: the outer
// one names the public name and the real name travels sealed inside, as
// over TCP.
TEST(Ech, QuicInitialCarriesOuterAndInnerHellos) {
  auto [skR, pkR] = hpke::GenerateKeyPairX25519();
  TestConfig t;
  t.publicKey = pkR;
  Bytes cfg = MarshalConfig(t);
  // The client's Initials go to a socket that only collects them.
  auto server = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  auto client = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(server && client);
  quic::Config qc;
  qc.tls.serverName = "secret.example";
  qc.tls.nextProtos = {"h3"};
  qc.tls.encryptedClientHelloConfigList = List({cfg});
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::milliseconds(300));
  auto c = quic::Connection::Dial(ctx, *client, (*server)->LocalAddr().addrPort, qc);
  cancel();
  ASSERT_FALSE(c);  // nobody answers
  std::vector<Bytes> sent;
  (*server)->SetReadDeadline(runtime::DeadlineAfter(std::chrono::milliseconds(200)));
  for (Bytes buf(65536);;) {
    auto r = (*server)->ReadFrom(buf);
    if (r.err) break;
    sent.emplace_back(buf.begin(), buf.begin() + long(r.n));
  }
  ASSERT_FALSE(sent.empty());
  // The CRYPTO bytes of the Initial packets, by offset.
  std::map<uint64_t, Bytes> crypto;
  for (Bytes d : sent) {
    auto h = quic::ParseHeader(d, 0);
    if (!h || h->type != quic::PacketType::Initial) continue;
    auto secrets = quic::DeriveInitialSecrets(h->dcid);
    ASSERT_TRUE(secrets);
    auto prot = quic::PacketProtection::FromSecret(quic::Suite::Aes128GcmSha256, secrets->client);
    ASSERT_TRUE(prot);
    auto opened = prot->Unprotect(std::span(d).first(h->packetLen), h->pnOffset, quic::kInvalidPacketNumber);
    ASSERT_TRUE(opened);
    quic::Reader r(opened->payload);
    while (!r.Empty()) {
      auto f = quic::ParseFrame(r, quic::PacketType::Initial);
      ASSERT_TRUE(f);
      if (f->type == quic::FrameType::Crypto) crypto[f->offset] = Bytes(f->data.begin(), f->data.end());
    }
  }
  Bytes hello;
  for (auto& [off, data] : crypto) {
    if (off > hello.size()) break;
    if (off + data.size() > hello.size()) hello.insert(hello.end(), data.begin() + long(hello.size() - off), data.end());
  }
  ASSERT_GE(hello.size(), 4u);
  ASSERT_EQ(hello[0], 1);  // ClientHello
  size_t len = size_t(hello[1]) << 16 | size_t(hello[2]) << 8 | hello[3];
  ASSERT_GE(hello.size(), len + 4);
  hello.resize(len + 4);
  ParsedHello po;
  ASSERT_TRUE(ParseClientHello(hello, po));
  EXPECT_EQ(SniOf(po), "public.example");
  Opened o;
  ASSERT_TRUE(OpenOuter(hello, nullptr, skR, Info(cfg), o));
  // The decoded inner is followed by zero padding: its own length is the
  // one at which it parses, from the last non-zero byte on.
  size_t end = o.innerBody.size();
  while (end > 0 && o.innerBody[end - 1] == 0) --end;
  ParsedHello pi;
  bool parsed = false;
  for (size_t n = end; n <= o.innerBody.size() && n < end + 8 && !parsed; ++n) {
    Bytes inner = {1, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    inner.insert(inner.end(), o.innerBody.begin(), o.innerBody.begin() + long(n));
    parsed = ParseClientHello(inner, pi);
  }
  ASSERT_TRUE(parsed);
  EXPECT_EQ(SniOf(pi), "secret.example");
  // Both hellos carry the QUIC transport parameters (extension 57).
  EXPECT_TRUE(FindExt(po, 57));
  EXPECT_TRUE(FindExt(pi, 57));
}

// Names shorter than the configured maximum all give inner hellos of one
// size, so the payload length does not tell them apart.
TEST(Ech, PaddingHidesNameLength) {
  auto [skR, pkR] = hpke::GenerateKeyPairX25519();
  TestConfig t;
  t.publicKey = pkR;
  t.maxNameLength = 40;
  Bytes cfg = MarshalConfig(t);
  ClientHello base = ChromeHello();
  size_t sizes[2];
  int i = 0;
  for (const char* name : {"a.example", "a-much-longer-host-name.example"}) {
    auto ec = EchClient::New(List({cfg}), name);
    ASSERT_TRUE(ec);
    ClientHello inner, outer;
    ASSERT_FALSE((*ec)->Build(base, false, inner, outer));
    Opened o;
    ASSERT_TRUE(OpenOuter(outer.raw, nullptr, skR, Info(cfg), o));
    sizes[i++] = o.encoded.size();
  }
  EXPECT_EQ(sizes[0], sizes[1]);
}

TEST(Ech, InnerPaddingLength) {
  struct Case {
    size_t encoded, name;
    bool hasName;
    uint8_t maxName;
    size_t want;
  } cases[] = {
      {100, 10, true, 32, 22 + 6},   // 122 -> 128
      {96, 32, true, 32, 0},         // already a multiple of 32
      {97, 40, true, 32, 31},        // a name longer than the maximum: no name padding
      {100, 0, false, 32, 41 + 19},  // no name: maximum + 9, then 141 -> 160
      {1, 0, true, 0, 31},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    size_t got = InnerPaddingLength(c.encoded, c.name, c.hasName, c.maxName);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ((c.encoded + got) % 32, 0u);
  }
}

// After a retry request the outer hello carries no enc and the payload is
// sealed under the next sequence number of the same context.
TEST(Ech, SecondHelloUsesSameContext) {
  auto [skR, pkR] = hpke::GenerateKeyPairX25519();
  TestConfig t;
  t.publicKey = pkR;
  Bytes cfg = MarshalConfig(t);
  auto ec = EchClient::New(List({cfg}), "secret.example");
  ASSERT_TRUE(ec);
  ClientHello base = ChromeHello();
  ClientHello inner, outer, inner2, outer2;
  ASSERT_FALSE((*ec)->Build(base, false, inner, outer));
  ASSERT_FALSE((*ec)->Build(base, true, inner2, outer2));
  Opened o1;
  ASSERT_TRUE(OpenOuter(outer.raw, nullptr, skR, Info(cfg), o1));
  auto ctx = hpke::Setup::BaseR(hpke::Suite{}, o1.enc, skR, Info(cfg));
  ASSERT_TRUE(ctx);
  Opened again, o2;
  ASSERT_TRUE(OpenOuter(outer.raw, &*ctx, skR, Info(cfg), again));
  ASSERT_TRUE(OpenOuter(outer2.raw, &*ctx, skR, Info(cfg), o2));
  EXPECT_TRUE(o2.enc.empty());
  EXPECT_EQ(inner2.random, inner.random);
}

TEST(Ech, ConfigurationChoice) {
  auto [skR, pkR] = hpke::GenerateKeyPairX25519();
  auto cfg = [&pkR = pkR](uint8_t id, auto edit) {
    TestConfig t;
    t.id = id;
    t.publicKey = pkR;
    edit(t);
    return MarshalConfig(t);
  };
  auto none = [](TestConfig&) {};
  Bytes p256 = cfg(1, [](TestConfig& t) { t.kem = 0x0010; });
  Bytes mandatory = cfg(2, [](TestConfig& t) { t.extensions = {0xfe01}; });
  Bytes optional = cfg(3, [](TestConfig& t) { t.extensions = {0x0001}; });
  Bytes noSuite = cfg(4, [](TestConfig& t) { t.suites = {{2, 1}, {1, 0xffff}}; });
  Bytes shortKey = cfg(5, [](TestConfig& t) { t.publicKey.resize(31); });
  Bytes good = cfg(6, none);

  struct Case {
    const char* name;
    Bytes list;
    std::string server;
    int wantId;  // -1: error
  } cases[] = {
      {"skips unusable entries", List({p256, mandatory, noSuite, shortKey, good}), "a.example", 6},
      {"optional extension is fine", List({optional, good}), "a.example", 3},
      {"nothing usable", List({p256, mandatory, noSuite}), "a.example", -1},
      {"malformed list", Bytes{0, 5, 1}, "a.example", -1},
      {"IP literal has no name to hide", List({good}), "192.0.2.1", -1},
      {"empty name", List({good}), "", -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ec = EchClient::New(c.list, c.server);
    if (c.wantId < 0) {
      EXPECT_FALSE(ec);
    } else {
      ASSERT_TRUE(ec) << ec.error().Text();
      EXPECT_EQ((*ec)->ConfigId(), c.wantId);
    }
  }
}

// A client asked for ECH that cannot do it fails before it sends anything:
// the real server name never goes out in the clear.
TEST(Ech, ClientRefusesBeforeSending) {
  auto [skR, pkR] = hpke::GenerateKeyPairX25519();
  TestConfig t;
  t.publicKey = pkR;
  Bytes good = List({MarshalConfig(t)});
  t.kem = 0x0010;
  Bytes p256Only = List({MarshalConfig(t)});
  struct Case {
    const char* name;
    Bytes list;
    std::string server;
    uint16_t maxVersion;
    bool quic;
  } cases[] = {
      {"no usable configuration", p256Only, "secret.example", 0, false},
      {"IP literal", good, "192.0.2.1", 0, false},
      {"TLS 1.2 only", good, "secret.example", code::kVersion12, false},
      {"QUIC, no usable configuration", p256Only, "secret.example", 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [conn, peer] = testing::SocketPair();
    Config cfg;
    cfg.serverName = c.server;
    cfg.maxVersion = c.maxVersion;
    cfg.encryptedClientHelloConfigList = c.list;
    bool quicWrote = false;
    if (c.quic) {
      // QUIC mode runs the state machine without a Conn.
      cfg.quic = QuicTransport{[&](Level, ByteView) {
        quicWrote = true;
        return Error();
      }};
      ClientHandshake hs(cfg, HelloID{}, nullptr, "");
      EXPECT_TRUE(hs.Start());
      EXPECT_FALSE(quicWrote);
      ::close(peer);
      continue;
    }
    auto u = UConn::Client(conn, cfg);
    EXPECT_TRUE(u->Handshake(runtime::Background()));
    u->Close();
    uint8_t b[64];
    EXPECT_EQ(::read(peer, b, sizeof b), 0);
    ::close(peer);
  }
}

}  // namespace
}  // namespace zantor::platform::utls
