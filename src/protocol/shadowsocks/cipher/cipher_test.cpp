// The registry, the none method and the AEAD and stream-cipher methods:
// exact bytes on the wire (checked with the primitives directly), the
// mends to the write paths, and every connection kind in the contract
// suite against a small server side written over the primitives.
#include "protocol/shadowsocks/cipher/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "common/net/conn.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/keystream.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"
#include "platform/net/udp.h"
#include "protocol/shadowsocks/legacykey.h"
#include "protocol/shadowsocks/shadowaead/shadowaead.h"
#include "protocol/shadowsocks/shadowio.h"
#include "protocol/shadowsocks/shadowstream/shadowstream.h"

namespace zantor::protocol::shadowsocks::cipher {
namespace {

namespace net = platform::net;
namespace crypto = platform::crypto;
using platform::socksaddr::DefaultSerializer;

// Records each write; reads come from a queue filled by the test.
class memConn final : public net::Conn {
 public:
  std::vector<Bytes> writes;
  Bytes input;
  size_t off = 0;
  IoResult Read(std::span<uint8_t> p) override {
    // An exhausted input reads as a closed peer, not as a wait for more data.
    if (off == input.size()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), input.size() - off);
    std::memcpy(p.data(), input.data() + off, n);
    off += n;
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override {
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
};

// Builds a method that the test expects to exist. A failure is recorded with the error text and
// gives a null pointer.
MethodPtr create(std::string_view name, std::string pw = "testpass") {
  MethodOptions o;
  o.Password = std::move(pw);
  auto m = CreateMethod(name, o);
  EXPECT_TRUE(m.ok()) << name << ": " << (m.ok() ? "" : m.error().Text());
  return m.ok() ? *m : nullptr;
}

Destination v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return Destination{net::IP::V4(a, b, c, d), {}, port};
}

TEST(Registry, NamesAndErrors) {
  // One for none, ten from shadowaead::kMethods and twelve from the list in registry() leave 16
  // for the 2022 and stream families.
  EXPECT_EQ(MethodNames().size(), 39u);
  struct Case {
    std::string name, password, err;
  } cases[] = {
      {"AES-128-GCM", "pw", "unknown method: AES-128-GCM"},
      {"aes-128-gcm ", "pw", "unknown method: aes-128-gcm "},
      {"aes-128-gcm", "", "missing password"},
      {"aez-384", "pw", ""},
      {"aegis-256", "pw", ""},
      {"2022-blake3-aes-128-gcm", "pw", "decode key: illegal base64 data at input byte 2"},
      {"none", "", ""},
      {"rc4-md5", "pw", ""},
  };
  for (const auto& c : cases) {
    MethodOptions o;
    o.Password = c.password;
    auto m = CreateMethod(c.name, o);
    // An empty err in the table means that creation must succeed; otherwise the whole error text
    // is compared.
    if (c.err.empty()) {
      EXPECT_TRUE(m.ok()) << c.name;
    } else {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_EQ(m.error().Text(), c.err);
    }
  }
  MethodOptions o;
  o.Password = "pw";
  o.Key = Bytes(16);
  // The password is set as well, which shows that a raw key of the wrong length is an error and
  // does not fall back to the password.
  EXPECT_EQ(CreateMethod("aes-256-ctr", o).error().Text(), "bad key length, required 32, got 16");
  // The 48-byte key of aez-384 follows the same rule.
  o.Key = Bytes(32);
  EXPECT_EQ(CreateMethod("aez-384", o).error().Text(), "bad key length, required 48, got 32");
  o.Key = Bytes(48);
  EXPECT_TRUE(CreateMethod("aez-384", o).ok());
}

TEST(None, RequestBytes) {
  auto m = create("none", "");
  auto mc = std::make_shared<memConn>();
  auto c = m->DialEarlyConn(mc, Destination::FromFqdn("example.com", 80));
  auto w = c->Write(runtime::AsBytes("GET"));
  EXPECT_EQ(w.n, 3u);
  // The address and "GET" must arrive as a single inner write.
  ASSERT_EQ(mc->writes.size(), 1u);
  // The name form of the address: family 3, then the length of "example.com", which is 11.
  Bytes want = {3, 11};
  for (char ch : std::string("example.com")) want.push_back(uint8_t(ch));
  // The port is big-endian, so 80 is the bytes 0 and 80, and the payload follows directly.
  want.insert(want.end(), {0, 80, 'G', 'E', 'T'});
  EXPECT_EQ(mc->writes[0], want);
  c->Write(runtime::AsBytes("x"));
  // The second write goes out without the address.
  EXPECT_EQ(mc->writes[1], Bytes{'x'});

  auto mc2 = std::make_shared<memConn>();
  ASSERT_TRUE(m->DialConn(mc2, v4(1, 2, 3, 4, 443)).ok());
  // DialConn writes the address before any payload exists. Port 443 is 0x01bb, hence the last two
  // bytes 1 and 0xbb.
  EXPECT_EQ(mc2->writes[0], (Bytes{1, 1, 2, 3, 4, 1, 0xbb}));
}

// Opens one client AEAD chunk with the primitives: returns the plaintext
// of the chunk at off and moves off past it.
Bytes openChunk(crypto::Aead& a, Bytes& nonce, const Bytes& wire, size_t& off) {
  // The sealed length takes 18 bytes: 2 of length and 16 of tag.
  auto len = a.Open(nonce, ByteView(wire).subspan(off, 18), {});
  EXPECT_TRUE(len.ok());
  // The length and the body are sealed separately, so a chunk uses up two nonce values. The caller
  // has to pass the same nonce and off again for the next chunk.
  IncrementNonce(nonce);
  // The length is big-endian: 0x3f, 0xff gives 16383. It counts the plaintext, so the body on the
  // wire is 16 bytes longer.
  size_t n = size_t((*len)[0]) << 8 | (*len)[1];
  auto body = a.Open(nonce, ByteView(wire).subspan(off + 18, n + 16), {});
  EXPECT_TRUE(body.ok());
  IncrementNonce(nonce);
  off += 18 + n + 16;
  return *body;
}

// Derives the per-salt cipher the way Method::AeadFor does, with a subkey as long as the key, but
// without going through the method under test.
crypto::Aead subkeyAead(crypto::AeadKind kind, const Bytes& key, ByteView salt) {
  Bytes sub(key.size());
  legacykey::Kdf(key, salt, sub);
  return std::move(crypto::Aead::New(kind, sub)).value();
}

TEST(Aead, RequestBytes) {
  const Bytes key = legacykey::Key(runtime::AsBytes("testpass"), 16);
  // The request alone: salt, then one chunk holding the address.
  auto m = create("aes-128-gcm");
  auto mc = std::make_shared<memConn>();
  auto c = m->DialConn(mc, v4(1, 2, 3, 4, 80));
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(mc->writes.size(), 1u);
  const Bytes& w = mc->writes[0];
  // That is 57 bytes: 16 of salt, 18 for the sealed length, 7 for an IPv4 address with its port,
  // and a 16-byte tag.
  ASSERT_EQ(w.size(), 16u + 18 + 7 + 16);
  auto a = subkeyAead(crypto::AeadKind::Aes128Gcm, key, ByteView(w).first(16));
  Bytes nonce(12, 0);
  // The chunks start right behind the 16-byte salt.
  size_t off = 16;
  EXPECT_EQ(openChunk(a, nonce, w, off), (Bytes{1, 1, 2, 3, 4, 0, 80}));

  // Early: the address and the first 100 bytes in one chunk, one write.
  auto mc2 = std::make_shared<memConn>();
  auto e = m->DialEarlyConn(mc2, Destination::FromFqdn("localhost", 443));
  // The early connection has written nothing yet, so the handshake is still pending. The first
  // Write completes it.
  EXPECT_TRUE(common::net::NeedHandshake(e));
  Bytes payload(100, 0x5a);
  EXPECT_EQ(e->Write(payload).n, 100u);
  EXPECT_FALSE(common::net::NeedHandshake(e));
  ASSERT_EQ(mc2->writes.size(), 1u);
  // The address form of "localhost" is 1 + 1 + 9 + 2 = 13 bytes, which makes 113 with the payload
  // and 163 on the wire.
  EXPECT_EQ(mc2->writes[0].size(), 16u + 18 + 113 + 16);

  // A first write of 40000 bytes: 32768 bytes of address and payload in
  // the first write (chunks 16383, 16383, 2), the rest after it.
  auto mc3 = std::make_shared<memConn>();
  auto big = m->DialEarlyConn(mc3, v4(1, 2, 3, 4, 80));
  Bytes data(40000, 1);
  EXPECT_EQ(big->Write(data).n, 40000u);
  // The 7-byte address leaves room for 32761 payload bytes in the first block, so the remaining
  // 7239 bytes go into a second write.
  ASSERT_EQ(mc3->writes.size(), 2u);
  // A chunk costs 34 bytes, 18 for the length and 16 for the body's tag. Three of them add 102 to
  // the salt and the 32768 bytes of plaintext.
  EXPECT_EQ(mc3->writes[0].size(), 16u + 3 * 34 + 32768);
  auto a3 = subkeyAead(crypto::AeadKind::Aes128Gcm, key, ByteView(mc3->writes[0]).first(16));
  Bytes n3(12, 0);
  size_t o3 = 16;
  EXPECT_EQ(openChunk(a3, n3, mc3->writes[0], o3).size(), 16383u);
  EXPECT_EQ(openChunk(a3, n3, mc3->writes[0], o3).size(), 16383u);
  EXPECT_EQ(openChunk(a3, n3, mc3->writes[0], o3).size(), 2u);
}

TEST(Aead, ReadsAfterTheServerSalt) {
  // A server that closes inside its salt: the short-read error, no data.
  auto m = create("aes-256-gcm");
  auto mc = std::make_shared<memConn>();
  mc->input = Bytes(10, 1);
  auto c = m->DialEarlyConn(mc, v4(1, 2, 3, 4, 80));
  uint8_t buf[10];
  // The first call uses up the ten bytes. The second gets the error the connection has kept;
  // without that it would find the input empty and see an ordinary end of stream.
  EXPECT_EQ(c->Read(buf).err, runtime::ErrUnexpectedEOF);
  EXPECT_EQ(c->Read(buf).err, runtime::ErrUnexpectedEOF);  // and stays so
}

TEST(Stream, RequestBytesAndCallersBytes) {
  const Bytes key16 = legacykey::Key(runtime::AsBytes("testpass"), 16);
  auto m = create("aes-128-cfb");
  auto mc = std::make_shared<memConn>();
  ASSERT_TRUE(m->DialConn(mc, v4(1, 2, 3, 4, 80)).ok());
  ASSERT_EQ(mc->writes.size(), 1u);
  Bytes w = mc->writes[0];
  // A 16-byte IV and the 7-byte address. A stream cipher adds no length and no tag.
  ASSERT_EQ(w.size(), 23u);
  // The password key is used directly here, with the IV from the wire; there is no per-salt subkey
  // as in the AEAD family.
  auto dec = crypto::NewKeystream(crypto::StreamKind::Aes128Cfb, key16, ByteView(w).first(16),
                                  crypto::Direction::Decrypt);
  Bytes body(w.begin() + 16, w.end());
  (*dec)->XorInPlace(body);
  EXPECT_EQ(body, (Bytes{1, 1, 2, 3, 4, 0, 80}));

  // Early with chacha20-ietf: one write of IV, address and payload; later
  // writes encrypt into a buffer of their own, leaving the caller's bytes.
  auto m2 = create("chacha20-ietf");
  auto mc2 = std::make_shared<memConn>();
  auto c = m2->DialEarlyConn(mc2, v4(1, 2, 3, 4, 80));
  EXPECT_TRUE(common::net::NeedHandshake(c));
  EXPECT_EQ(c->Write(Bytes(100, 7)).n, 100u);
  EXPECT_FALSE(common::net::NeedHandshake(c));
  ASSERT_EQ(mc2->writes.size(), 1u);
  // The IV of chacha20-ietf is 12 bytes, so the request is 119 bytes long.
  EXPECT_EQ(mc2->writes[0].size(), 12u + 7 + 100);
  Bytes later(40000, 0x33);
  // Kept to compare with later after the write, which would differ if the encryption had been done
  // in place.
  const Bytes copy = later;
  EXPECT_EQ(c->Write(later).n, later.size());
  EXPECT_EQ(later, copy);
  // And the keystream runs on across writes: decrypt everything in one go.
  const Bytes key32 = legacykey::Key(runtime::AsBytes("testpass"), 32);
  Bytes all;
  // The pieces are joined first, so the check does not depend on how many inner writes the 40000
  // bytes were split into.
  for (auto& x : mc2->writes) all.insert(all.end(), x.begin(), x.end());
  auto d2 = crypto::NewKeystream(crypto::StreamKind::ChaCha20Ietf, key32, ByteView(all).first(12),
                                 crypto::Direction::Decrypt);
  Bytes plain(all.begin() + 12, all.end());
  (*d2)->XorInPlace(plain);
  // The plaintext is 7 + 100 + 40000 bytes long. Its tail matches only if the second write
  // continued the keystream at offset 107 and did not start it again.
  EXPECT_EQ(Bytes(plain.end() - 40000, plain.end()), copy);
}

// ---------------------------------------------------------------- the
// server side of the contract pairs, over the primitives.

struct Family {
  // Selects which of the two kinds below counts; the other keeps its default value. When none is
  // set, neither is used.
  bool aead;
  crypto::AeadKind aeadKind{};
  crypto::StreamKind streamKind{};
  bool none = false;  // "none": the address and the data in the clear
  // Zero for none, for which legacykey::Key then returns an empty key.
  size_t keySize() const {
    if (none) return 0;
    return aead ? crypto::Info(aeadKind).keySize : crypto::Info(streamKind).keySize;
  }
  // An AEAD salt is as long as the key, while a stream cipher has an IV size of its own. Zero for
  // none means that nothing is read or sent ahead of the address.
  size_t saltSize() const {
    if (none) return 0;
    return aead ? keySize() : crypto::Info(streamKind).ivSize;
  }
};

// Accepts none, an AEAD name or a stream-cipher name. The stream lookup is dereferenced without a
// test, so a name from any other family must not be passed.
Family familyOf(std::string_view name) {
  if (name == "none") return {false, {}, {}, true};
  if (auto k = shadowaead::KindOf(name)) return {true, *k, {}};
  return {false, {}, *shadowstream::KindOf(name)};
}

// The salts of the server side come from std::rand, and no test depends on their values.
Bytes randomBytes(size_t n) {
  Bytes b(n);
  for (auto& x : b) x = uint8_t(std::rand());
  return b;
}

// The server end of a stream: reads the client's salt and address, then
// gives the data; answers under its own salt.
class serverConn final : public platform::bufio::ForwardingConn<> {
 public:
  // rd_ keeps a pointer to this object, so the object must stay where it was built; streamPair
  // creates it behind a shared_ptr.
  serverConn(net::ConnPtr inner, Family f, Bytes key)
      : ForwardingConn(std::move(inner)), f_(f), key_(std::move(key)), rd_(this) {}

  IoResult Read(std::span<uint8_t> p) override {
    // An empty read returns before the salt is looked for, so it cannot block on a silent client.
    if (p.empty()) return {};
    if (!started_) {
      // For none the salt is empty and the address is the first thing on the wire.
      Bytes salt(f_.saltSize());
      if (auto r = runtime::ReadFull(*inner_, salt); r.err) return {0, r.err};
      if (f_.aead) {
        reader_ = std::make_unique<shadowio::Reader>(inner_.get(), subkeyAead(f_.aeadKind, key_, salt));
      } else if (!f_.none) {
        dec_ = std::move(crypto::NewKeystream(f_.streamKind, key_, salt, crypto::Direction::Decrypt)).value();
      }
      started_ = true;
      // The address is read through rd_, and so through raw(), because it is encrypted like the
      // data. The destination is parsed only to move past it, and the payload that shared its
      // chunk is left for the call below.
      if (auto d = DefaultSerializer.Read(rd_); !d) return {0, d.error()};
    }
    return raw(p);
  }

  IoResult Write(std::span<const uint8_t> p) override {
    // Held for the whole write, so that the salt goes out once, ahead of all data, and concurrent
    // writes use the nonces or the keystream in the order in which they reach the wire.
    std::lock_guard lock(wmu_);
    if (p.empty()) return {};
    if (f_.none) return inner_->Write(p);
    Bytes out;
    if (!wstarted_) {
      // out is the salt itself. It is used below to set up the cipher and then sent unencrypted.
      out = randomBytes(f_.saltSize());
      if (f_.aead) {
        // The chunk limit of 16383 equals kMaxChunk, 0x3FFF, on the client side.
        writer_ = std::make_unique<shadowio::Writer>(inner_.get(), subkeyAead(f_.aeadKind, key_, out), 16383);
      } else {
        enc_ = std::move(crypto::NewKeystream(f_.streamKind, key_, out, crypto::Direction::Encrypt)).value();
      }
      wstarted_ = true;
      // The salt leaves in an inner write of its own, unlike the client's request, where it shares
      // a write with the first chunks.
      if (auto w = inner_->Write(out); w.err) return {0, w.err};
    }
    if (f_.aead) return writer_->Write(p);
    // p is read-only, so the ciphertext needs a separate buffer.
    Bytes enc(p.size());
    enc_->XorKeyStream(enc, p);
    return inner_->Write(enc);
  }

 private:
  struct rawReader final : runtime::Reader {
    explicit rawReader(serverConn* s) : s(s) {}
    IoResult Read(std::span<uint8_t> p) override { return s->raw(p); }
    serverConn* s;
  };
  // Reads decrypted bytes once the ciphers are set up. It does not look at started_, which lets
  // Read use it for the address as well as for the data.
  IoResult raw(std::span<uint8_t> p) {
    if (f_.none) return inner_->Read(p);
    if (f_.aead) return reader_->Read(p);
    IoResult r = inner_->Read(p);
    // Only the bytes that arrived are decrypted, since running the keystream over the rest of p
    // would put it out of step with the client.
    if (r.n) dec_->XorInPlace(p.first(r.n));
    return r;
  }
  Family f_;
  Bytes key_;
  rawReader rd_;
  bool started_ = false, wstarted_ = false;
  std::mutex wmu_;
  std::unique_ptr<shadowio::Reader> reader_;
  std::unique_ptr<shadowio::Writer> writer_;
  crypto::KeystreamPtr dec_, enc_;
};

runtime::Result<net::nettest::ConnPair> streamPair(std::string name) {
  auto tcp = net::nettest::TcpPair();
  if (!tcp) return tcp.error();
  Family f = familyOf(name);
  auto m = create(name);
  return net::nettest::ConnPair{
      m->DialEarlyConn(tcp->a, v4(10, 0, 0, 1, 80)),
      std::make_shared<serverConn>(tcp->b, f, legacykey::Key(runtime::AsBytes("testpass"), f.keySize())),
      nullptr};
}

// The server end of the datagrams: strips salt and address, reports the
// client's socket as the source, and answers from its own address.
class serverPacketConn final : public platform::bufio::ForwardingPacketConn<> {
 public:
  serverPacketConn(net::PacketConnPtr inner, Family f, Bytes key)
      : ForwardingPacketConn(std::move(inner)), f_(f), key_(std::move(key)) {}

  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    Bytes buf(65536);
    auto r = inner_->ReadFrom(buf);
    if (r.err) return r;
    // Cut to the datagram's length, because the tag check and the address parser work on the whole
    // buffer.
    buf.resize(r.n);
    const size_t s = f_.saltSize();
    Bytes plain;
    if (f_.none) {
      plain = buf;
    } else if (f_.aead) {
      auto a = subkeyAead(f_.aeadKind, key_, ByteView(buf).first(s));
      // The nonce is all zeroes for each datagram. That works because the subkey comes from the
      // datagram's own salt.
      auto o = a.Open(Bytes(a.NonceSize(), 0), ByteView(buf).subspan(s), {});
      if (!o) return {0, {}, o.error()};
      plain = *o;
    } else {
      auto k = crypto::NewKeystream(f_.streamKind, key_, ByteView(buf).first(s), crypto::Direction::Decrypt);
      plain.assign(buf.begin() + s, buf.end());
      (*k)->XorInPlace(plain);
    }
    // In all three cases plain now starts with the address form, and the payload is what the
    // parser leaves over.
    SpanReader sr(plain);
    if (auto d = DefaultSerializer.Read(sr); !d) return {0, {}, d.error()};
    size_t n = plain.size() - sr.Consumed();
    std::memcpy(p.data(), plain.data() + sr.Consumed(), n);
    return {n, r.addr, {}};
  }

  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    // The encoded source is this socket's own address, which the client's ReadFrom hands to its
    // caller.
    auto a = DefaultSerializer.Encode(Destination::FromAddrPort(inner_->LocalAddr().addrPort));
    Bytes plain(a->begin(), a->end());
    plain.insert(plain.end(), p.begin(), p.end());
    // Starts as the salt, from which the cipher is derived; the ciphertext is then appended behind
    // it.
    Bytes out = randomBytes(f_.saltSize());
    if (f_.none) {
      out = plain;
    } else if (f_.aead) {
      auto a = subkeyAead(f_.aeadKind, key_, out);
      auto sealed = a.Seal(Bytes(a.NonceSize(), 0), plain, {});
      out.insert(out.end(), sealed->begin(), sealed->end());
    } else {
      auto k = crypto::NewKeystream(f_.streamKind, key_, out, crypto::Direction::Encrypt);
      (*k)->XorInPlace(plain);
      out.insert(out.end(), plain.begin(), plain.end());
    }
    auto w = inner_->WriteTo(out, to);
    // Reports the payload size, leaving out salt, address and tag.
    return {w.err ? 0 : p.size(), w.err};
  }

 private:
  Family f_;
  Bytes key_;
};

runtime::Result<net::nettest::PacketPair> packetPair(std::string name) {
  // Port 0 lets the system choose a free port, so test runs do not collide.
  auto a = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!a) return a.error();
  auto b = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!b) return b.error();
  Family f = familyOf(name);
  auto m = create(name);
  // The address the system actually assigned. The client sends to it and takes datagrams from no
  // other sender.
  net::Addr server = (*b)->LocalAddr();
  return net::nettest::PacketPair{
      m->DialPacketConn(*a, server),
      std::make_shared<serverPacketConn>(*b, f, legacykey::Key(runtime::AsBytes("testpass"), f.keySize())),
      server, nullptr};
}

// The lambdas build a new pair whenever they are called, so no cipher state is carried over from
// an earlier pair.
ZANTOR_CONN_CONTRACT(None, [] { return streamPair("none"); });
ZANTOR_CONN_CONTRACT(AeadAes128Gcm, [] { return streamPair("aes-128-gcm"); });
ZANTOR_CONN_CONTRACT(AeadXChaCha8, [] { return streamPair("xchacha8-ietf-poly1305"); });
// The 48-byte key of this method fills the subkey buffer in Method::AeadFor completely.
ZANTOR_CONN_CONTRACT(AeadAez384, [] { return streamPair("aez-384"); });
ZANTOR_CONN_CONTRACT(AeadRabbit, [] { return streamPair("rabbit128-poly1305"); });
ZANTOR_CONN_CONTRACT(StreamAes256Cfb, [] { return streamPair("aes-256-cfb"); });
ZANTOR_CONN_CONTRACT(StreamChaCha20, [] { return streamPair("chacha20"); });
// The packet pairs check the same framing without chunks: a datagram is complete in itself and has
// its own salt.
ZANTOR_PACKET_CONTRACT(NonePacket, [] { return packetPair("none"); });
ZANTOR_PACKET_CONTRACT(AeadPacketAes256Ccm, [] { return packetPair("aes-256-ccm"); });
ZANTOR_PACKET_CONTRACT(StreamPacketRc4Md5, [] { return packetPair("rc4-md5"); });

TEST(Packets, ShortDatagramsMappedSourcesAndForeignSenders) {
  auto sock = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  auto server = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  auto stranger = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(sock.ok() && server.ok() && stranger.ok());
  auto m = create("aes-128-ctr");
  auto pc = m->DialPacketConn(*sock, (*server)->LocalAddr());
  // If a datagram went missing, the read would end with an error after five seconds and not hang
  // the test.
  pc->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(5)));
  const net::Addr me = (*sock)->LocalAddr();
  const Bytes key = legacykey::Key(runtime::AsBytes("testpass"), 16);
  // A datagram from someone else is not taken; the server's 5-byte one is
  // too short.
  (*stranger)->WriteTo(Bytes(5), me);
  (*server)->WriteTo(Bytes(5), me);
  uint8_t buf[100];
  // Five bytes cannot hold the 16-byte IV of aes-128-ctr.
  EXPECT_EQ(pc->ReadFrom(buf).err, ErrPacketTooShort);
  // A reply whose source is an IPv4-mapped IPv6 address reads as IPv4.
  Bytes iv(16, 4), body = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 0, 53, 'h', 'i'};
  auto k = crypto::NewKeystream(crypto::StreamKind::Aes128Ctr, key, iv, crypto::Direction::Encrypt);
  (*k)->XorInPlace(body);
  // A datagram of this family is the IV followed by the ciphertext.
  iv.insert(iv.end(), body.begin(), body.end());
  (*server)->WriteTo(iv, me);
  auto r = pc->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 2u);
  // AddrOf unmaps the address, so the caller sees the dotted form and not the IPv6 one.
  EXPECT_EQ(r.addr.String(), "192.0.2.1:53");

  // Two AEAD datagrams of the same payload share nothing.
  auto ma = create("aes-128-gcm");
  auto pa = ma->DialPacketConn(*sock, (*server)->LocalAddr());
  // This destination travels only inside the datagram, which itself goes to the local server
  // socket.
  auto to = net::Addr::Udp({net::IP::V4(192, 0, 2, 1), 53});
  ASSERT_FALSE(pa->WriteTo(Bytes(20, 1), to).err);
  ASSERT_FALSE(pa->WriteTo(Bytes(20, 1), to).err);
  (*server)->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(5)));
  Bytes d1(200), d2(200);
  auto r1 = (*server)->ReadFrom(d1);
  auto r2 = (*server)->ReadFrom(d2);
  // That is 59 bytes: salt, IPv4 address form, payload and one tag. Datagrams have no sealed
  // length, unlike stream chunks.
  ASSERT_EQ(r1.n, 16u + 7 + 20 + 16);
  ASSERT_EQ(r2.n, r1.n);
  EXPECT_NE(Bytes(d1.begin(), d1.begin() + 16), Bytes(d2.begin(), d2.begin() + 16));
  // The nonce and plaintext are the same both times, so the ciphertexts differ only because
  // different salts gave different subkeys.
  EXPECT_NE(Bytes(d1.begin() + 16, d1.begin() + r1.n), Bytes(d2.begin() + 16, d2.begin() + r1.n));
}

}  // namespace
}  // namespace zantor::protocol::shadowsocks::cipher
