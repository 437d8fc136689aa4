#include <gtest/gtest.h>

#include <cstring>

#include "platform/crypto/keystream.h"
#include "protocol/shadowsocks/legacykey.h"
#include "protocol/shadowsocks/method.h"
#include "protocol/shadowsocks/shadowio.h"

namespace zantor::protocol::shadowsocks {
namespace {

namespace crypto = platform::crypto;

TEST(KeyRule, RawKeyMustFitElseThePasswordKeyIsCutToLength) {
  const Bytes one = {'x'};
  auto d1 = crypto::Md5({one});
  auto d2 = crypto::Md5({d1, one});
  Bytes k16(d1.begin(), d1.end()), k32 = k16;
  k32.insert(k32.end(), d2.begin(), d2.end());
  Bytes raw32(32, 0xab);
  struct Case {
    const char* name;
    MethodOptions o;
    size_t k;
    Bytes want;
    std::string err;
  } cases[] = {
      {"raw key of the right length wins over the password", {"pw", raw32, {}, {}}, 32, raw32, ""},
      {"raw key of the wrong length",
       {"pw", Bytes(16, 1), {}, {}},
       32,
       {},
       "bad key length, required 32, got 16"},
      {"no key and no password", {"", {}, {}, {}}, 16, {}, "missing password"},
      {"password key, one block", {"x", {}, {}, {}}, 16, k16, ""},
      {"password key, two blocks", {"x", {}, {}, {}}, 32, k32, ""},
      {"password key, cut to 24", {"x", {}, {}, {}}, 24, Bytes(k32.begin(), k32.begin() + 24), ""},
  };
  for (const auto& c : cases) {
    auto r = SelectKey(c.o, c.k);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
    }
  }
  EXPECT_TRUE(runtime::Is(SelectKey({}, 16).error(), ErrMissingPassword));
}

TEST(Nonce, IncrementsLittleEndianAndWraps) {
  Bytes n(12, 0);
  n[0] = n[1] = 0xff;
  IncrementNonce(n);
  Bytes want(12, 0);
  want[2] = 1;
  EXPECT_EQ(n, want);
  Bytes all(4, 0xff);
  IncrementNonce(all);
  EXPECT_EQ(all, Bytes(4, 0));
}

struct Recorder final : runtime::Writer {
  std::vector<Bytes> writes;
  IoResult Write(std::span<const uint8_t> p) override {
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), {}};
  }
  Bytes All() const {
    Bytes out;
    for (auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
};

struct Source final : runtime::Reader {
  Bytes data;
  size_t off = 0;
  IoResult Read(std::span<uint8_t> p) override {
    if (off == data.size()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), data.size() - off);
    std::memcpy(p.data(), data.data() + off, n);
    off += n;
    return {n, {}};
  }
};

shadowio::Aead aead() {
  return std::move(crypto::Aead::New(crypto::AeadKind::Aes128Gcm, Bytes(16, 9))).value();
}

TEST(ChunkStream, WriterCutsChunksAndReaderJoinsThem) {
  Recorder rec;
  shadowio::Writer w(&rec, aead(), 16383);
  EXPECT_EQ(w.Write({}).n, 0u);
  EXPECT_TRUE(rec.writes.empty());  // an empty write sends nothing
  Bytes data(40000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13);
  Bytes copy = data;
  auto r = w.Write(data);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 40000u);
  EXPECT_EQ(data, copy);
  ASSERT_EQ(rec.writes.size(), 3u);
  EXPECT_EQ(rec.writes[0].size(), 16383u + 34);
  EXPECT_EQ(rec.writes[1].size(), 16383u + 34);
  EXPECT_EQ(rec.writes[2].size(), 7234u + 34);
  // Six seals so far: the next chunk is sealed under nonce 6 and 7, which
  // the reader only accepts after the first three.
  ASSERT_FALSE(w.Write(Bytes{1, 2, 3}).err);

  Source src;
  src.data = rec.All();
  shadowio::Reader rd(&src, aead());
  Bytes got;
  uint8_t buf[1000];
  for (;;) {
    auto rr = rd.Read(buf);
    if (rr.err) {
      EXPECT_EQ(rr.err, runtime::ErrEOF);  // cut exactly between chunks
      break;
    }
    ASSERT_GT(rr.n, 0u);
    got.insert(got.end(), buf, buf + rr.n);
  }
  copy.insert(copy.end(), {1, 2, 3});
  EXPECT_EQ(got, copy);
}

// Sealed chunks of given lengths (no length limit: the reader takes any
// 16-bit length).
Bytes chunks(std::initializer_list<size_t> lens) {
  Recorder rec;
  shadowio::Writer w(&rec, aead(), 65535);
  for (size_t n : lens) {
    Bytes out;
    EXPECT_FALSE(w.AppendChunks(out, Bytes(n, uint8_t(n))));
    rec.writes.push_back(out);
  }
  return rec.All();
}

TEST(ChunkStream, ReaderTakesLongChunksAndKeepsFailures) {
  // A 65535-byte chunk is accepted, read through a small buffer.
  Source src;
  src.data = chunks({65535, 5});
  shadowio::Reader rd(&src, aead());
  size_t total = 0;
  uint8_t buf[4096];
  while (total < 65540) {
    auto r = rd.Read(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    total += r.n;
  }
  EXPECT_EQ(total, 65540u);

  // A changed byte: the open fails, and every later read fails the same
  // way even though the stream would go on.
  Source bad;
  bad.data = chunks({10, 10});
  bad.data[20] ^= 1;
  shadowio::Reader rb(&bad, aead());
  auto r1 = rb.Read(buf);
  ASSERT_TRUE(r1.err);
  EXPECT_EQ(r1.err, crypto::Aead::ErrOpen());
  EXPECT_EQ(rb.Read(buf).err, r1.err);
  EXPECT_EQ(bad.off, 10u + 34);  // nothing more was read

  // Cut after the sealed length: the short read, not a clean end.
  Source cut;
  cut.data = chunks({10});
  cut.data.resize(18);
  shadowio::Reader rc(&cut, aead());
  EXPECT_EQ(rc.Read(buf).err, runtime::ErrUnexpectedEOF);
}

TEST(ChunkStream, ZeroLengthChunkIsSkipped) {
  // Length 0: 18 bytes of sealed length and a 16-byte tag.
  auto a = aead();
  Bytes nonce(12, 0), out;
  uint8_t len0[2] = {0, 0};
  auto l = a.Seal(nonce, len0, {});
  IncrementNonce(nonce);
  auto p = a.Seal(nonce, {}, {});
  out.insert(out.end(), l->begin(), l->end());
  out.insert(out.end(), p->begin(), p->end());
  ASSERT_EQ(out.size(), 34u);
  // Then a real chunk under nonces 2 and 3.
  IncrementNonce(nonce);
  uint8_t len3[2] = {0, 3};
  auto l2 = a.Seal(nonce, len3, {});
  IncrementNonce(nonce);
  auto p2 = a.Seal(nonce, Bytes{7, 8, 9}, {});
  out.insert(out.end(), l2->begin(), l2->end());
  out.insert(out.end(), p2->begin(), p2->end());
  Source src;
  src.data = out;
  shadowio::Reader rd(&src, aead());
  uint8_t buf[10];
  auto r = rd.Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Bytes(buf, buf + r.n), (Bytes{7, 8, 9}));
}

}  // namespace
}  // namespace zantor::protocol::shadowsocks
