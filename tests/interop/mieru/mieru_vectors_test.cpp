// Mieru's wire pieces against an independent implementation: the Go peer
// (tests/peers/mierupeer), written from the protocol description with
// Debian's Go crypto packages. Each case runs the peer once in its vector
// mode and compares.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/encoding/hex.h"
#include "protocol/mieru/cipher/cipher.h"
#include "protocol/mieru/protocol/lowentropy.h"
#include "protocol/mieru/protocol/metadata.h"

namespace zantor::protocol::mieru {
namespace {

using cipher::Bytes;
using common::ScopedWallSource;
using common::WallTime;

// 2024-01-01 12:00:00 UTC, in milliseconds.
constexpr int64_t kNoonMs = 1'704'110'400'000;

std::string hexOf(std::span<const uint8_t> b) {
  return platform::encoding::HexEncode(b);
}

Bytes unhex(const std::string& h) {
  auto b = platform::encoding::HexDecode(h);
  EXPECT_TRUE(b) << h;
  return b ? *b : Bytes{};
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Runs the peer and returns its output lines.
std::vector<std::string> peer(const std::string& args) {
  std::string cmd = std::string(ZANTOR_MIERUPEER) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class MieruVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(ZANTOR_MIERUPEER, X_OK), 0) << "the Go peer was not built: " << ZANTOR_MIERUPEER;
  }
};

TEST_F(MieruVectors, KeysAtTheEdgesOfAnEpoch) {
  for (int64_t ms : {kNoonMs + 59'999, kNoonMs + 60'000, kNoonMs - 60'000, kNoonMs + 7}) {
    auto theirs = peer("keys -password 'pass word' -time " + std::to_string(ms));
    ASSERT_EQ(theirs.size(), 3u);
    auto salts = cipher::SaltsFromTime(common::FromUnixMilli(ms));
    for (size_t i = 0; i < 3; i++) {
      auto key = cipher::NewKey(text("pass word"), salts[i]);
      ASSERT_TRUE(key);
      EXPECT_EQ(hexOf(*key), theirs[i]) << ms << " key " << i;
    }
  }
}

// A stream's first message as the client sends it: a nonce ending in the
// user hint, then the sealed 32-byte metadata (72 bytes); the second message
// is sealed under the nonce plus one.
TEST_F(MieruVectors, OurFirstMessagesOpenInThePeer) {
  ScopedWallSource clock(common::FromUnixMilli(kNoonMs + 1234));
  auto c = cipher::BlockCipherFromPassword(text("secret"), false);
  ASSERT_TRUE(c);
  (*c)->SetBlockContext({"alice"});
  Bytes metadata(32), payload = text("hello through the tunnel");
  for (size_t i = 0; i < metadata.size(); i++) metadata[i] = uint8_t(i * 7);
  Bytes first(72), second(payload.size() + 16);
  ASSERT_EQ(*(*c)->Encrypt(first, metadata), 72u);
  ASSERT_TRUE((*c)->Encrypt(second, payload));
  auto out = peer("open -password secret -user alice -time " + std::to_string(kNoonMs + 1234) + " -msg " +
                  hexOf(first) + "," + hexOf(second));
  ASSERT_EQ(out.size(), 3u) << (out.empty() ? "" : out[0]);
  EXPECT_EQ(out[0], "epoch=0 hint=true");
  EXPECT_EQ(out[1], hexOf(metadata));
  EXPECT_EQ(out[2], hexOf(payload));
}

TEST_F(MieruVectors, PeerFirstMessagesOpenHere) {
  const int64_t now = kNoonMs + 30'000;
  Bytes metadata(32, 0x5a), payload = text("and back again");
  auto sealed = peer("seal -password secret -user bob -time " + std::to_string(now) + " -plain " +
                     hexOf(metadata) + "," + hexOf(payload));
  ASSERT_EQ(sealed.size(), 2u);
  Bytes first = unhex(sealed[0]), second = unhex(sealed[1]);
  ASSERT_EQ(first.size(), 72u);
  EXPECT_TRUE(cipher::CheckUserFromHint("bob", std::span(first).first(24)));
  EXPECT_FALSE(cipher::CheckUserFromHint("alice", std::span(first).first(24)));

  ScopedWallSource clock(common::FromUnixMilli(now));
  auto rx = cipher::BlockCipherFromPassword(text("secret"), false);
  ASSERT_TRUE(rx);
  auto p1 = (*rx)->Decrypt(first);
  auto p2 = (*rx)->Decrypt(second);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(*p1, metadata);
  EXPECT_EQ(*p2, payload);
}

// The server's trial decryption takes a message sealed one epoch away (a
// peer clock 120 s off) and refuses one two epochs away.
TEST_F(MieruVectors, TryDecryptAcrossEpochs) {
  cipher::StatelessDecryptor server("secret");
  ScopedWallSource clock(common::FromUnixMilli(kNoonMs));
  Bytes metadata(32, 0x11);
  for (int64_t shift : {-120'000, 0, 120'000, -240'000, 240'000}) {
    auto sealed = peer("seal -password secret -time " + std::to_string(kNoonMs + shift) + " -plain " + hexOf(metadata));
    ASSERT_EQ(sealed.size(), 1u);
    auto r = server.TryDecrypt(unhex(sealed[0]));
    if (shift == -240'000 || shift == 240'000) {
      ASSERT_FALSE(r) << shift;
      EXPECT_EQ(r.error().Text(), "unable to decrypt from supplied cipher blocks");
    } else {
      ASSERT_TRUE(r) << shift << ": " << r.error().Text();
      EXPECT_EQ(r->second, metadata);
    }
  }
}


// The low-entropy codec both ways: our encoding equals the peer's, and the
// peer's decodes here, over modes, rotations (including past word 64),
// padding bits and a short last word.
TEST_F(MieruVectors, LowEntropyCodec) {
  Bytes data(8 * 66 + 3);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 131 + 7);
  struct Case {
    int mode;
    uint32_t mask;
    int rotation, bit;
  } cases[] = {{1, 0x0000ffffu, 0, 0}, {1, 0xf0f0f0f0u, 1, 1}, {2, 0x000fffffu, 15, 0},
               {3, 0xffffff00u, 16, 1}, {4, 0x0fffffffu, 240, 0}, {4, 0xfffffff0u, 7, 1}};
  for (const auto& c : cases) {
    const std::string params = " -mode " + std::to_string(c.mode) + " -mask " + fmt::format("{:08x}", c.mask) +
                               " -rotation " + std::to_string(c.rotation);
    auto ours = protocol::encodeLowEntropyPayloadWithPaddingBit(data, c.mode, c.mask, c.rotation, c.bit);
    ASSERT_TRUE(ours) << ours.error().Text();
    auto theirs = peer("le-encode" + params + " -bit " + std::to_string(c.bit) + " -data " + hexOf(data));
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(hexOf(*ours), theirs[0]) << params;
    auto back = protocol::decodeLowEntropyPayload(unhex(theirs[0]), int(data.size()), c.mode, c.mask, c.rotation);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, data);
  }
}

// Metadata we marshal decodes in the peer to the same fields, and the
// peer's clock window agrees with ours at minute -2 to +2.
TEST_F(MieruVectors, Metadata) {
  const int64_t now = kNoonMs + 30'000;
  ScopedWallSource clock(common::FromUnixMilli(now));
  protocol::dataAckStruct d;
  d.base.protocol = protocol::protocolType::dataServerToClientLowEntropy;
  d.sessionID = 77;
  d.seq = 5;
  d.unAckSeq = 9;
  d.windowSize = 4000;
  d.fragment = 2;
  d.prefixLen = 3;
  d.payloadLen = 16;
  d.suffixLen = 4;
  d.lowEntropyMode = 1;
  d.lowEntropyMask = 0x00ff00ffu;
  d.extractedPayloadLen = 5;
  d.lowEntropyMaskRotation = 32;
  auto b = d.Marshal();
  auto out = peer("metadata -time " + std::to_string(now) + " -data " + hexOf(b));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], fmt::format("dataack protocol=11 ts={} id=77 seq=5 unack=9 window=4000 fragment=2 prefix=3 "
                                "payload=16 suffix=4 mode=1 mask=00ff00ff extracted=5 rotation=32",
                                d.base.timestamp));
  for (int minutes = -2; minutes <= 2; minutes++) {
    const int64_t theirTime = now + minutes * 60'000;
    auto r = peer("metadata -time " + std::to_string(theirTime) + " -data " + hexOf(b));
    protocol::dataAckStruct mine;
    ScopedWallSource theirs(common::FromUnixMilli(theirTime));
    const bool weAccept = !mine.Unmarshal(b);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].rfind("error", 0) != 0, weAccept) << minutes << ": " << r[0];
    EXPECT_EQ(weAccept, minutes >= -1 && minutes <= 1) << minutes;
  }
}

}  // namespace
}  // namespace zantor::protocol::mieru
