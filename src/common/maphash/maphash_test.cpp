#include "common/maphash/maphash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/net/addr.h"

namespace zantor::common::maphash {
namespace {

using platform::net::AddrPort;
using platform::net::IP;

TEST(MapHash, SeedsAreNonZeroAndVary) {
  std::set<uint64_t> seeds;
  for (int i = 0; i < 100; i++) {
    uint64_t s = MakeSeed();
    EXPECT_NE(s, 0u);
    seeds.insert(s);
  }
  EXPECT_EQ(seeds.size(), 100u);
}

TEST(MapHash, EqualKeysHashEquallyAndSeedsMatter) {
  // Every length from 0 to 70 goes through a different mix of the tail
  // branches and the 16-byte rounds.
  std::string text(70, 'x');
  for (size_t n = 0; n <= text.size(); n++) {
    std::string a = text.substr(0, n), b = text.substr(0, n);
    EXPECT_EQ(Comparable(42, a), Comparable(42, b)) << n;
    EXPECT_NE(Comparable(42, a), Comparable(43, a)) << n;
  }
  EXPECT_NE(Comparable(7, std::string_view("\0", 1)), Comparable(7, std::string_view()));

  const AddrPort v4{IP::V4(10, 0, 0, 1), 443};
  EXPECT_EQ(Comparable(5, v4), Comparable(5, AddrPort{IP::V4(10, 0, 0, 1), 443}));
  EXPECT_NE(Comparable(5, v4), Comparable(5, AddrPort{IP::V4(10, 0, 0, 1), 444}));
  EXPECT_NE(Comparable(5, v4), Comparable(5, AddrPort{*IP::Parse("::ffff:10.0.0.1"), 443}));
}

TEST(MapHash, SpreadsSimilarKeys) {
  // Keys that differ in one character or one position, as connection ids
  // and counters do, land evenly in 1024 buckets and never collide in 64
  // bits.
  constexpr int kKeys = 100000, kBuckets = 1024;
  // A fixed seed keeps the test deterministic; the bounds are six standard
  // deviations wide.
  const uint64_t seed = 0x9e3779b97f4a7c15;
  std::set<uint64_t> hashes;
  std::vector<int> buckets(kBuckets);
  for (int i = 0; i < kKeys; i++) {
    uint64_t h = Comparable(seed, "conn-" + std::to_string(i));
    hashes.insert(h);
    buckets[(h >> 7) & (kBuckets - 1)]++;
  }
  EXPECT_EQ(hashes.size(), static_cast<size_t>(kKeys));
  const double mean = static_cast<double>(kKeys) / kBuckets;
  for (int b = 0; b < kBuckets; b++) {
    EXPECT_GT(buckets[b], mean * 0.4) << b;
    EXPECT_LT(buckets[b], mean * 1.6) << b;
  }
}

}  // namespace
}  // namespace zantor::common::maphash
