// Exact layouts of the first packets and pack headers, and the decoders'
// refusals of frames that would read outside themselves.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/encoding/base64.h"
#include "transport/shadowsocks/core/core.h"
#include "transport/ssr/protocol/auth.h"

namespace zantor::transport::ssr::protocol {
namespace {

namespace net = platform::net;

// Records every write; reads hand out scripted chunks, then EOF.
class Wire final : public net::Conn {
 public:
  std::vector<Bytes> writes, reads;
  size_t next = 0;
  IoResult Read(std::span<uint8_t> p) override {
    if (next == reads.size()) return {0, runtime::ErrEOF};
    const Bytes& c = reads[next++];
    // Copies the whole chunk, so p must be at least as long as any chunk a test scripts.
    std::copy(c.begin(), c.end(), p.begin());
    return {c.size(), {}};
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

// Global because the hook below is a lambda without captures.
uint64_t gFixed = 0;
// Pins RandIntn while it lives, capped at n - 1 to stay in range. The destructor clears the hook
// outright, so an inner instance also ends the effect of an outer one.
struct FixedRand {
  explicit FixedRand(uint64_t v) {
    gFixed = v;
    tools::SetRandIntnForTest([](uint64_t n) { return std::min(gFixed, n - 1); });
  }
  ~FixedRand() { tools::SetRandIntnForTest(nullptr); }
};

const Bytes kAddr = {1, 127, 0, 0, 1, 0x1f, 0x90};  // 127.0.0.1:8080
const Bytes kIV(16, 0xA5);

// The wire is shared with conn, so a test can script reads after dialing and look at what was
// written.
struct Dialed {
  Base base;
  ProtocolPtr adapter;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  net::ConnPtr conn;
};

// PickProtocol also updates s.base, whose Overhead the tests read afterwards. With an empty param
// the cipher key serves as user key, which the expected tags of later tests rely on.
Dialed dial(std::string_view name, std::string param = "") {
  Dialed s;
  s.base.Key = shadowsocks::core::Kdf("pw", 16);
  s.base.Param = std::move(param);
  auto p = PickProtocol(name, s.base);
  EXPECT_TRUE(p.ok());
  s.adapter = *p;
  s.conn = s.adapter->StreamConn(s.wire, kIV);
  return s;
}

Bytes cat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(AuthSHA1V4, FirstPacketAndPaddingHeaders) {
  FixedRand zero(0);
  Dialed s = dial("auth_sha1_v4");
  EXPECT_EQ(s.base.Overhead, 7);
  ASSERT_FALSE(s.conn->Write(kAddr).err);
  ASSERT_EQ(s.wire->writes.size(), 1u);
  const Bytes& p = s.wire->writes[0];
  // 2 bytes of length, 4 of CRC, 1 of padding header, 12 of auth data, 7 of address and 10 of tag.
  ASSERT_EQ(p.size(), 36u);
  EXPECT_EQ(BE16(p.data()), 36);
  Bytes crcIn = {0, 36, 'a', 'u', 't', 'h', '_', 's', 'h', 'a', '1', '_', 'v', '4'};
  crcIn.insert(crcIn.end(), s.base.Key.begin(), s.base.Key.end());
  EXPECT_EQ(LE32(p.data() + 2), tools::Crc32(crcIn));
  EXPECT_EQ(p[6], 0x01);
  // The auth data starts at byte 7 with the time in seconds; the tolerance allows for the clock
  // moving on between the write and this check.
  EXPECT_NEAR(double(LE32(p.data() + 7)), double(UnixNow()), 2.0);
  EXPECT_EQ(Bytes(p.begin() + 19, p.begin() + 26), kAddr);
  auto tag = tools::HmacSHA1(cat(kIV, s.base.Key), ByteView(p.data(), 26));
  EXPECT_EQ(Bytes(p.begin() + 26, p.end()), Bytes(tag.begin(), tag.begin() + 10));

  // Later writes are data packs; the padding header names its own length.
  struct Case {
    uint64_t r;
    Bytes header;
  } cases[] = {{0, {0x01}}, {127, {0x80}}, {128, {0xFF, 0x00, 0x83}}};
  for (const Case& c : cases) {
    FixedRand fixed(c.r);
    const Bytes data = {'a', 'b', 'c'};
    ASSERT_FALSE(s.conn->Write(data).err);
    const Bytes& d = s.wire->writes.back();
    // The sizes are 12, 139 and 142: going from 127 to 128 adds one byte of padding and two of
    // header.
    ASSERT_EQ(d.size(), 3 + c.r + (c.r < 128 ? 9 : 11));
    EXPECT_EQ(BE16(d.data()), d.size());
    EXPECT_EQ(Bytes(d.begin() + 4, d.begin() + 4 + c.header.size()), c.header);
    EXPECT_EQ(LE32(d.data() + d.size() - 4), tools::Adler32(ByteView(d.data(), d.size() - 4)));
  }
  // A write over 8100 bytes is cut, the long piece without padding.
  ASSERT_FALSE(s.conn->Write(Bytes(8101, 'x')).err);
  // The instances in the loop have cleared the random hook by now, so the size of the second,
  // one-byte pack is not pinned. Its length field is compared with the bytes left after the first
  // 8109 instead; both packs arrive in one write.
  const Bytes& big = s.wire->writes.back();
  ASSERT_EQ(BE16(big.data()), 8100 + 9);
  EXPECT_EQ(big[4], 0x01);
  ASSERT_GT(big.size(), 8109u + 4);
  EXPECT_EQ(BE16(big.data() + 8109), big.size() - 8109);
}

// A server pack: length, CRC, the given padding header byte, payload,
// Adler-32.
Bytes sha1Pack(Bytes payload, uint8_t padHeader, size_t declared = 0) {
  // A declared length replaces the true one, and the CRC is computed over it, so the decoder gets
  // as far as its range check. With 6 the frame is longer than it says; with 8192 it is filled up
  // with zeros.
  size_t L = declared ? declared : payload.size() + 9;
  Bytes b;
  PutBE16(b, uint16_t(L));
  PutLE16(b, uint16_t(tools::Crc32(ByteView(b.data(), 2))));
  b.push_back(padHeader);
  b.insert(b.end(), payload.begin(), payload.end());
  while (b.size() < L - 4) b.push_back(0);
  PutLE32(b, tools::Adler32(b));
  return b;
}

TEST(AuthSHA1V4, DecodeRefusesWhatWouldReadOutsideThePack) {
  // The pack around 'x' is 10 bytes long with its checksum at 6. Header 0x40 points to 68 and
  // 0xFE, the highest one-byte value, to 258.
  struct Case {
    Bytes frame;
    std::string want;  // payload, or the error text
  } cases[] = {
      {sha1Pack({'o', 'k'}, 0x01), "ok"},
      {sha1Pack({'x'}, 0x40), "auth_sha1_v4 decode data wrong length"},  // padding past the checksum
      {sha1Pack({'x'}, 0xFE), "auth_sha1_v4 decode data wrong length"},
      {sha1Pack({}, 0x01, 6), "auth_sha1_v4 decode data wrong length"},
      {sha1Pack({}, 0x01, 8192), "auth_sha1_v4 decode data wrong length"},
      {[] {
         Bytes b = sha1Pack({'x'}, 0x01);
         // Byte 2 belongs to the CRC field, so the length itself stays intact.
         b[2] ^= 1;
         return b;
       }(),
       "auth_sha1_v4 decode data wrong crc32"},
      {[] {
         Bytes b = sha1Pack({'x'}, 0x01);
         // Byte 5 is the payload, so CRC and length still pass and the Adler-32 has to catch it.
         b[5] ^= 1;
         return b;
       }(),
       "auth_sha1_v4 decode data wrong adler32"},
  };
  for (const Case& c : cases) {
    Dialed s = dial("auth_sha1_v4");
    // The bad frame, then a good one that must not be handed out.
    s.wire->reads = {c.frame, sha1Pack({'n', 'o'}, 0x01)};
    uint8_t buf[64];
    auto r = s.conn->Read(buf);
    if (c.want == "ok") {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(std::string(buf, buf + r.n), "ok");
      continue;
    }
    ASSERT_TRUE(r.err) << c.want;
    EXPECT_EQ(r.err.Text(), c.want);
    // The second read must repeat the error although a good pack is still scripted: once refused,
    // the stream stays refused.
    r = s.conn->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.Text(), c.want);
  }
  // The largest length is accepted and waits for the rest.
  Dialed s = dial("auth_sha1_v4");
  Bytes head;
  PutBE16(head, 8191);
  PutLE16(head, uint16_t(tools::Crc32(head)));
  Bytes whole = cat(head, Bytes(8191 - 4, 0));
  whole[4] = 0x01;
  uint32_t adler = tools::Adler32(ByteView(whole.data(), 8187));
  for (int i = 0; i < 4; ++i) whole[8187 + i] = uint8_t(adler >> (8 * i));
  // The first chunk already holds the length and its CRC, so the decoder accepts the length and
  // must keep the partial pack until the rest arrives.
  s.wire->reads = {Bytes(whole.begin(), whole.begin() + 10), Bytes(whole.begin() + 10, whole.end())};
  uint8_t big[9000];
  auto r = s.conn->Read(big);
  ASSERT_FALSE(r.err) << r.err.Text();
  // Nine bytes are framing: length, CRC, the one-byte padding header and the Adler-32.
  EXPECT_EQ(r.n, 8191u - 9);
}

// Decrypts one raw block. Padding is turned off because OpenSSL would otherwise hold the block
// back and look for padding bytes in it. The buffer has room for a spare block and is cut to 16
// bytes at the end.
Bytes aesDecrypt(ByteView key, ByteView block) {
  Bytes out(32);
  int n = 0, m = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &n, block.data(), 16);
  EVP_DecryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

// The 42 bytes are 1 leading byte, 6 of its tag, 4 of user ID, a 16-byte encrypted block, 4 of a
// second tag, 7 of address and 4 of a final tag.
TEST(AuthAES128, FirstPacketOf42Bytes) {
  for (std::string_view name : {"auth_aes128_md5", "auth_aes128_sha1"}) {
    FixedRand zero(0);
    // The number becomes the 4-byte little-endian user ID. The text after the colon is hashed into
    // the user key, 16 bytes with MD5 or 20 with SHA-1.
    Dialed s = dial(name, "12:secret");
    EXPECT_EQ(s.base.Overhead, 9);
    // An empty first write sends nothing and leaves the first packet to
    // come.
    ASSERT_FALSE(s.conn->Write({}).err);
    EXPECT_TRUE(s.wire->writes.empty());
    ASSERT_FALSE(s.conn->Write(kAddr).err);
    ASSERT_EQ(s.wire->writes.size(), 1u);
    const Bytes& p = s.wire->writes[0];
    ASSERT_EQ(p.size(), 42u) << name;
    bool sha1 = name.ends_with("sha1");
    auto mac = [&](ByteView k, ByteView d) {
      if (sha1) {
        auto t = tools::HmacSHA1(k, d);
        return Bytes(t.begin(), t.end());
      }
      auto t = tools::HmacMD5(k, d);
      return Bytes(t.begin(), t.end());
    };
    // Keys the first two tags, which ties them to this stream's IV. The final tag is keyed with
    // the user key and covers the 38 bytes before it.
    Bytes ivKey = cat(kIV, s.base.Key);
    auto t1 = mac(ivKey, ByteView(p.data(), 1));
    EXPECT_EQ(Bytes(p.begin() + 1, p.begin() + 7), Bytes(t1.begin(), t1.begin() + 6));
    EXPECT_EQ(Bytes(p.begin() + 7, p.begin() + 11), (Bytes{12, 0, 0, 0}));
    Bytes userKey;
    const std::string_view secret = "secret";
    ByteView sv(reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
    if (sha1) {
      auto d = tools::SHA1Sum(sv);
      userKey.assign(d.begin(), d.end());
    } else {
      auto d = tools::MD5Sum(sv);
      userKey.assign(d.begin(), d.end());
    }
    // The protocol name is part of the key material, so the two variants encrypt the block under
    // different keys.
    Bytes blockKey = shadowsocks::core::Kdf(platform::encoding::StdBase64.Encode(userKey) + std::string(name), 16);
    Bytes block = aesDecrypt(blockKey, ByteView(p.data() + 11, 16));
    // The length of the whole packet sits inside the encrypted block, not in clear.
    EXPECT_EQ(LE16(block.data() + 12), 42);
    EXPECT_EQ(LE16(block.data() + 14), 0);
    auto t2 = mac(ivKey, ByteView(p.data() + 7, 20));
    EXPECT_EQ(Bytes(p.begin() + 27, p.begin() + 31), Bytes(t2.begin(), t2.begin() + 4));
    EXPECT_EQ(Bytes(p.begin() + 31, p.begin() + 38), kAddr);
    auto t3 = mac(userKey, ByteView(p.data(), 38));
    EXPECT_EQ(Bytes(p.begin() + 38, p.end()), Bytes(t3.begin(), t3.begin() + 4));
  }
}

TEST(AuthAES128, DatagramsAndPaddingPastTheTag) {
  Base base;
  base.Key = shadowsocks::core::Kdf("pw", 16);
  auto p = PickProtocol("auth_aes128_md5", base);
  ASSERT_TRUE(p.ok());
  // Answers are tagged under the cipher key.
  Bytes three = {1, 2, 3};
  auto tagged = [&](Bytes d) {
    auto t = tools::HmacMD5(base.Key, d);
    d.insert(d.end(), t.begin(), t.begin() + 4);
    return d;
  };
  // Hands out the same datagram on every read until a test replaces it; writes report success and
  // keep nothing.
  struct Sink final : net::PacketConn {
    Bytes in;
    net::PacketResult ReadFrom(std::span<uint8_t> b) override {
      std::copy(in.begin(), in.end(), b.begin());
      return {in.size(), {}, {}};
    }
    IoResult WriteTo(std::span<const uint8_t> b, const net::Addr&) override { return {b.size(), {}}; }
    Error Close() override { return {}; }
    net::Addr LocalAddr() const override { return {}; }
    Error SetReadDeadline(runtime::TimePoint) override { return {}; }
    Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
  };
  auto sink = std::make_shared<Sink>();
  auto conn = (*p)->PacketConn(sink);
  uint8_t buf[64];
  // Three bytes are too short for the 4-byte tag, while a tag on its own is valid and yields an
  // empty payload. The last case has room for a tag but the wrong one. n is compared only when no
  // error is expected.
  struct Case {
    Bytes in;
    std::string err;
    size_t n;
  } cases[] = {
      {three, "auth_aes128 decode data wrong length", 0},
      {tagged({}), "", 0},
      {tagged({'h', 'i'}), "", 2},
      {Bytes{'h', 'i', 0, 0, 0, 0}, "auth_aes128 decode data wrong checksum", 0},
  };
  for (const Case& c : cases) {
    sink->in = c.in;
    auto r = conn->ReadFrom(buf);
    if (c.err.empty()) {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.n, c.n);
    } else {
      EXPECT_EQ(r.err.Text(), c.err);
    }
  }

  // A stream frame whose padding header points past its tag.
  Dialed s = dial("auth_aes128_md5");
  // Without a user param the pack key comes from the cipher key, and the first pack has number 1.
  Bytes key = PackKey(s.base.Key, 1);
  Bytes f;
  PutLE16(f, 12);
  auto h = tools::HmacMD5(key, f);
  f.insert(f.end(), h.begin(), h.begin() + 2);
  // The frame is 12 bytes as declared: 2 of length, 2 of tag, this header, 3 of payload and 4 of
  // tag. Both tags are right, so the refusal must come from the header, whose 48 lies past the
  // end.
  f.push_back(0x30);
  f.insert(f.end(), {'a', 'b', 'c'});
  h = tools::HmacMD5(key, f);
  f.insert(f.end(), h.begin(), h.begin() + 4);
  s.wire->reads = {f};
  auto r = s.conn->Read(buf);
  EXPECT_EQ(r.err.Text(), "auth_aes128 decode data wrong length");
}

TEST(AuthChain, ShortAnswersAreRefused) {
  // A first server frame too short for its two leading bytes.
  for (std::string_view name : {"auth_chain_a", "auth_chain_b"}) {
    for (uint16_t n : {0, 1}) {
      Dialed t = dial(name);
      ASSERT_FALSE(t.conn->Write(kAddr).err);
      const Bytes& h2 = t.wire->writes.at(0);
      // Repeats how packHeader sets lastServer_: an HMAC over bytes 12 to 31 of the first write.
      // Its last two bytes mask the length of the first server frame.
      auto sh = tools::HmacMD5(t.base.Key, ByteView(h2.data() + 12, 20));
      Bytes f;
      PutLE16(f, uint16_t(n ^ LE16(sh.data() + 14)));
      // Zeros without a valid tag are enough, because the decoder refuses the length before it
      // looks at the tag. It needs more than 4 bytes to look at the frame at all.
      f.insert(f.end(), 8, 0);
      t.wire->reads = {f};
      uint8_t buf[16];
      EXPECT_EQ(t.base.Overhead, 4);
      EXPECT_EQ(t.conn->Read(buf).err.Text(), "auth_chain decode data wrong length") << name << " n=" << n;
    }
  }
  // Datagrams: fewer than 9 bytes, and a valid tag whose padding length does
  // not fit in front of the trailer.
  Base base;
  base.Key = shadowsocks::core::Kdf("pw", 16);
  auto p = PickProtocol("auth_chain_a", base);
  ASSERT_TRUE(p.ok());
  struct Sink final : net::PacketConn {
    Bytes in;
    net::PacketResult ReadFrom(std::span<uint8_t> b) override {
      std::copy(in.begin(), in.end(), b.begin());
      return {in.size(), {}, {}};
    }
    IoResult WriteTo(std::span<const uint8_t> b, const net::Addr&) override { return {b.size(), {}}; }
    Error Close() override { return {}; }
    net::Addr LocalAddr() const override { return {}; }
    Error SetReadDeadline(runtime::TimePoint) override { return {}; }
    Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
  };
  auto sink = std::make_shared<Sink>();
  auto conn = (*p)->PacketConn(sink);
  uint8_t buf[64];
  sink->in = Bytes(8, 0);
  EXPECT_EQ(conn->ReadFrom(buf).err.Text(), "auth_chain decode data wrong length");
  // Ten bytes: two of payload room at most; find auth bytes whose padding
  // length is larger, and give the datagram its correct tag.
  bool found = false;
  for (int a = 0; a < 256 && !found; ++a) {
    // Two bytes of payload room, seven that seed the padding length and one tag byte.
    Bytes d = {0, 0, uint8_t(a), 1, 2, 3, 4, 5, 6, 0};
    auto h = tools::HmacMD5(base.Key, ByteView(d.data() + 2, 7));
    tools::XorShift128Plus g;
    g.InitFromBin(h);
    // Padding of up to 2 still fits, as 8 + 2 = 10; from 3 on it does not.
    if (g.Next() % 127 <= 2) continue;
    // Set last, over the finished 9 bytes, so that the checksum passes and the padding check is
    // what refuses.
    d[9] = tools::HmacMD5(base.Key, ByteView(d.data(), 9))[0];
    sink->in = d;
    EXPECT_EQ(conn->ReadFrom(buf).err.Text(), "auth_chain decode data wrong length");
    found = true;
  }
  // Fails the test if no byte value gave a large enough padding, since the check in the loop would
  // then not have run.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace zantor::transport::ssr::protocol
