/*
 * Exercises the three protocol versions' client pieces, mostly against an in-memory connection
 * that replays queued bytes and records each write. Relay, dataRecord and direction compute masks
 * and tags apart from the code under test, so both sides have to agree on the wire bytes. The
 * version 3 tests share kPassword and a server random of 0x11 bytes, since every HMAC starts from
 * them. Those HMAC objects advance with each record built, so records must be fed in the order
 * they were made. Real TCP pairs serve the concurrency test and the connection contract suite.
 */
#include "protocol/shadowtls/client.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <deque>
#include <thread>

#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"

namespace zantor::protocol::shadowtls {
namespace {

namespace pnet = platform::net;
using Bytes = std::vector<uint8_t>;

// A scripted connection: reads hand out the queued bytes, then EOF; each
// write is recorded.
class Script final : public pnet::Conn {
 public:
  // Whatever a test wants read has to be queued before the read: an empty queue means EOF, not a
  // wait for more.
  std::deque<uint8_t> in;
  std::vector<Bytes> writes;
  IoResult Read(std::span<uint8_t> p) override {
    if (in.empty()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), in.size());
    std::copy_n(in.begin(), n, p.begin());
    in.erase(in.begin(), in.begin() + n);
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override {
    // Keeping one entry per call lets tests count records through writes.size(), and shows that
    // header and payload left in a single write.
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  pnet::Addr LocalAddr() const override { return {}; }
  pnet::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(runtime::TimePoint) override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
  void feed(const Bytes& b) { in.insert(in.end(), b.begin(), b.end()); }
};

// Big-endian, as TLS lengths are. The default offset 3 skips the record's type and two version
// bytes, so {0x17, 0x03, 0x03, 0x0E, 0x24} gives 3620.
size_t len16(const Bytes& r, size_t at = 3) { return size_t(r[at]) << 8 | r[at + 1]; }

const std::string kPassword = "pw";

TEST(ShadowTLSClient, UnknownVersion) {
  for (int v : {0, 4}) {
    auto c = NewClient(v, kPassword, [](auto&&...) { return Error(); }, false);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text(), "unknown protocol version: " + std::to_string(v));
  }
}

TEST(ShadowTLSV2, WritesAreFramed) {
  auto s = std::make_shared<Script>();
  std::array<uint8_t, 8> proof{1, 2, 3, 4, 5, 6, 7, 8};
  V2ClientConn c(s, proof);
  Bytes hundred(100, 'a');
  EXPECT_EQ(c.Write(hundred).n, 100u);
  ASSERT_EQ(s->writes.size(), 1u);
  // The length 0x6C is 108: 8 proof bytes plus the 100 data bytes. The returned count above stays
  // at 100, because the proof is not the caller's data.
  EXPECT_EQ(Bytes(s->writes[0].begin(), s->writes[0].begin() + 5), (Bytes{0x17, 0x03, 0x03, 0x00, 0x6C}));
  EXPECT_EQ(Bytes(s->writes[0].begin() + 5, s->writes[0].begin() + 13), Bytes(proof.begin(), proof.end()));
  s->writes.clear();
  // The proof went out with the first write, so this one holds data alone: 40000 = 16384 + 16384 +
  // 7232.
  EXPECT_EQ(c.Write(Bytes(40000, 'b')).n, 40000u);
  ASSERT_EQ(s->writes.size(), 3u);
  EXPECT_EQ(len16(s->writes[0]), 16384u);
  EXPECT_EQ(len16(s->writes[1]), 16384u);
  EXPECT_EQ(len16(s->writes[2]), 7232u);
}

// A first write too long for one record goes out as several (the proof in
// the first), never as a wrapped 16-bit length.
TEST(ShadowTLSV2, LargeFirstWriteIsSplit) {
  auto s = std::make_shared<Script>();
  V2ClientConn c(s, {});
  EXPECT_EQ(c.Write(Bytes(70000, 'c')).n, 70000u);
  size_t total = 0;
  for (const auto& w : s->writes) {
    ASSERT_LE(len16(w), kMaxRecordPayload);
    EXPECT_EQ(len16(w) + 5, w.size());
    total += len16(w);
  }
  // The 8 extra bytes are the proof. Framed as one record, 70008 would have wrapped to 4472 in the
  // 16-bit length field.
  EXPECT_EQ(total, 70000u + 8);
}

TEST(ShadowTLSV2, ReadRecords) {
  auto s = std::make_shared<Script>();
  // An empty data record, a three-byte one, then an alert (type 0x15, decimal 21).
  s->feed({0x17, 0x03, 0x03, 0x00, 0x00, 0x17, 0x03, 0x03, 0x00, 0x03, 'x', 'y', 'z', 0x15, 0x03, 0x03, 0, 2, 2, 40});
  ShadowConn c(s);
  uint8_t b[2];
  auto r = c.Read(b);
  // The empty record is passed over rather than reported as a read of 0 bytes, and the two-byte
  // buffer leaves 'z' for the next call.
  EXPECT_EQ(r.n, 2u);
  r = c.Read(b);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(b[0], 'z');
  EXPECT_EQ(c.Read(b).err.Text(), "unexpected TLS record type: 21");
}

TEST(ShadowTLSV3, SessionID) {
  Bytes hello(71, 0);
  // Offset 38 is the session id's length: 4 bytes of message header, 2 of version and 32 of random
  // precede it. The id then fills 39 to 70, so a hello needs at least 71 bytes to hold it.
  hello[38] = 32;
  std::array<uint8_t, 32> sid{};
  EXPECT_EQ(GenerateSessionID(kPassword, std::span(hello).first(70), sid).Text(), "unexpected client hello length");
  // Only the bytes added from offset 71 on become 0x42. The id's length and its zeroed space keep
  // their values.
  hello.resize(200, 0x42);
  ASSERT_FALSE(GenerateSessionID(kPassword, hello, sid));
  std::copy(sid.begin(), sid.end(), hello.begin() + 39);
  Bytes zeroed = hello;
  // The tag is the id's last 4 bytes, at 39 + 28 = 67. Clearing just those rebuilds the input that
  // was signed, with the 28 random bytes already in place.
  std::fill(zeroed.begin() + 67, zeroed.begin() + 71, 0);
  Hmac h(runtime::AsBytes(kPassword));
  h.Update(zeroed);
  auto sum = h.Sum();
  EXPECT_TRUE(std::equal(sum.begin(), sum.begin() + 4, sid.begin() + 28));
}

// A ServerHello record: random of 0x11 bytes, optionally supported_versions.
Bytes serverHello(bool tls13) {
  // Handshake type 2, a message length left at zero, then version 0x0303. Behind the 5-byte record
  // header this puts the random at offset 11.
  Bytes body = {0x02, 0, 0, 0, 0x03, 0x03};
  body.insert(body.end(), 32, 0x11);
  body.push_back(32);
  body.insert(body.end(), 32, 0x22);
  body.insert(body.end(), {0x13, 0x01, 0x00});
  // An unrelated extension comes first, so the version is found only by stepping over it, and the
  // list is not empty in the TLS 1.2 case either.
  Bytes ext = {0x00, 0x33, 0x00, 0x02, 0xAA, 0xBB};
  if (tls13) ext.insert(ext.end(), {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  body.push_back(uint8_t(ext.size() >> 8));
  body.push_back(uint8_t(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes rec = {0x16, 0x03, 0x03, uint8_t(body.size() >> 8), uint8_t(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

TEST(ShadowTLSV3, ServerHelloVersion) {
  EXPECT_TRUE(IsServerHelloSupportTLS13(serverHello(true)));
  EXPECT_FALSE(IsServerHelloSupportTLS13(serverHello(false)));
  // The random fills offsets 11 to 42, so 42 bytes end one short of it.
  EXPECT_FALSE(IsServerHelloSupportTLS13(Bytes(42, 0)));
  Bytes cut = serverHello(true);
  // The cut leaves 00 2b 00: the extension's type is there, but its length and value are
  // incomplete while the outer lengths still claim them.
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(IsServerHelloSupportTLS13(cut));
}

// What the ShadowTLS server does to a disguise-server record it relays.
struct Relay {
  std::array<uint8_t, 32> sr;
  Hmac h;
  std::array<uint8_t, 32> key;
  explicit Relay(std::array<uint8_t, 32> r) : sr(r), h(runtime::AsBytes(kPassword)) {
    // Tags start from the password as key and the server random as first input. The mask key is
    // separate: SHA-256 of the password followed by that random.
    h.Update(sr);
    Bytes k(kPassword.begin(), kPassword.end());
    k.insert(k.end(), sr.begin(), sr.end());
    SHA256(k.data(), k.size(), key.data());
  }
  Bytes wrap(const Bytes& payload) {
    Bytes masked = payload;
    // The mask restarts at key[0] for each record, while the HMAC runs on over the masked bytes of
    // all records so far. The tag is not fed back into it, unlike in dataRecord.
    for (size_t i = 0; i < masked.size(); ++i) masked[i] ^= key[i % 32];
    h.Update(masked);
    auto sum = h.Sum();
    size_t n = masked.size() + 4;
    Bytes rec = {0x17, 0x03, 0x03, uint8_t(n >> 8), uint8_t(n)};
    rec.insert(rec.end(), sum.begin(), sum.begin() + 4);
    rec.insert(rec.end(), masked.begin(), masked.end());
    return rec;
  }
};

std::array<uint8_t, 32> randomOf11() {
  std::array<uint8_t, 32> r;
  r.fill(0x11);
  return r;
}

TEST(ShadowTLSV3, RelayedRecordsAreCheckedAndUnmasked) {
  auto s = std::make_shared<Script>();
  Relay relay(randomOf11());
  Bytes hello = serverHello(true);
  s->feed(hello);
  Bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  Bytes wrapped = relay.wrap(ten);
  EXPECT_EQ(Bytes(wrapped.begin(), wrapped.begin() + 5), (Bytes{0x17, 0x03, 0x03, 0x00, 0x0E}));
  s->feed(wrapped);
  Bytes forged = {0x17, 0x03, 0x03, 0x00, 0x0E, 0, 0, 0, 0};  // a record not from the ShadowTLS server
  forged.insert(forged.end(), ten.begin(), ten.end());
  s->feed(forged);
  StreamWrapper w(s, kPassword);
  Bytes got(hello.size());
  ASSERT_FALSE(runtime::ReadFull(w, got).err);
  EXPECT_TRUE(w.IsTLS13());
  EXPECT_FALSE(w.Authorized());
  // 15 bytes are the 5-byte header and ten of payload: the wrapper removes the tag and lowers the
  // length from 0x0E to 0x0A, so the TLS client sees an ordinary record.
  got.resize(15);
  ASSERT_FALSE(runtime::ReadFull(w, got).err);
  Bytes want = {0x17, 0x03, 0x03, 0x00, 0x0A};
  want.insert(want.end(), ten.begin(), ten.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(w.Authorized());
  EXPECT_EQ(runtime::ReadFull(w, got).err.Text(), "shadow-tls v3: hmac mismatch, possible data corruption");
}

// A fake handshake: reads the disguise records through the wrapper as a TLS
// client would.
TLSHandshakeFunc readRecords(size_t count) {
  // The count must match the records queued: one more would end in EOF and fail the handshake. The
  // session id generator goes unused.
  return [count](const Context&, pnet::ConnPtr c, TLSSessionIDGeneratorFunc) -> Error {
    for (size_t i = 0; i < count; ++i) {
      uint8_t h[5];
      if (auto r = runtime::ReadFull(*c, h); r.err) return r.err;
      Bytes body(size_t(h[3]) << 8 | h[4]);
      if (auto r = runtime::ReadFull(*c, body); r.err) return r.err;
    }
    return {};
  };
}

// Strict mode: a TLS 1.2 disguise server is refused (nothing it relays can
// prove the ShadowTLS server); without a proving record the server is a
// hijacker.
TEST(ShadowTLSV3, HandshakeOutcomes) {
  struct Case {
    bool tls13, strict, relayed;
    std::string err;
  } cases[] = {{false, true, false, "TLS1.3 is not supported"},
               {false, false, false, ""},
               {true, true, false, "traffic hijacked"},
               {true, true, true, ""}};
  for (const auto& c : cases) {
    auto s = std::make_shared<Script>();
    s->feed(serverHello(c.tls13));
    Relay relay(randomOf11());
    if (c.relayed) s->feed(relay.wrap(Bytes(20, 7)));
    // With a relayed record the fake handshake must read two, since the proof is noticed only when
    // that second record passes through the wrapper.
    auto client = NewClient(3, kPassword, readRecords(c.relayed ? 2 : 1), c.strict);
    auto r = (*client)->DialContextConn(runtime::Background(), s);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

// Takes the HMAC by reference and advances it, so successive calls give successive records. With
// chain set, the 4 tag bytes are fed back too, making each later tag depend on the earlier ones.
Bytes dataRecord(Hmac& h, const Bytes& p, bool chain = true) {
  h.Update(p);
  auto sum = h.Sum();
  if (chain) h.Update(std::span<const uint8_t>(sum.data(), 4));
  size_t n = p.size() + 4;
  Bytes rec = {0x17, 0x03, 0x03, uint8_t(n >> 8), uint8_t(n)};
  rec.insert(rec.end(), sum.begin(), sum.begin() + 4);
  rec.insert(rec.end(), p.begin(), p.end());
  return rec;
}

// Each direction has its own HMAC, told apart by one letter after the server random: the client
// writes under 'C' and verifies under 'S'.
Hmac direction(uint8_t d) {
  Hmac h(runtime::AsBytes(kPassword));
  auto sr = randomOf11();
  h.Update(sr);
  h.Update(std::span<const uint8_t>(&d, 1));
  return h;
}

TEST(ShadowTLSV3, DataRecords) {
  auto s = std::make_shared<Script>();
  Hmac ignore = direction('x');  // stands in for the handshake HMAC
  // Building the record below advances the copy, so the connection still receives the state from
  // before that record.
  Hmac ignoreCopy = ignore;
  Hmac server = direction('S');
  s->feed(dataRecord(ignoreCopy, Bytes(5, 1), false));  // verifies under the handshake HMAC: skipped
  s->feed(dataRecord(server, {'o', 'k'}));
  s->feed(dataRecord(server, {}));  // tag only: end of data
  VerifiedConn c(s, kPassword, randomOf11(), ignore);
  uint8_t b[16];
  auto r = c.Read(b);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Bytes(b, b + r.n), (Bytes{'o', 'k'}));
  EXPECT_TRUE(runtime::Is(c.Read(b).err, runtime::ErrEOF));

  EXPECT_EQ(c.Write(Bytes(20000, 3)).n, 20000u);
  ASSERT_EQ(s->writes.size(), 2u);
  // The 16384 limit applies to data without the tag: 16384 + 4 = 16388, then 3616 + 4 = 3620.
  EXPECT_EQ(len16(s->writes[0]), 16388u);
  EXPECT_EQ(len16(s->writes[1]), 3620u);
  Hmac client = direction('C');
  EXPECT_EQ(s->writes[0], dataRecord(client, Bytes(16384, 3)));
  EXPECT_EQ(s->writes[1], dataRecord(client, Bytes(3616, 3)));
}

TEST(ShadowTLSV3, BadRecords) {
  {  // one flipped payload bit: an alert goes out
    auto s = std::make_shared<Script>();
    Hmac server = direction('S');
    Bytes rec = dataRecord(server, {'a', 'b', 'c'});
    // The last byte is payload, so the tag stays as computed and no longer matches.
    rec.back() ^= 1;
    s->feed(rec);
    VerifiedConn c(s, kPassword, randomOf11(), std::nullopt);
    uint8_t b[16];
    EXPECT_EQ(c.Read(b).err.Text(), "application data verification failed");
    ASSERT_EQ(s->writes.size(), 1u);
    // A 5-byte header plus 26 (0x1A) bytes of alert body.
    EXPECT_EQ(s->writes[0].size(), 31u);
    EXPECT_EQ(Bytes(s->writes[0].begin(), s->writes[0].begin() + 5), (Bytes{0x15, 0x03, 0x03, 0x00, 0x1A}));
  }
  {  // the server's alert: no alert back
    auto s = std::make_shared<Script>();
    s->feed({0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28});
    VerifiedConn c(s, kPassword, randomOf11(), std::nullopt);
    uint8_t b[16];
    auto e = c.Read(b).err;
    EXPECT_TRUE(runtime::Is(e, runtime::ErrClosed));
    EXPECT_TRUE(e.Text().starts_with("remote alert: "));
    EXPECT_TRUE(s->writes.empty());
  }
}

runtime::Result<std::pair<pnet::ConnPtr, pnet::ConnPtr>> tcpPair() {
  auto p = pnet::nettest::TcpPair();
  if (!p) return p.error();
  return std::pair{p->a, p->b};
}

// Concurrent writers on one version 3 connection: the peer verifies every
// record, so records that left out of their chain order would fail it.
TEST(ShadowTLSV3, ConcurrentWritersKeepTheChain) {
  auto p = tcpPair();
  ASSERT_TRUE(p.ok());
  auto a = std::make_shared<VerifiedConn>(p->first, kPassword, randomOf11(), std::nullopt);
  // The flipped side verifies what the first one writes; without the flag both would write under
  // 'C' and expect 'S'.
  auto b = std::make_shared<VerifiedConn>(p->second, kPassword, randomOf11(), std::nullopt, true);
  constexpr int kWriters = 4, kEach = 200;
  std::vector<std::thread> ts;
  for (int i = 0; i < kWriters; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) a->Write(Bytes(100, 9));
    });
  size_t total = 0;
  uint8_t buf[4096];
  // Counting to 4 * 200 * 100 = 80000 bytes ends the loop without needing a close. Reading comes
  // before the joins, as writers could block on full socket buffers.
  while (total < size_t(kWriters) * kEach * 100) {
    auto r = b->Read(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    total += r.n;
  }
  for (auto& t : ts) t.join();
}

ZANTOR_CONN_CONTRACT(ShadowTLSV3, [] {
  auto p = tcpPair();
  if (!p) return runtime::Result<pnet::nettest::ConnPair>(p.error());
  return runtime::Result<pnet::nettest::ConnPair>(pnet::nettest::ConnPair{
      std::make_shared<VerifiedConn>(p->first, kPassword, randomOf11(), std::nullopt),
      std::make_shared<VerifiedConn>(p->second, kPassword, randomOf11(), std::nullopt, true), nullptr});
});

// The version 2 client's first record leads with the handshake proof.
ZANTOR_CONN_CONTRACT(ShadowTLSV2Client, [] {
  auto p = tcpPair();
  if (!p) return runtime::Result<pnet::nettest::ConnPair>(p.error());
  // The plain ShadowConn at the other end would deliver these 8 bytes as data, so its reads skip
  // them before the suite compares anything.
  std::array<uint8_t, kV2HmacSize> proof{1, 2, 3, 4, 5, 6, 7, 8};
  return runtime::Result<pnet::nettest::ConnPair>(
      pnet::nettest::ConnPair{std::make_shared<V2ClientConn>(p->first, proof),
                              pnet::nettest::SkipFirst(std::make_shared<ShadowConn>(p->second), kV2HmacSize), nullptr});
});

ZANTOR_CONN_CONTRACT(ShadowTLSV2, [] {
  auto p = tcpPair();
  if (!p) return runtime::Result<pnet::nettest::ConnPair>(p.error());
  return runtime::Result<pnet::nettest::ConnPair>(pnet::nettest::ConnPair{
      std::make_shared<ShadowConn>(p->first), std::make_shared<ShadowConn>(p->second), nullptr});
});

}  // namespace
}  // namespace zantor::protocol::shadowtls
