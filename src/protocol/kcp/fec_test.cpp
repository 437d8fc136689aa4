#include "protocol/kcp/fec.h"

#include <gtest/gtest.h>

namespace zantor::protocol::kcp {
namespace {

uint32_t idOf(std::span<const uint8_t> b) {
  return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
}
uint16_t flagOf(std::span<const uint8_t> b) {
  return uint16_t(b[4] | b[5] << 8);
}

// A sender with a hand-driven wall clock; datagrams carry no crypt header.
struct Sender {
  int64_t now = 0;
  std::unique_ptr<FecEncoder> enc = FecEncoder::New(10, 3, 0, [this] { return now; });
  uint8_t fill = 0;

  // Sends one data datagram of len bytes and returns it plus any parity.
  std::vector<std::vector<uint8_t>> send(size_t len) {
    std::vector<uint8_t> d(len);
    for (size_t i = fecHeaderSizePlus2; i < len; i++) d[i] = uint8_t(fill + i);
    fill += 7;
    std::vector<std::vector<uint8_t>> out;
    auto parity = enc->Encode(d, 500);
    out.push_back(d);
    for (auto p : parity) out.emplace_back(p.begin(), p.end());
    return out;
  }
};

TEST(Fec, EncoderEmitsParityOnlyForTimelyGroups) {
  Sender s;
  std::vector<std::vector<uint8_t>> all;
  for (int i = 0; i < 10; i++) {
    auto got = s.send(100 + size_t(i) * 10);
    all.insert(all.end(), got.begin(), got.end());
    s.now += 10;
  }
  ASSERT_EQ(all.size(), 13u);
  for (uint32_t i = 0; i < 13; i++) {
    EXPECT_EQ(idOf(all[i]), i);
    EXPECT_EQ(flagOf(all[i]), i < 10 ? typeData : typeParity);
  }
  EXPECT_EQ(all[10].size(), 190u);  // as long as the longest data datagram

  // The 10th datagram comes 500 ms after the 9th: no parity, ids skipped.
  size_t parity = 0;
  for (int i = 0; i < 10; i++) {
    if (i == 9) s.now += 500;
    parity += s.send(100).size() - 1;
  }
  EXPECT_EQ(parity, 0u);
  EXPECT_EQ(idOf(s.send(100)[0]), 26u);
}

TEST(Fec, DecoderRebuildsLostDataAndIgnoresDuplicates) {
  Sender s;
  std::vector<std::vector<uint8_t>> group;
  for (int i = 0; i < 10; i++) {
    auto got = s.send(50 + size_t(i) * 13);
    group.insert(group.end(), got.begin(), got.end());
  }
  ASSERT_EQ(group.size(), 13u);

  struct Case {
    std::vector<int> lost;
    size_t rebuilt;
  } cases[] = {{{}, 0}, {{4}, 1}, {{0, 4, 9}, 3}, {{1, 2, 3, 5}, 0}};
  for (auto& c : cases) {
    auto dec = FecDecoder::New(10, 3);
    std::vector<Bytes> out;
    for (int i = 0; i < 13; i++) {
      if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end()) continue;
      auto r = dec->Decode(group[size_t(i)]);
      if (i == 0) {
        EXPECT_TRUE(dec->Decode(group[0]).empty());  // duplicate
      }
      for (auto& b : r) out.push_back(std::move(b));
    }
    ASSERT_EQ(out.size(), c.rebuilt);
    for (size_t k = 0; k < out.size(); k++) {
      const auto& orig = group[size_t(c.lost[k])];
      size_t size = out[k][0] | out[k][1] << 8;
      ASSERT_EQ(size, orig.size() - fecHeaderSize);
      EXPECT_TRUE(std::equal(orig.begin() + fecHeaderSize, orig.end(), out[k].begin()));
      PutBuffer(std::move(out[k]));
    }
  }
}

TEST(Fec, DecoderLearnsTheSendersShape) {
  Sender s;
  auto dec = FecDecoder::New(1, 1);
  size_t rebuilt = 0;
  for (int group = 0; group < 30; group++) {
    for (int i = 0; i < 10; i++) {
      auto got = s.send(80);
      for (size_t k = 0; k < got.size(); k++) {
        // After a few clean groups to learn from, lose one data datagram
        // per group: a gap inside the sample window hides the shape.
        if (group >= 5 && k == 0 && i == 3) continue;
        for (auto& b : dec->Decode(got[k])) {
          rebuilt++;
          PutBuffer(std::move(b));
        }
      }
    }
  }
  EXPECT_EQ(dec->DataShards(), 10);
  EXPECT_EQ(dec->ParityShards(), 3);
  EXPECT_GT(rebuilt, 20u);
}

TEST(Fec, FindPeriodNeedsAnUnbrokenWindow) {
  AutoTune t;
  uint32_t seq = 0;
  for (int g = 0; g < 3; g++) {
    for (int i = 0; i < 4; i++) t.Sample(true, seq++);
    for (int i = 0; i < 2; i++) t.Sample(false, seq++);
  }
  EXPECT_EQ(t.FindPeriod(true), 4);
  EXPECT_EQ(t.FindPeriod(false), 2);
  AutoTune gap;
  for (uint32_t q : {0u, 1u, 2u, 3u, 5u, 6u, 7u}) gap.Sample(q != 2 && q != 3, q);
  EXPECT_EQ(gap.FindPeriod(true), -1);
}

// Ids no pairwise wrapping comparison can order (1 and 2^31 + 1 are each
// "before" the other): finding a period among them must stay inside the
// samples. These are the ids of a datagram sequence the fuzzer found.
TEST(Fec, FindPeriodOverIdsThatWrappingCannotOrder) {
  AutoTune t;
  const uint32_t ids[] = {117506049, 1, 117506049, 1, 117506049, 1, 1, 1, 2147483649, 1,
                          1,         1, 1,         1, 1,         1, 1, 1, 1};
  const bool data[] = {1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  for (size_t i = 0; i < std::size(ids); i++) {
    t.Sample(data[i], ids[i]);
    (void)t.FindPeriod(true);
    (void)t.FindPeriod(false);
  }
  // Ids around the wrap still count as one run.
  AutoTune wrap;
  uint32_t seq = 0xfffffffd;
  for (int g = 0; g < 3; g++) {
    for (int i = 0; i < 3; i++) wrap.Sample(true, seq++);
    wrap.Sample(false, seq++);
  }
  EXPECT_EQ(wrap.FindPeriod(true), 3);
}

TEST(Fec, ShapeLimits) {
  EXPECT_FALSE(FecDecoder::New(200, 57));
  EXPECT_TRUE(FecDecoder::New(200, 56));
  EXPECT_FALSE(FecEncoder::New(0, 3, 0));
}

}  // namespace
}  // namespace zantor::protocol::kcp
