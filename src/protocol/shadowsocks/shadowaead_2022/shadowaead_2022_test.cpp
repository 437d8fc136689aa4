// The 2022 methods against a server side written here over the primitives:
// key lists, request and response layout (the split of a large first
// write, padding, identity headers), the response checks, packet layout and
// sizes, the replay window and server session changes, and both connection
// kinds in the contract suite.
#include "protocol/shadowsocks/shadowaead_2022/shadowaead_2022.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/bufio/forward.h"
#include "platform/crypto/blake3.h"
#include "platform/encoding/base64.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "protocol/shadowsocks/cipher/cipher.h"
#include "protocol/shadowsocks/shadowaead_2022/internal.h"

namespace zantor::protocol::shadowsocks::shadowaead_2022 {
namespace {

namespace net = platform::net;
namespace crypto = platform::crypto;
using platform::socksaddr::DefaultSerializer;
using std::chrono::seconds;

// The clock for methods built by configure and for the timestamps the server side writes.
// ResponseChecks spells out messages based on this starting value, so it has to run before
// ReplayWindowAndServerSessions, which moves the clock on by 240 seconds in total and does not put
// it back.
std::atomic<int64_t> gNow{1700000000};
std::chrono::system_clock::time_point fakeNow() { return std::chrono::system_clock::time_point(seconds(gNow.load())); }

// Repeatable key bytes: byte i is seed * 31 + i modulo 256, so seed 1 starts at 31 and seed 2 at
// 62. Two different seeds never give the same key, because 31 is odd.
Bytes keyOf(size_t n, uint8_t seed) {
  Bytes k(n);
  for (size_t i = 0; i < n; i++) k[i] = uint8_t(seed * 31 + i);
  return k;
}
std::string b64(const Bytes& k) { return platform::encoding::StdBase64.Encode(k); }

// What the server side needs to know about a method. An empty packet marks the AES methods, whose
// packets have a separately encrypted header; ks is the length of both the key and the stream
// salt.
struct Kind {
  crypto::AeadKind stream;
  std::optional<crypto::AeadKind> packet;
  size_t ks;
};
// A name without a line of its own falls through to the ChaCha20 pair, so a new method needs its
// entry here or the server side will speak the wrong cipher.
Kind kindOf(std::string_view name) {
  if (name == "2022-blake3-aes-128-gcm") return {crypto::AeadKind::Aes128Gcm, {}, 16};
  if (name == "2022-blake3-aes-256-gcm") return {crypto::AeadKind::Aes256Gcm, {}, 32};
  if (name == "2022-blake3-aes-128-ccm") return {crypto::AeadKind::Aes128Ccm, {}, 16};
  if (name == "2022-blake3-aes-256-ccm") return {crypto::AeadKind::Aes256Ccm, {}, 32};
  if (name == "2022-blake3-chacha8-poly1305")
    return {crypto::AeadKind::ChaCha8Poly1305, crypto::AeadKind::XChaCha8Poly1305, 32};
  return {crypto::AeadKind::ChaCha20Poly1305, crypto::AeadKind::XChaCha20Poly1305, 32};
}

// A configured pair: the client's method and the keys the server holds.
struct Config {
  std::string name;
  std::vector<Bytes> keys;
  Kind kind;
  MethodPtr method;
};
// Builds the password the way a user would write it: with nkeys = 3 it is the base64 of the keys
// from seeds 1, 2 and 3, joined by colons. The order matters, since the last key protects the
// session and the ones before it serve the identity headers.
Config configure(const std::string& name, size_t nkeys = 1, bool fakeClock = true) {
  Config s{name, {}, kindOf(name), nullptr};
  std::string pw;
  for (size_t i = 0; i < nkeys; i++) {
    s.keys.push_back(keyOf(s.kind.ks, uint8_t(i + 1)));
    pw += (i ? ":" : "") + b64(s.keys.back());
  }
  MethodOptions o;
  o.Password = pw;
  if (fakeClock) o.TimeFunc = fakeNow;
  auto m = cipher::CreateMethod(name, o);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().Text());
  s.method = m.ok() ? *m : nullptr;
  return s;
}

// The AEAD of one session, under the last key. Streams pass the whole ks-byte salt; AES packets
// pass the 8-byte session id in its place.
crypto::Aead sessionAead(const Config& s, ByteView salt) {
  return std::move(crypto::Aead::New(s.kind.stream, SessionKey(s.keys.back(), salt, s.kind.ks))).value();
}

// Reads eight bytes as a big-endian number, the byte order of the timestamps and ids in both
// layouts; put64 is its inverse.
uint64_t u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}

// ---------------------------------------------------------------- stream server

struct Request {
  Bytes salt;
  // Kept as they arrived, still encrypted, so that a test can derive the identity subkeys itself.
  std::vector<Bytes> eih;
  uint64_t ts = 0;
  Destination dest;
  size_t pad = 0;
  Bytes padding, initial;
  size_t firstWrite = 0;  // bytes that arrived before the first chunk
};

// The server's half of one stream. ReadRequest has to run before ReadChunk and WriteResponse
// before WriteChunk, because those two calls create the AEADs the chunk calls use. The Config is
// held by reference and must outlive the object.
class streamServer {
 public:
  streamServer(const Config& s, net::ConnPtr c) : s_(s), c_(std::move(c)) {}

  // Reads and opens one sealed piece of n plaintext bytes, which takes n + 16 bytes on the wire
  // because of the tag. The nonce moves on after each piece, so the pieces must be opened in
  // exactly the order the client sealed them.
  Result<Bytes> open(size_t n) {
    Bytes b(n + 16);
    if (auto r = runtime::ReadFull(*c_, b); r.err) return r.err;
    auto o = rd_->Open(rnonce_, b, {});
    IncrementNonce(rnonce_);
    return o;
  }

  // Takes the request apart in wire order: the clear salt, the identity headers, a sealed header
  // of fixed size, then a sealed header whose size the fixed one announces.
  Result<Request> ReadRequest() {
    Request q;
    const size_t ks = s_.kind.ks;
    q.salt.resize(ks);
    if (auto r = runtime::ReadFull(*c_, q.salt); r.err) return r.err;
    // One 16-byte header for each key but the last, so a single key gives none. They lie outside
    // the sealed pieces and use up no nonce.
    for (size_t i = 0; i + 1 < s_.keys.size(); i++) {
      Bytes h(16);
      if (auto r = runtime::ReadFull(*c_, h); r.err) return r.err;
      q.eih.push_back(h);
    }
    rd_.emplace(sessionAead(s_, q.salt));
    // 11 bytes: the type, an 8-byte timestamp and the 2-byte length of the next sealed piece.
    auto fixed = open(11);
    if (!fixed) return fixed.error();
    if ((*fixed)[0] != 0) return Error::New("request type");
    q.ts = u64(fixed->data() + 1);
    auto var = open(size_t((*fixed)[9]) << 8 | (*fixed)[10]);
    if (!var) return var.error();
    SpanReader sr(*var);
    auto d = DefaultSerializer.Read(sr);
    if (!d) return d.error();
    q.dest = *d;
    // The address has no length field of its own, so the reader's position tells where it ends. An
    // IPv4 address takes 1 + 4 + 2 = 7 bytes, which puts the padding length at bytes 7 and 8.
    size_t at = sr.Consumed();
    q.pad = size_t((*var)[at]) << 8 | (*var)[at + 1];
    q.padding.assign(var->begin() + at + 2, var->begin() + at + 2 + q.pad);
    q.initial.assign(var->begin() + at + 2 + q.pad, var->end());
    // 27 is the fixed header with its tag (11 + 16); the last 16 is the tag of the variable
    // header.
    q.firstWrite = ks + 16 * q.eih.size() + 27 + var->size() + 16;
    return q;
  }

  // A chunk is two sealed pieces, a 2-byte length and the payload, and so uses two nonces. The
  // first payload does not come this way: ReadRequest has already taken it from the variable
  // header.
  Result<Bytes> ReadChunk() {
    auto len = open(2);
    if (!len) return len.error();
    return open(size_t((*len)[0]) << 8 | (*len)[1]);
  }

  // The response header and first payload; ts is relative to the fake clock.
  Error WriteResponse(const Request& q, uint8_t type, int64_t skew, ByteView payload, const Bytes* salt = nullptr) {
    // The reply is a clear salt, a sealed header and the sealed first payload. The header carries
    // that payload's length, so no separate length piece comes before it.
    const size_t ks = s_.kind.ks;
    Bytes out = keyOf(ks, 99);
    wr_.emplace(sessionAead(s_, out));
    Bytes h(1 + 8 + ks + 2);
    h[0] = type;
    put64(h.data() + 1, uint64_t(gNow.load() + skew));
    // Echoing the request's salt ties the response to this request; a test passes another salt to
    // see the client refuse it.
    std::memcpy(h.data() + 9, (salt ? *salt : q.salt).data(), ks);
    h[9 + ks] = uint8_t(payload.size() >> 8);
    h[10 + ks] = uint8_t(payload.size());
    seal(out, h);
    // Sealed even when empty: the 16-byte tag still goes out and the nonce still advances, which
    // keeps both sides in step for the chunks that follow.
    seal(out, payload);
    return c_->Write(out).err;
  }

  // The length has to fit in 16 bits. A larger p would have its length cut off, so callers split
  // their data first.
  Error WriteChunk(ByteView p) {
    Bytes out;
    uint8_t len[2] = {uint8_t(p.size() >> 8), uint8_t(p.size())};
    seal(out, len);
    seal(out, p);
    return c_->Write(out).err;
  }

 private:
  // Appends the sealed bytes to out and advances the one nonce that headers, lengths and payloads
  // share. The order of the calls is therefore the order on the wire.
  void seal(Bytes& out, ByteView p) {
    auto s = wr_->Seal(wnonce_, p, {});
    IncrementNonce(wnonce_);
    out.insert(out.end(), s->begin(), s->end());
  }
  const Config& s_;
  net::ConnPtr c_;
  std::optional<crypto::Aead> rd_, wr_;
  // Each direction counts from zero on its own. That works because each has its own salt and so
  // its own session key.
  Bytes rnonce_ = Bytes(12, 0), wnonce_ = Bytes(12, 0);
};

struct tcpPair {
  net::ConnPtr client, server;
};
tcpPair connect() {
  auto p = net::nettest::TcpPair().value();
  return {p.a, p.b};
}

Destination v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return Destination{net::IP::V4(a, b, c, d), {}, port};
}

TEST(Ss2022Method, KeyLists) {
  // Keys of both lengths, so that each can also be given to a method that wants the other.
  const std::string k16 = b64(keyOf(16, 1)), k32 = b64(keyOf(32, 1)), k32b = b64(keyOf(32, 2));
  struct Case {
    std::string name, password, err;
  } cases[] = {
      {"2022-blake3-aes-128-gcm", k16, ""},
      {"2022-blake3-aes-256-gcm", k32 + ":" + k32b, ""},
      {"2022-blake3-chacha20-poly1305", k32 + ":" + k32b, "Shadowsocks 2022 EIH support only available in AES ciphers"},
      {"2022-blake3-aes-128-gcm", "not*base64", "decode key: "},
      {"2022-blake3-aes-128-gcm", k16 + ":" + "pw", "decode key: "},
      {"2022-blake3-aes-128-ccm", ":", "bad key length, required 16, got 0"},
      {"2022-blake3-chacha8-poly1305", ":", "Shadowsocks 2022 EIH support only available in AES ciphers"},
      {"2022-blake3-aes-256-ccm", k16, "bad key length, required 32, got 16"},
      {"2022-blake3-aes-256-gcm", k32 + ":" + k16, "bad key length, required 32, got 16"},
      {"2022-blake3-aes-128-gcm", "", "missing password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.password);
    MethodOptions o;
    o.Password = c.password;
    auto m = cipher::CreateMethod(c.name, o);
    if (c.err.empty()) {
      EXPECT_TRUE(m.ok()) << m.error().Text();
    } else {
      ASSERT_FALSE(m.ok());
      // Only the start is compared, because the text of a decoding failure goes on after "decode
      // key: ". The two ":" cases show the order of the checks: the list splits into two empty
      // keys, and the ChaCha method refuses the number of keys before it looks at their length.
      EXPECT_TRUE(m.error().Text().starts_with(c.err)) << m.error().Text();
    }
  }
  // A list too long for the request buffer is refused when the method is
  // made, not when a request would overflow.
  MethodOptions many;
  // 2000 keys mean 1999 identity headers, or 31984 of the buffer's 32768 bytes, which leaves 784
  // for everything else. The 1900 keys below take 30384 bytes and leave 2384.
  many.KeyList.assign(2000, keyOf(16, 1));
  auto tooMany = NewMethod("2022-blake3-aes-128-gcm", many);
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().Text(), "too many keys: 2000");
  many.KeyList.resize(1900);
  EXPECT_TRUE(NewMethod("2022-blake3-aes-128-gcm", many).ok());
  // Raw keys come from the key list when there is no password.
  MethodOptions o;
  o.KeyList = {keyOf(32, 1)};
  EXPECT_TRUE(NewMethod("2022-blake3-chacha20-poly1305", o).ok());
}

// A first write of 40000 bytes: 32700 in the request, 7300 in one chunk.
TEST(Ss2022Stream, LargeFirstWriteIsSplit) {
  Config s = configure("2022-blake3-aes-128-gcm");
  auto [c, sv] = connect();
  // The request is held back until the first Write, so that the first data can travel inside it.
  auto conn = s.method->DialEarlyConn(c, v4(1, 2, 3, 4, 80));
  Bytes data(40000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7);
  // Nobody is reading yet, as the server side runs later on this same thread. The pair must
  // therefore be able to buffer the whole output: 32768 bytes of request and 7334 of chunk.
  ASSERT_EQ(conn->Write(data).n, 40000u);
  streamServer srv(s, sv);
  auto q = srv.ReadRequest();
  ASSERT_TRUE(q.ok()) << q.error().Text();
  // The full buffer: 16 of salt, 27 of fixed header and 32725 of variable header. Without the
  // 16-byte tag, the 7-byte address and the 2-byte padding length, the last part leaves the 32700
  // payload bytes expected below.
  EXPECT_EQ(q->firstWrite, 32768u);
  EXPECT_EQ(q->pad, 0u);
  EXPECT_EQ(q->initial.size(), 32700u);
  EXPECT_EQ(q->ts, uint64_t(gNow.load()));
  EXPECT_EQ(q->dest, v4(1, 2, 3, 4, 80));
  auto rest = srv.ReadChunk();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->size(), 7300u);
  Bytes got = q->initial;
  got.insert(got.end(), rest->begin(), rest->end());
  EXPECT_EQ(got, data);
  conn->Close();
}

TEST(Ss2022Stream, PaddingFollowsTheFirstPayload) {
  // The border is a first payload of 900 bytes: below it the padding is 1 to 900 bytes long, from
  // there on there is none. lo and hi are inclusive.
  struct Case {
    size_t payload;
    size_t lo, hi;
    bool dial;
  } cases[] = {{0, 1, 900, true}, {899, 1, 900, false}, {900, 0, 0, false}};
  Config s = configure("2022-blake3-chacha20-poly1305");
  for (const auto& k : cases) {
    // The padding length may differ from one connection to the next, so each case is tried several
    // times against its range.
    for (int round = 0; round < 4; round++) {
      auto [c, sv] = connect();
      net::ConnPtr conn;
      if (k.dial) {
        // DialConn sends the request itself, with no payload, so the server can read it although
        // nothing has been written.
        auto d = s.method->DialConn(c, Destination::FromFqdn("example.com", 443));
        ASSERT_TRUE(d.ok());
        conn = *d;
      } else {
        conn = s.method->DialEarlyConn(c, Destination::FromFqdn("example.com", 443));
        ASSERT_EQ(conn->Write(Bytes(k.payload, 0x55)).n, k.payload);
      }
      auto q = streamServer(s, sv).ReadRequest();
      ASSERT_TRUE(q.ok());
      EXPECT_GE(q->pad, k.lo);
      EXPECT_LE(q->pad, k.hi);
      EXPECT_EQ(q->padding, Bytes(q->pad, 0));  // nothing stale goes out
      EXPECT_EQ(q->initial.size(), k.payload);
      EXPECT_EQ(q->dest, Destination::FromFqdn("example.com", 443));
      conn->Close();
    }
  }
}

// Identity header i is the hash of key i + 1 under the identity subkey of
// key i and the salt.
TEST(Ss2022Stream, IdentityHeadersNameTheNextKey) {
  // A method with 32-byte keys and one with 16-byte keys: the subkey's length follows the key,
  // while the header stays one AES block.
  for (const char* name : {"2022-blake3-aes-256-gcm", "2022-blake3-aes-128-ccm"}) {
    SCOPED_TRACE(name);
    Config s = configure(name, 3);
    auto [c, sv] = connect();
    auto conn = s.method->DialEarlyConn(c, v4(10, 0, 0, 1, 80));
    ASSERT_EQ(conn->Write(runtime::AsBytes("hi")).n, 2u);
    streamServer srv(s, sv);
    auto q = srv.ReadRequest();
    ASSERT_TRUE(q.ok()) << q.error().Text();
    ASSERT_EQ(q->eih.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
      // The input of the derivation is the key followed by the salt, in that order. Because of the
      // salt, the same key list gives different headers on each connection.
      Bytes material = s.keys[i];
      material.insert(material.end(), q->salt.begin(), q->salt.end());
      Bytes sub(s.kind.ks);
      crypto::Blake3DeriveKey("shadowsocks 2022 identity subkey", material, sub);
      Bytes h = q->eih[i];
      AesBlock::New(sub)->Decrypt(std::span<uint8_t, 16>(h.data(), 16));
      // Only the first 16 bytes of the next key's hash are carried, as that is what fits in one
      // block.
      EXPECT_EQ(h, crypto::Blake3Hash(s.keys[i + 1], 16));
    }
    EXPECT_EQ(q->initial, Bytes({'h', 'i'}));
    conn->Close();
  }
}

TEST(Ss2022Stream, ResponseChecks) {
  // The limit of 30 seconds is inclusive on both sides, hence the pairs at 30 and 31. skew is
  // added to the fake clock to make the response's timestamp.
  struct Case {
    std::string name;
    uint8_t type;
    int64_t skew;
    bool otherSalt;
    std::string payload;
    std::string err;  // empty: the read gives "hello" and then "world"
  } cases[] = {
      {"on time", 1, 0, false, "hello", ""},
      {"30 s early", 1, -30, false, "hello", ""},
      {"30 s late", 1, 30, false, "hello", ""},
      {"empty first payload", 1, 0, false, "", ""},
      {"31 s late", 1, 31, false, "hello", "bad timestamp: received 1700000031, diff 31s"},
      {"31 s early", 1, -31, false, "hello", "bad timestamp: received 1699999969, diff 31s"},
      {"client type", 0, 0, false, "hello", "bad header type: expected 1, got 0"},
      {"other salt", 1, 0, true, "hello", "bad request salt"},
  };
  // Two keys, so that the response only opens if both sides use the last key rather than the
  // first.
  Config s = configure("2022-blake3-aes-256-gcm", 2);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto [c, sv] = connect();
    auto d = s.method->DialConn(c, v4(10, 0, 0, 1, 80));
    ASSERT_TRUE(d.ok());
    streamServer srv(s, sv);
    auto q = srv.ReadRequest();
    ASSERT_TRUE(q.ok());
    Bytes other = keyOf(32, 7);
    ASSERT_FALSE(srv.WriteResponse(*q, k.type, k.skew, runtime::AsBytes(k.payload), k.otherSalt ? &other : nullptr));
    // Also sent in the failing cases: good data is then waiting when the second Read is made, and
    // that Read must still fail.
    ASSERT_FALSE(srv.WriteChunk(runtime::AsBytes("world")));
    char buf[16];
    auto r = (*d)->Read(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!k.err.empty()) {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.Text(), k.err);
      // The text carries the details of the case, while runtime::Is must still find the plain
      // error underneath it, for callers that test for the kind of failure.
      if (k.skew) {
        EXPECT_TRUE(runtime::Is(r.err, ErrBadTimestamp));
      }
      if (k.type == 0) {
        EXPECT_TRUE(runtime::Is(r.err, ErrBadHeaderType));
      }
      // The failure stays.
      EXPECT_TRUE((*d)->Read(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf)).err);
    } else {
      ASSERT_FALSE(r.err) << r.err.Text();
      std::string got(buf, r.n);
      // With an empty first payload the very first Read must go on to the next chunk and return
      // "world" instead of zero bytes. Otherwise each payload comes from a Read of its own, even
      // though buf has room for both.
      if (!k.payload.empty()) {
        EXPECT_EQ(got, "hello");
        r = (*d)->Read(std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf));
        got.assign(buf, r.n);
      }
      EXPECT_EQ(got, "world");
    }
    (*d)->Close();
  }
}

// Any timestamp a peer sends gets a defined answer, far ones included.
TEST(Ss2022Time, DifferenceWrapsAsASigned64BitNumber) {
  // ts is unsigned and now signed. The largest ts counts as -1, so with now at 1000 the difference
  // is 1001. A ts of 2^63 with now at 0 gives the lowest signed number, whose magnitude does not
  // fit in int64_t and must still be printed correctly.
  struct Case {
    uint64_t ts;
    int64_t now;
    std::string err;
  } cases[] = {
      {1000, 1030, ""},
      {1030, 1000, ""},
      {0, 1000, "bad timestamp: received 0, diff 1000s"},
      {~uint64_t(0), 1000, "bad timestamp: received 18446744073709551615, diff 1001s"},
      {uint64_t(1) << 63, 0, "bad timestamp: received 9223372036854775808, diff 9223372036854775808s"},
  };
  for (const auto& c : cases) {
    Error e = internal::CheckTimestamp(c.ts, c.now);
    EXPECT_EQ(e ? e.Text() : "", c.err);
  }
}

// ---------------------------------------------------------------- packets

struct ClientPacket {
  uint64_t sid = 0, pid = 0, ts = 0;
  std::vector<Bytes> eih;  // decrypted: hash of the next key XOR the header
  size_t pad = 0;
  Bytes padding;
  Destination dest;
  Bytes payload;
};

// The server's half of the packet format. It keeps no state between packets: each carries its
// session id and counter, so Decode and Encode can be called in any order.
class packetServer {
 public:
  explicit packetServer(const Config& s) : s_(s) {}

  // pkt is taken by value because the AES branch decrypts the header in place and then uses the
  // clear bytes for the identity headers, the salt and the nonce.
  Result<ClientPacket> Decode(Bytes pkt) {
    ClientPacket p;
    Bytes body;
    if (!s_.kind.packet) {
      // A client packet's header is under the first key of the list, whereas Encode uses the last
      // one for answers. The two differ as soon as identity headers are in use.
      AesBlock::New(s_.keys.front())->Decrypt(std::span<uint8_t, 16>(pkt.data(), 16));
      p.sid = u64(pkt.data());
      p.pid = u64(pkt.data() + 8);
      size_t at = 16;
      for (size_t i = 0; i + 1 < s_.keys.size(); i++, at += 16) {
        Bytes h(pkt.begin() + at, pkt.begin() + at + 16);
        // Unlike in a stream, the identity header is under key i itself, with no derived subkey.
        // What varies it is the XOR with the clear packet header, undone in the next line.
        AesBlock::New(s_.keys[i])->Decrypt(std::span<uint8_t, 16>(h.data(), 16));
        for (int j = 0; j < 16; j++) h[j] ^= pkt[j];
        p.eih.push_back(h);
      }
      auto a = sessionAead(s_, ByteView(pkt).first(8));
      // The nonce is bytes 4 to 15 of the clear header: the lower half of the session id and the
      // whole packet id. A new packet id therefore gives a new nonce under the same session key.
      auto o = a.Open(ByteView(pkt).subspan(4, 12), ByteView(pkt).subspan(at), {});
      if (!o) return o.error();
      body = *o;
    } else {
      // Here the 24-byte nonce travels in front and the ids are inside the seal. The key is used
      // directly, and keys[0] is the only one, since these methods refuse a list.
      auto a = crypto::Aead::New(*s_.kind.packet, s_.keys[0]);
      auto o = a->Open(ByteView(pkt).first(24), ByteView(pkt).subspan(24), {});
      if (!o) return o.error();
      p.sid = u64(o->data());
      p.pid = u64(o->data() + 8);
      body.assign(o->begin() + 16, o->end());
    }
    if (body[0] != 0) return Error::New("packet type");
    p.ts = u64(body.data() + 1);
    p.pad = size_t(body[9]) << 8 | body[10];
    p.padding.assign(body.begin() + 11, body.begin() + 11 + p.pad);
    // In a packet the padding comes before the address, the reverse of the stream request, so the
    // address is read from behind it.
    SpanReader sr(ByteView(body).subspan(11 + p.pad));
    auto d = DefaultSerializer.Read(sr);
    if (!d) return d.error();
    p.dest = *d;
    p.payload.assign(body.begin() + 11 + p.pad + sr.Consumed(), body.end());
    return p;
  }

  // A server packet; skew is relative to the fake clock.
  Bytes Encode(uint64_t serverSid, uint64_t pid, uint64_t clientSid, ByteView payload, int64_t skew = 0,
               uint8_t type = 1) {
    Bytes hdr(16);
    put64(hdr.data(), serverSid);
    put64(hdr.data() + 8, pid);
    Bytes body{type};
    // 19 bytes: the type, the timestamp, the client's session id and the padding length. The
    // client's id is what a client packet does not have.
    body.resize(1 + 8 + 8 + 2);
    put64(body.data() + 1, uint64_t(gNow.load() + skew));
    put64(body.data() + 9, clientSid);
    body[17] = 0;
    body[18] = 3;  // three bytes of padding
    body.insert(body.end(), {9, 9, 9, 1, 127, 0, 0, 1, 0, 53});
    body.insert(body.end(), payload.begin(), payload.end());
    if (!s_.kind.packet) {
      // Sealing has to come before the header is encrypted, because both the session key and the
      // nonce are taken from the clear header bytes.
      auto a = sessionAead(s_, ByteView(hdr).first(8));
      auto sealed = a.Seal(ByteView(hdr).subspan(4, 12), body, {});
      AesBlock::New(s_.keys.back())->Encrypt(std::span<uint8_t, 16>(hdr.data(), 16));
      hdr.insert(hdr.end(), sealed->begin(), sealed->end());
      return hdr;
    }
    Bytes nonce = keyOf(24, uint8_t(pid));
    Bytes plain = hdr;
    plain.insert(plain.end(), body.begin(), body.end());
    auto sealed = (*crypto::Aead::New(*s_.kind.packet, s_.keys[0])).Seal(nonce, plain, {});
    nonce.insert(nonce.end(), sealed->begin(), sealed->end());
    return nonce;
  }

 private:
  const Config& s_;
};

// client is the connection under test and server a plain socket that sees raw packets. clientAddr
// is needed because the tests send their answers straight to the client's socket.
struct udpPair {
  net::PacketConnPtr client, server;
  net::Addr clientAddr;
};
udpPair udp(const Config& s) {
  auto a = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  auto b = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  return {s.method->DialPacketConn(*a, (*b)->LocalAddr()), *b, (*a)->LocalAddr()};
}

Bytes recv(net::PacketConnPtr& pc) {
  Bytes b(65536);
  auto r = pc->ReadFrom(b);
  // A failed read gives an empty packet.
  b.resize(r.err ? 0 : r.n);
  return b;
}

TEST(Ss2022Packet, LayoutSizesAndIds) {
  struct Case {
    std::string name;
    // An AES packet has 16 bytes of header, 11 of fixed fields, 7 of address, 100 of payload and
    // 16 of tag, or 150. ChaCha packets add a 24-byte nonce, 174 in all, and three keys add two
    // identity headers of 16 bytes.
    size_t keys, size;
  } cases[] = {{"2022-blake3-aes-128-gcm", 1, 150},
               {"2022-blake3-chacha20-poly1305", 1, 174},
               {"2022-blake3-chacha8-poly1305", 1, 174},
               {"2022-blake3-aes-256-ccm", 3, 150 + 32}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Config s = configure(k.name, k.keys);
    packetServer srv(s);
    auto u = udp(s);
    auto u2 = udp(s);
    Bytes payload(100, 0xab);
    net::Addr to = net::Addr::Udp(*net::AddrPort::Parse("1.2.3.4:443"));
    uint64_t sid = 0;
    for (uint64_t i = 0; i < 3; i++) {
      ASSERT_EQ(u.client->WriteTo(payload, to).n, 100u);
      Bytes pkt = recv(u.server);
      EXPECT_EQ(pkt.size(), k.size);
      auto p = srv.Decode(pkt);
      ASSERT_TRUE(p.ok()) << p.error().Text();
      EXPECT_EQ(p->pid, i);
      // The session id is chosen by the client, so the first packet tells it and the later ones
      // must repeat it while their packet ids count 0, 1, 2.
      if (i == 0) sid = p->sid;
      EXPECT_EQ(p->sid, sid);
      EXPECT_EQ(p->ts, uint64_t(gNow.load()));
      EXPECT_EQ(p->dest, v4(1, 2, 3, 4, 443));
      EXPECT_EQ(p->payload, payload);
      ASSERT_EQ(p->eih.size(), k.keys - 1);
      for (size_t e = 0; e < p->eih.size(); e++) EXPECT_EQ(p->eih[e], crypto::Blake3Hash(s.keys[e + 1], 16));
    }
    // Another connection: its own session, its own counter.
    ASSERT_EQ(u2.client->WriteTo(payload, to).n, 100u);
    auto p2 = srv.Decode(recv(u2.server));
    ASSERT_TRUE(p2.ok());
    EXPECT_NE(p2->sid, sid);
    EXPECT_EQ(p2->pid, 0u);
    // The answer comes back with its source address.
    ASSERT_FALSE(u.server->WriteTo(srv.Encode(77, 0, sid, runtime::AsBytes("pong")), u.clientAddr).err);
    Bytes buf(64);
    auto r = u.client->ReadFrom(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "pong");
    // The address from inside the sealed body, not that of the socket that sent the packet.
    EXPECT_EQ(r.addr.String(), "127.0.0.1:53");
    u.client->Close();
    u2.client->Close();
    u.server->Close();
    u2.server->Close();
  }
}

TEST(Ss2022Packet, DnsPadding) {
  Config s = configure("2022-blake3-aes-128-gcm");
  packetServer srv(s);
  auto u = udp(s);
  struct Case {
    std::string to;
    // Padding is added for port 53 only and brings payload and padding to at most 900 bytes: up to
    // 800 for a payload of 100, exactly 1 for 899 and none from 900 on.
    size_t len, lo, hi;
  } cases[] = {{"1.2.3.4:53", 100, 1, 800}, {"1.2.3.4:53", 899, 1, 1}, {"1.2.3.4:53", 900, 0, 0},
               {"1.2.3.4:54", 100, 0, 0}};
  for (const auto& k : cases) {
    for (int round = 0; round < 5; round++) {
      ASSERT_EQ(u.client->WriteTo(Bytes(k.len, 1), net::Addr::Udp(*net::AddrPort::Parse(k.to))).n, k.len);
      auto p = srv.Decode(recv(u.server));
      ASSERT_TRUE(p.ok());
      EXPECT_GE(p->pad, k.lo) << k.to << " " << k.len;
      EXPECT_LE(p->pad, k.hi) << k.to << " " << k.len;
      EXPECT_EQ(p->padding, Bytes(p->pad, 0));
    }
  }
  u.client->Close();
  u.server->Close();
}

// Replays, server session changes and packets that fail checks, for both
// protections. A packet that fails a late check (a wrong client session id)
// leaves no trace: the same ids are accepted afterwards.
TEST(Ss2022Packet, ReplayWindowAndServerSessions) {
  for (const char* name : {"2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    SCOPED_TRACE(name);
    Config s = configure(name);
    packetServer srv(s);
    auto u = udp(s);
    // The client has to send first: its session id is learned from this packet, and the answers
    // must name it to be accepted.
    ASSERT_EQ(u.client->WriteTo(runtime::AsBytes("ping"), net::Addr::Udp(*net::AddrPort::Parse("1.2.3.4:7"))).n, 4u);
    auto first = srv.Decode(recv(u.server));
    ASSERT_TRUE(first.ok());
    const uint64_t me = first->sid;
    // One packet, one read. A refused packet comes back as an error of ReadFrom and is not
    // silently skipped, and the connection must go on working after it.
    auto deliver = [&](const Bytes& pkt) {
      EXPECT_FALSE(u.server->WriteTo(pkt, u.clientAddr).err);
      Bytes buf(2048);
      return u.client->ReadFrom(buf);
    };
    auto ok = [&](const Bytes& pkt) {
      auto r = deliver(pkt);
      EXPECT_FALSE(r.err) << r.err.Text();
    };
    auto fails = [&](const Bytes& pkt, const std::string& text) {
      auto r = deliver(pkt);
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.Text(), text);
    };
    const int64_t start = gNow.load();
    fails(srv.Encode(100, 5, me + 1, runtime::AsBytes("x")), "bad client session id");
    ok(srv.Encode(100, 5, me, runtime::AsBytes("x")));  // the failed packet left no trace
    fails(srv.Encode(100, 5, me, runtime::AsBytes("x")), "packet id not unique");
    // Lower than the highest id seen but not used yet, so it is only late and not a replay.
    ok(srv.Encode(100, 4, me, runtime::AsBytes("x")));
    // Id 6 fails on its timestamp here and is accepted in the next step; likewise id 7 fails on
    // its type and is accepted after the session change.
    fails(srv.Encode(100, 6, me, runtime::AsBytes("x"), 31), "bad timestamp: received " +
                                                                 std::to_string(start + 31) + ", diff 31s");
    ok(srv.Encode(100, 6, me, runtime::AsBytes("x"), -29));
    fails(srv.Encode(100, 7, me, runtime::AsBytes("x"), 0, 0), "bad header type: expected 1, got 0");
    fails(srv.Encode(0, 1, me, runtime::AsBytes("x")), "bad server session id");
    // The first change of server session is accepted; the old session stays
    // acceptable with its own window.
    ok(srv.Encode(200, 0, me, runtime::AsBytes("x")));
    ok(srv.Encode(100, 7, me, runtime::AsBytes("x")));
    // Id 5 was used before the change to session 200, which shows that the old session's window
    // was kept and not started afresh.
    fails(srv.Encode(100, 5, me, runtime::AsBytes("x")), "packet id not unique");
    fails(srv.Encode(200, 0, me, runtime::AsBytes("x")), "packet id not unique");
    // A third session within the minute is refused and changes nothing.
    fails(srv.Encode(300, 0, me, runtime::AsBytes("x")),
          "server session changed more than once during the last minute");
    ok(srv.Encode(100, 8, me, runtime::AsBytes("x")));
    // Moves the client's clock and the packets' timestamps together. Exactly 60 seconds are enough
    // for another change, and session 300 then pushes out 100, the older of the two remembered.
    gNow += 60;
    ok(srv.Encode(300, 0, me, runtime::AsBytes("x")));
    ok(srv.Encode(200, 1, me, runtime::AsBytes("x")));  // 200 is now the previous session
    gNow += 60;
    ok(srv.Encode(400, 0, me, runtime::AsBytes("x")));
    // 100 is gone: coming back is a change within the minute.
    fails(srv.Encode(100, 9, me, runtime::AsBytes("x")),
          "server session changed more than once during the last minute");
    u.client->Close();
    u.server->Close();
  }
}

TEST(Ss2022Packet, ShortPackets) {
  // These bytes were never sealed, so the error also shows that the length is checked before the
  // packet is opened.
  for (auto [name, len] : {std::pair{"2022-blake3-aes-128-gcm", 29}, std::pair{"2022-blake3-chacha20-poly1305", 53}}) {
    Config s = configure(name);
    auto u = udp(s);
    ASSERT_FALSE(u.server->WriteTo(Bytes(size_t(len), 1), u.clientAddr).err);
    Bytes buf(64);
    auto r = u.client->ReadFrom(buf);
    EXPECT_TRUE(runtime::Is(r.err, ErrPacketTooShort)) << name;
    u.client->Close();
    u.server->Close();
  }
  // A chacha packet of 54 bytes whose seal is genuine but whose body is
  // shorter than the session and packet ids.
  Config s = configure("2022-blake3-chacha20-poly1305");
  auto u = udp(s);
  Bytes nonce(24, 3);
  // 24 bytes of nonce, 14 of body and 16 of tag make 54. The body is 2 bytes short of the two
  // 8-byte ids, which cannot be seen until the packet is open.
  auto sealed = (*crypto::Aead::New(crypto::AeadKind::XChaCha20Poly1305, s.keys[0])).Seal(nonce, Bytes(14, 1), {});
  nonce.insert(nonce.end(), sealed->begin(), sealed->end());
  ASSERT_EQ(nonce.size(), 54u);
  ASSERT_FALSE(u.server->WriteTo(nonce, u.clientAddr).err);
  Bytes buf(64);
  EXPECT_TRUE(runtime::Is(u.client->ReadFrom(buf).err, ErrPacketTooShort));
  u.client->Close();
  u.server->Close();
}

TEST(SlidingWindow, KeepsTheLast8128Ids) {
  SlidingWindow w;
  // Id 0 is new in an empty window although the highest id also starts at 0; it counts as used
  // only after Add.
  EXPECT_TRUE(w.Check(0));
  w.Add(0);
  EXPECT_FALSE(w.Check(0));
  w.Add(10000);
  // 10000 - 8128 = 1872 is the oldest id still accepted, and 1871 below is too old even though it
  // was never seen.
  EXPECT_TRUE(w.Check(1872));
  w.Add(1872);
  EXPECT_FALSE(w.Check(1872));
  EXPECT_FALSE(w.Check(1871));
  EXPECT_TRUE(w.Check(10001));
  EXPECT_FALSE(w.Check(10000));
  // A jump far ahead clears the whole ring.
  w.Add(1000000);
  // An unused id just below the new highest one must be free, with no bit left from the ids added
  // earlier.
  EXPECT_TRUE(w.Check(1000000 - 64));
  EXPECT_FALSE(w.Check(1000000));
}

// ---------------------------------------------------------------- contract

class serverConn final : public platform::bufio::ForwardingConn<> {
 public:
  // The client's request has been written: the server reads it at once, so
  // it can answer before the client's first data.
  serverConn(net::ConnPtr inner, std::shared_ptr<Config> s)
      : ForwardingConn(inner), s_(std::move(s)), srv_(*s_, inner) {}
  // Must succeed before Read or Write is called: it sets up the reading side and keeps the request
  // whose salt Write has to echo.
  Error Start() {
    auto q = srv_.ReadRequest();
    if (!q) return q.error();
    req_ = *q;
    buf_ = q->initial;
    return {};
  }

  IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    // A loop rather than a single read, so that an empty chunk is passed over instead of being
    // returned as a read of zero bytes.
    while (off_ == buf_.size()) {
      auto c = srv_.ReadChunk();
      if (!c) return {0, c.error()};
      buf_ = *c;
      off_ = 0;
    }
    size_t n = std::min(p.size(), buf_.size() - off_);
    std::memcpy(p.data(), buf_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }

  IoResult Write(std::span<const uint8_t> p) override {
    // The response header must go out once and first, and the chunks share one nonce, so
    // concurrent writers have to take turns. Read needs no part in this, as it uses separate
    // state.
    std::lock_guard lock(mu_);
    if (p.empty()) return {};
    if (!responded_) {
      // Sent with an empty first payload, so all the data follows in chunks.
      if (Error e = srv_.WriteResponse(*req_, 1, 0, {})) return {0, e};
      responded_ = true;
    }
    // 40000 bytes, for example, go out as chunks of 32734 and 7266.
    for (size_t at = 0; at < p.size(); at += kMaxChunk)
      if (Error e = srv_.WriteChunk(p.subspan(at, std::min(kMaxChunk, p.size() - at)))) return {0, e};
    return {p.size(), {}};
  }

 private:
  // Declared before srv_, which keeps a reference to *s_: members are initialized in this order
  // and destroyed in reverse.
  std::shared_ptr<Config> s_;
  streamServer srv_;
  std::optional<Request> req_;
  Bytes buf_;
  size_t off_ = 0;
  bool responded_ = false;
  std::mutex mu_;
};

runtime::Result<net::nettest::ConnPair> streamPair(const std::string& name, size_t keys) {
  auto s = std::make_shared<Config>(configure(name, keys));
  auto [c, sv] = connect();
  auto d = s->method->DialConn(c, v4(10, 0, 0, 1, 80));
  if (!d) return d.error();
  auto server = std::make_shared<serverConn>(sv, s);
  // DialConn has already sent the request, so this can read it on the same thread without waiting
  // for the client to write.
  if (Error e = server->Start()) return e;
  return net::nettest::ConnPair{*d, server, s};
}

// Strips the client's packets to their payload and answers as one server
// session.
class serverPacketConn final : public platform::bufio::ForwardingPacketConn<> {
 public:
  serverPacketConn(net::PacketConnPtr inner, std::shared_ptr<Config> s)
      : ForwardingPacketConn(std::move(inner)), s_(std::move(s)), srv_(*s_) {}

  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    Bytes buf(65536);
    auto r = inner_->ReadFrom(buf);
    if (r.err) return r;
    buf.resize(r.n);
    auto d = srv_.Decode(buf);
    if (!d) return {0, {}, d.error()};
    // Remembered for WriteTo, which has to name the client's session. An answer sent before the
    // first packet has been read would carry 0.
    client_ = d->sid;
    // A payload larger than p is cut to fit and the rest is dropped.
    size_t n = std::min(p.size(), d->payload.size());
    std::memcpy(p.data(), d->payload.data(), n);
    return {n, r.addr, {}};
  }

  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    // The packet id goes up with each answer; a repeated one would be refused by the client's
    // replay window.
    auto w = inner_->WriteTo(srv_.Encode(4242, pid_++, client_, p), to);
    // Reports the payload's size, not that of the larger packet on the wire, because callers
    // compare it with what they passed in.
    return {w.err ? 0 : p.size(), w.err};
  }

 private:
  std::shared_ptr<Config> s_;
  packetServer srv_;
  uint64_t client_ = 0, pid_ = 0;
};

runtime::Result<net::nettest::PacketPair> packetPair(const std::string& name, size_t keys) {
  auto s = std::make_shared<Config>(configure(name, keys));
  auto a = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!a) return a.error();
  auto b = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!b) return b.error();
  // The address the client connection sends to, and the one the pair hands on as its server
  // address.
  net::Addr server = (*b)->LocalAddr();
  return net::nettest::PacketPair{s->method->DialPacketConn(*a, server), std::make_shared<serverPacketConn>(*b, s),
                                  server, s};
}

ZANTOR_CONN_CONTRACT(Ss2022Aes128Gcm, [] { return streamPair("2022-blake3-aes-128-gcm", 1); });
// Three keys put two identity headers into the request, while the responses carry none.
ZANTOR_CONN_CONTRACT(Ss2022Aes256CcmThreeKeys, [] { return streamPair("2022-blake3-aes-256-ccm", 3); });
ZANTOR_CONN_CONTRACT(Ss2022ChaCha20, [] { return streamPair("2022-blake3-chacha20-poly1305", 1); });
// With two keys the packet headers are under different keys in the two directions, which a single
// key would not show.
ZANTOR_PACKET_CONTRACT(Ss2022PacketAes128GcmTwoKeys, [] { return packetPair("2022-blake3-aes-128-gcm", 2); });
ZANTOR_PACKET_CONTRACT(Ss2022PacketChaCha8, [] { return packetPair("2022-blake3-chacha8-poly1305", 1); });

}  // namespace
}  // namespace zantor::protocol::shadowsocks::shadowaead_2022
