#include "transport/vless/encryption/encryption.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/crypto/blake3.h"
#include "platform/crypto/mlkem768.h"
#include "platform/encoding/base64.h"
#include "platform/net/tcp.h"

namespace zantor::transport::vless::encryption {
namespace {

namespace pnet = platform::net;
namespace crypto = platform::crypto;

std::pair<pnet::ConnPtr, pnet::ConnPtr> encTcpPair() {
  auto ln = pnet::ListenTcp(*pnet::AddrPort::Parse("127.0.0.1:0"));
  auto c = pnet::DialTcp(runtime::Background(), (*ln)->Addr());
  auto s = (*ln)->Accept();
  (*ln)->Close();
  return {*c, *s};
}

Bytes readN(pnet::Conn& c, size_t n) {
  Bytes b(n);
  auto r = runtime::ReadFull(c, b);
  EXPECT_FALSE(r.err) << r.err.Text();
  return b;
}

const Bytes kEncKey(96, 0x5a);
const Bytes kCtx{'c', 't', 'x'};

std::string key32() { return platform::encoding::RawURLBase64.Encode(Bytes(32, 9)); }

// A real ML-KEM-768 encapsulation key (an all-zero one is well-formed too,
// but this one is what a server would publish).
std::string key1184() {
  crypto::MlKem768::EncapsulationKey ek;
  crypto::MlKem768::DecapsulationKey dk;
  std::array<uint8_t, 32> d{}, z{};
  crypto::MlKem768::KeyGenInternal(d, z, ek, dk);
  return platform::encoding::RawURLBase64.Encode(ek);
}

TEST(NewClient, ConfigurationStrings) {
  struct Case {
    std::string config;
    std::string err;  // empty: success
    size_t relays = 0;
  } cases[] = {
      {"mlkem768x25519plus.native.0rtt",
       "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
      {"mlkem768x25519plus.native.0rtt.100-111-1111", "failed to use encryption: empty nfsPKeysBytes"},
      {"mlkem768x25519plus.other.0rtt." + key32(), "invaild vless encryption value: "},
      {"mlkem768x25519plus.native.2rtt." + key32(), "invaild vless encryption value: "},
      {"x.native.0rtt." + key32(), "invaild vless encryption value: "},
      {"mlkem768x25519plus.native.0rtt." + std::string(30, '*'), "invaild vless encryption value: "},
      {"mlkem768x25519plus.native.0rtt." + platform::encoding::RawURLBase64.Encode(Bytes(33, 1)),
       "invaild vless encryption value: "},
      {"mlkem768x25519plus.native.0rtt." + key32(), "", 32},
      {"mlkem768x25519plus.xorpub.1rtt." + key1184(), "", 1088},
      {"mlkem768x25519plus.random.0rtt." + key32() + "." + key1184(), "", 1152},
      {"mlkem768x25519plus.native.0rtt.99-35-35." + key32(),
       "failed to use encryption: first padding length must not be smaller than 35"},
      {"mlkem768x25519plus.native.0rtt.100-35." + key32(),
       "failed to use encryption: invalid padding lenth/gap parameter: 100-35"},
      {"mlkem768x25519plus.native.0rtt.100-111-1111.." + key32(),
       "failed to use encryption: invalid padding lenth/gap parameter: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.substr(0, 60));
    auto r = NewClient(c.config);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->RelaysLength(), c.relays);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Text().starts_with(c.err)) << r.error().Text();
    }
  }
  for (const char* none : {"", "none"}) {
    auto r = NewClient(none);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
  }
  // An ML-KEM key with a coefficient not reduced modulo q is refused.
  auto bad = platform::encoding::RawURLBase64.Decode(key1184()).value();
  bad[0] = 0xff;
  bad[1] |= 0x0f;
  EXPECT_FALSE(NewClient("mlkem768x25519plus.native.0rtt." + platform::encoding::RawURLBase64.Encode(bad)).ok());
  ClientInstance twice;
  ASSERT_FALSE(twice.Init({Bytes(32, 1)}, 0, 0, ""));
  EXPECT_EQ(twice.Init({Bytes(32, 1)}, 0, 0, "").Text(), "already initialized");
  ClientInstance empty;
  EXPECT_EQ(empty.Handshake(runtime::Background(), nullptr).error().Text(), "uninitialized");
}

TEST(Padding, ParseAndDraw) {
  auto p = ParsePadding("100-35-35");
  ASSERT_TRUE(p.ok());
  for (int i = 0; i < 20; ++i) {
    Padding d = CreatPadding(p->first, p->second);
    EXPECT_EQ(d.total, 35u);
    EXPECT_TRUE(d.gaps.empty());
  }
  p = ParsePadding("100-35-35.0-0-5");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->second.size(), 1u);
  EXPECT_EQ(CreatPadding(p->first, p->second).gaps.size(), 1u);
  // Ranges are drawn within [min, max); the order of b and c does not matter.
  p = ParsePadding("100-40-36.100-0-0.100-10-10");
  ASSERT_TRUE(p.ok());
  for (int i = 0; i < 50; ++i) {
    Padding d = CreatPadding(p->first, p->second);
    ASSERT_EQ(d.lens.size(), 2u);
    EXPECT_GE(d.lens[0], 36u);
    EXPECT_LT(d.lens[0], 40u);
    EXPECT_EQ(d.lens[1], 10u);
  }
  // No entries: the defaults, whose first length is always drawn.
  Padding d = CreatPadding({}, {});
  EXPECT_EQ(d.lens.size(), 2u);
  EXPECT_GE(d.lens[0], 111u);

  EXPECT_EQ(ParsePadding("100-40000-40000.100-0-0.100-30000-30000").error().Text(),
            "total padding length must not be larger than 65553");
  EXPECT_TRUE(ParsePadding("").ok());
  EXPECT_FALSE(ParsePadding("100-x-35").ok());
  EXPECT_FALSE(ParsePadding("100-35-99999999999").ok());
}

// Both ends of a record stream, sealing with the keys the other opens with.
struct Ends {
  std::shared_ptr<CommonConn> a, b;
  pnet::ConnPtr rawA, rawB;
};
Ends ends(bool aes = true) {
  auto [x, y] = encTcpPair();
  Ends e{std::make_shared<CommonConn>(x, aes), std::make_shared<CommonConn>(y, aes), x, y};
  for (auto& c : {e.a, e.b}) c->SetUnitedKey(kEncKey);
  e.a->SetAEAD(NewAEAD(kCtx, kEncKey, aes));
  e.b->SetPeerAEAD(NewAEAD(kCtx, kEncKey, aes));
  e.b->SetAEAD(NewAEAD(Bytes{'b'}, kEncKey, aes));
  e.a->SetPeerAEAD(NewAEAD(Bytes{'b'}, kEncKey, aes));
  return e;
}

TEST(CommonConn, RecordsOnTheWire) {
  Ends e = ends();
  Bytes data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  auto w = e.a->Write(data);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.n, 20000u);
  // Three records: 8192, 8192 and 3616 plaintext bytes, each sealed with
  // the next counted nonce and its header as additional data.
  AEAD check = NewAEAD(kCtx, kEncKey, true);
  Bytes got;
  for (size_t plain : {8192u, 8192u, 3616u}) {
    Bytes h = readN(*e.rawB, 5);
    EXPECT_EQ(h, (Bytes{0x17, 3, 3, uint8_t((plain + 16) >> 8), uint8_t(plain + 16)}));
    Bytes body = readN(*e.rawB, plain + 16);
    Bytes out(plain);
    ASSERT_FALSE(check.Open(out, body, h));
    got.insert(got.end(), out.begin(), out.end());
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(check.Counter()[11], 3);
}

TEST(CommonConn, ShortReadsKeepTheRest) {
  Ends e = ends(false);
  Bytes data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  ASSERT_FALSE(e.b->Write(data).err);
  uint8_t buf[10];
  Bytes got;
  auto r = e.a->Read(buf);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.n, 10u);
  got.insert(got.end(), buf, buf + 10);
  // The rest comes without touching the connection: closing the peer
  // changes nothing until it has all been handed out.
  e.rawB->Close();
  while (got.size() < 100) {
    r = e.a->Read(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    got.insert(got.end(), buf, buf + r.n);
  }
  EXPECT_EQ(got, data);
  EXPECT_TRUE(e.a->Read(buf).err);
}

TEST(CommonConn, InvalidHeaders) {
  struct Case {
    Bytes header;
    std::string text;
  } cases[] = {
      {{0x17, 3, 3, 0, 16}, "invalid header: [23 3 3 0 16]"},
      {{0x17, 3, 3, 66, 105}, "invalid header: [23 3 3 66 105]"},  // 17001
      {{0x16, 3, 3, 0, 40}, "invalid header: [22 3 3 0 40]"},
  };
  for (const auto& c : cases) {
    Ends e = ends();
    ASSERT_FALSE(e.rawB->Write(c.header).err);
    uint8_t buf[64];
    auto r = e.a->Read(buf);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), c.text);
    EXPECT_TRUE(runtime::Is(r.err, ErrInvalidHeader()));
    // Without a resumption to blame, it stays an invalid header.
    EXPECT_FALSE(runtime::Is(r.err, ErrNewHandshakeNeeded()));
  }
  Ends e = ends();
  ASSERT_FALSE(e.rawB->Write(Bytes{0x17, 3, 3, 0, 17}).err);
  ASSERT_FALSE(e.rawB->Write(Bytes(17, 0)).err);
  uint8_t buf[64];
  EXPECT_TRUE(runtime::Is(e.a->Read(buf).err, crypto::Aead::ErrOpen()));
}

// Key renewal: the record that finds the counter at MaxNonce is sealed
// with the wrapped nonce zero; the next key is derived from that whole
// record, and the record after it uses nonce 00..01 under the new key.
TEST(CommonConn, RenewsTheKeyAtMaxNonce) {
  for (bool aes : {true, false}) {
    Ends e = ends(aes);
    Nonce nearEnd = MaxNonce;
    nearEnd[11] = 0xfe;
    e.a->WriteState()->SetCounter(nearEnd);
    e.b->ReadState()->SetCounter(nearEnd);
    for (uint8_t i = 1; i <= 3; ++i) ASSERT_FALSE(e.a->Write(Bytes(20, i)).err);
    // Independently: record 2 opens under the old key with nonce zero,
    // record 3 under BLAKE3(record 2, united key) with nonce 1.
    std::array<Bytes, 3> recs;
    for (auto& r : recs) {
      r = readN(*e.rawB, 5);
      Bytes body = readN(*e.rawB, 36);
      r.insert(r.end(), body.begin(), body.end());
    }
    std::array<uint8_t, 32> k;
    crypto::Blake3DeriveKey(std::string_view(reinterpret_cast<const char*>(kCtx.data()), kCtx.size()), kEncKey, k);
    auto kind = aes ? crypto::AeadKind::Aes256Gcm : crypto::AeadKind::ChaCha20Poly1305;
    auto old = crypto::Aead::New(kind, k).value();
    Nonce zero{};
    EXPECT_TRUE(old.Open(MaxNonce, ByteView(recs[0]).subspan(5), ByteView(recs[0]).first(5)).ok());
    EXPECT_TRUE(old.Open(zero, ByteView(recs[1]).subspan(5), ByteView(recs[1]).first(5)).ok());
    crypto::Blake3DeriveKey(std::string_view(reinterpret_cast<const char*>(recs[1].data()), recs[1].size()), kEncKey,
                            k);
    auto renewed = crypto::Aead::New(kind, k).value();
    Nonce one{};
    one[11] = 1;
    auto third = renewed.Open(one, ByteView(recs[2]).subspan(5), ByteView(recs[2]).first(5));
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(*third, Bytes(20, 3));

    // The reading end renews the same way.
    auto [x, y] = encTcpPair();
    auto reader = std::make_shared<CommonConn>(y, aes);
    reader->SetUnitedKey(kEncKey);
    reader->SetPeerAEAD(NewAEAD(kCtx, kEncKey, aes));
    reader->ReadState()->SetCounter(nearEnd);
    for (auto& r : recs) ASSERT_FALSE(x->Write(r).err);
    for (uint8_t i = 1; i <= 3; ++i) {
      uint8_t buf[64];
      auto r = reader->Read(buf);
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(Bytes(buf, buf + r.n), Bytes(20, i));
    }
  }
}

// The header mask: only the five header bytes of each record change on the
// wire, a header split over two writes is masked as one, and the bytes to
// skip at the start pass unmasked.
TEST(XorConn, MasksHeadersOnly) {
  auto [x, y] = encTcpPair();
  const Bytes iv(16, 4);
  auto out = std::make_shared<XorConn>(x, NewCTR(kEncKey, iv), nullptr, 16, 0);
  Bytes stream(16, 0xaa);
  Bytes rec1{0x17, 3, 3, 0, 20};
  rec1.resize(25, 0x55);
  Bytes rec2{0x17, 3, 3, 0, 18};
  rec2.resize(23, 0x66);
  stream.insert(stream.end(), rec1.begin(), rec1.end());
  stream.insert(stream.end(), rec2.begin(), rec2.end());
  // Split inside the second header.
  size_t cut = 16 + 25 + 2;
  ASSERT_FALSE(out->Write(ByteView(stream).first(cut)).err);
  ASSERT_FALSE(out->Write(ByteView(stream).subspan(cut)).err);

  // What travels: the leading 16 bytes and the bodies as they were, the
  // headers masked with the stream's first ten bytes.
  Bytes wire(stream.size());
  ASSERT_FALSE(runtime::ReadFull(*y, wire).err);
  Bytes mask(10, 0);
  NewCTR(kEncKey, iv)->XorInPlace(mask);
  Bytes expect = stream;
  for (size_t i = 0; i < 5; ++i) {
    expect[16 + i] ^= mask[i];
    expect[16 + 25 + i] ^= mask[5 + i];
  }
  EXPECT_EQ(wire, expect);

  // Unmasking the same bytes in odd pieces gives the plain stream back.
  auto [p, q] = encTcpPair();
  auto in2 = std::make_shared<XorConn>(q, nullptr, NewCTR(kEncKey, iv), 0, 16);
  for (size_t off = 0; off < wire.size(); off += 3) {
    ASSERT_FALSE(p->Write(ByteView(wire).subspan(off, std::min<size_t>(3, wire.size() - off))).err);
  }
  Bytes plain(stream.size());
  ASSERT_FALSE(runtime::ReadFull(*in2, plain).err);
  EXPECT_EQ(plain, stream);
}

// The full hello's size and the reply check: one X25519 key (E = 32) and
// padding fixed at 35 bytes make a hello of 1298 + 35 bytes; a reply that
// does not open under MaxNonce fails the handshake.
TEST(Handshake, HelloSizeAndBadReply) {
  auto c = NewClient("mlkem768x25519plus.native.0rtt.100-35-35." + key32());
  ASSERT_TRUE(c.ok());
  auto [x, y] = encTcpPair();
  std::thread server([y = y] {
    Bytes hello(1298 + 35);
    EXPECT_FALSE(runtime::ReadFull(*y, hello).err);
    Bytes reply(ServerReplySize, 0x42);
    EXPECT_FALSE(y->Write(reply).err);
    // Nothing more arrives: the client gave up.
    uint8_t b;
    EXPECT_TRUE(y->Read(std::span(&b, 1)).err);
  });
  auto r = (*c)->Handshake(runtime::Background(), x);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(runtime::Is(r.error(), crypto::Aead::ErrOpen())) << r.error().Text();
  x->Close();
  server.join();
  EXPECT_FALSE((*c)->HasTicket());
}

}  // namespace
}  // namespace zantor::transport::vless::encryption
