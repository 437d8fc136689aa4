// The engine's version 4 framing: frame sizes and the growing limit, the
// end-of-stream marker, the frames a reader refuses, and the padding.
#include "transport/snell/v4.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "runtime/clock.h"
#include "transport/snell/snelltest.h"

namespace zantor::transport::snell {
namespace {

using namespace std::chrono_literals;
using snelltest::MemConn;

const Bytes kV4Psk = snelltest::B("v4-psk");

// Random bytes from a fixed seed; a one-byte draw (the first frame's extra
// padding) gives extra, so that the padding is 256 + extra.
RandomSource v4Source(uint8_t extra, uint32_t seed = 1) {
  auto gen = std::make_shared<std::mt19937>(seed);
  return [gen, extra](std::span<uint8_t> b) -> Error {
    if (b.size() == 1) {
      b[0] = extra;
      return {};
    }
    for (auto& x : b) x = uint8_t((*gen)());
    return {};
  };
}

// The payload sizes a reader gets from wire, one frame per read, and the
// error that ended it.
std::pair<std::vector<size_t>, Error> v4Payloads(const Bytes& wire) {
  auto mc = std::make_shared<MemConn>();
  mc->input = wire;
  v4Conn r(mc, kV4Psk);
  std::vector<size_t> sizes;
  Bytes buf(kV4MaxFrame);
  for (;;) {
    IoResult got = r.Read(buf);
    if (got.err) return {sizes, got.err};
    sizes.push_back(got.n);
  }
}

TEST(V4Frames, FirstFrameIs1460BytesAndTheLimitGrowsPerFrame) {
  auto mc = std::make_shared<MemConn>();
  v4Conn w(mc, kV4Psk, v4Source(44));  // padding 300
  Bytes data(5000, 'a');
  IoResult res = w.Write(data);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.n, 5000u);
  ASSERT_EQ(mc->writes.size(), 3u);
  EXPECT_EQ(mc->writes[0].size(), 1460u);  // salt 16, header 23, padding 300, 1105 + 16
  EXPECT_EQ(mc->writes[1].size(), 23u + 2526 + 16);
  EXPECT_EQ(mc->writes[2].size(), 23u + 1369 + 16);
  ASSERT_FALSE(w.Write({}).err);  // the end-of-stream marker: a sealed header alone
  EXPECT_EQ(mc->writes.back().size(), 23u);

  auto [sizes, end] = v4Payloads(mc->All());
  EXPECT_EQ(sizes, (std::vector<size_t>{1105, 2526, 1369}));
  EXPECT_EQ(end, shadowaead::ErrZeroChunk);
}

TEST(V4Frames, TheLimitFallsBackAfterAPauseOfOver30Seconds) {
  runtime::ManualClock clock;
  auto mc = std::make_shared<MemConn>();
  v4Conn w(mc, kV4Psk, v4Source(0));  // padding 256: first limit 1149
  ASSERT_FALSE(w.Write(Bytes(10, 'a')).err);
  clock.Advance(30s);
  ASSERT_FALSE(w.Write(Bytes(3000, 'b')).err);  // still growing: 2570, then 3991
  clock.Advance(31s);
  ASSERT_FALSE(w.Write(Bytes(3000, 'c')).err);  // back to 1421, then 2842
  auto [sizes, end] = v4Payloads(mc->All());
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 2570, 430, 1421, 1579}));
  EXPECT_TRUE(runtime::Is(end, runtime::ErrEOF)) << end.Text();
}

TEST(V4Frames, APacketFrameIsOneFrameUpTo16383Bytes) {
  auto mc = std::make_shared<MemConn>();
  v4Conn w(mc, kV4Psk, v4Source(10));
  IoResult big = w.WritePacketFrame(Bytes(16384, 'x'));
  EXPECT_EQ(big.err, ErrV4FrameTooLarge);
  EXPECT_TRUE(mc->writes.empty());
  ASSERT_FALSE(w.WritePacketFrame(Bytes(5000, 'x')).err);  // over the first limit, still one frame
  ASSERT_FALSE(w.WritePacketFrame(Bytes(16383, 'y')).err);
  ASSERT_EQ(mc->writes.size(), 2u);
  EXPECT_EQ(mc->writes[0].size(), 16u + 23 + 266 + 5000 + 16);
  EXPECT_EQ(mc->writes[1].size(), 23u + 16383 + 16);
  auto [sizes, end] = v4Payloads(mc->All());
  EXPECT_EQ(sizes, (std::vector<size_t>{5000, 16383}));
}

// Frames sealed by hand, to show what the reader refuses.
Bytes v4HandFrames(const std::vector<std::pair<std::array<uint8_t, 7>, Bytes>>& frames, bool flipPayloadBit = false) {
  uint8_t salt[16] = {7};
  auto aead = protocol::snell::DirectionAEAD(kV4Psk, salt);
  uint8_t nonce[12] = {};
  Bytes out(salt, salt + 16);
  for (const auto& [header, payload] : frames) {
    Bytes sealedHeader(23);
    EXPECT_FALSE(aead->Seal(sealedHeader, nonce, header, {}));
    protocol::snell::IncrementNonce(nonce);
    out.insert(out.end(), sealedHeader.begin(), sealedHeader.end());
    out.insert(out.end(), size_t(header[3]) << 8 | header[4], 0);  // padding, none exchanged when zero
    if (!payload.empty()) {
      Bytes sealed(payload.size() + 16);
      EXPECT_FALSE(aead->Seal(sealed, nonce, payload, {}));
      protocol::snell::IncrementNonce(nonce);
      if (flipPayloadBit) sealed[1] ^= 0x10;
      out.insert(out.end(), sealed.begin(), sealed.end());
    }
  }
  return out;
}

TEST(V4Frames, TheReaderRefusesMalformedFramesAndKeepsItsError) {
  const Bytes five(5, 'p');
  struct Case {
    const char* name;
    Bytes wire;
    Error want;  // empty: any failure of the cipher
  } cases[] = {
      {"version 5 header", v4HandFrames({{{5, 0, 0, 0, 0, 0, 5}, five}}), ErrV4InvalidFrameHeader},
      {"empty payload with padding", v4HandFrames({{{4, 0, 0, 0, 3, 0, 0}, {}}}), ErrV4ZeroChunkWithPadding},
      {"payload over 16383", v4HandFrames({{{4, 0, 0, 0, 0, 0x40, 0}, {}}}), ErrV4FrameTooLarge},
      {"padding over 16383", v4HandFrames({{{4, 0, 0, 0x40, 0, 0, 5}, {}}}), ErrV4FrameTooLarge},
      {"a flipped payload bit", v4HandFrames({{{4, 0, 0, 0, 0, 0, 5}, five}}, true), {}},
      {"end of stream", v4HandFrames({{{4, 0, 0, 0, 0, 0, 0}, {}}}), shadowaead::ErrZeroChunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mc = std::make_shared<MemConn>();
    mc->input = c.wire;
    v4Conn r(mc, kV4Psk);
    uint8_t buf[64];
    IoResult first = r.Read(buf);
    ASSERT_TRUE(first.err);
    if (c.want) {
      EXPECT_EQ(first.err, c.want) << first.err.Text();
    }
    EXPECT_EQ(r.Read(buf).err, first.err);  // kept, not read past
  }
}

TEST(V4Padding, BitCountPaddingHasExactlyTheOnesAsked) {
  auto rnd = v4Source(0);
  Bytes pad(300);
  for (int64_t ones : {0, 1, 1000, 2399, 2400}) {
    ASSERT_FALSE(MakeV4BitCountPadding(pad, ones, rnd));
    int64_t got = 0;
    for (uint8_t b : pad) got += std::popcount(b);
    EXPECT_EQ(got, ones);
  }
  EXPECT_EQ(MakeV4BitCountPadding(pad, 2401, rnd), ErrV4InvalidPaddingBitCount);
  EXPECT_EQ(MakeV4BitCountPadding(pad, -1, rnd), ErrV4InvalidPaddingBitCount);
}

// Random payloads are near balance: the padding moves the frame's ratio of
// ones to zeros into one of the two bands (where it can: short payloads,
// whose padding outweighs them).
TEST(V4Padding, MovesBalancedPayloadsIntoTheBands) {
  auto rnd = v4Source(0, 9);
  std::mt19937 gen(3);
  for (int i = 0; i < 200; ++i) {
    Bytes sealed(16 + 20 + i / 2), pad(256 + i);
    for (auto& b : sealed) b = uint8_t(gen());
    ASSERT_FALSE(MakeV4Padding(pad, sealed, rnd));
    // Counted as the rule counts: the payload's whole 4-byte groups.
    int64_t ones = 0;
    for (size_t k = 0; k < sealed.size() / 4 * 4; ++k) ones += std::popcount(sealed[k]);
    for (uint8_t b : pad) ones += std::popcount(b);
    double ratio = double(ones) / double(8 * int64_t(sealed.size() + pad.size()) - ones);
    // The count is cut to a whole bit: a hair below the band's floor.
    EXPECT_TRUE((ratio >= 0.399 && ratio < 0.5) || (ratio >= 1.599 && ratio < 1.7)) << ratio;
  }
}

}  // namespace
}  // namespace zantor::transport::snell
