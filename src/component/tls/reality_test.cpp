#include "component/tls/reality.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <poll.h>

#include "platform/utls/test_support.h"

namespace zantor::component::tls {
namespace {

namespace utls = platform::utls;

// Hellos without a usable X25519 key: every attempt is abandoned before
// anything is sent, and the fourth gives up with the matching text.
TEST(GetRealityConn, NoUsableKeyShareAfterFourAttempts) {
  auto seed = utls::NewPresetSeed();
  ASSERT_TRUE(seed);
  utls::Weights tls12 = utls::DefaultWeights();
  tls12.tls13 = 0;  // no key_share at all
  utls::Weights p256 = utls::DefaultWeights();
  p256.tls13 = 1;
  p256.p256OnlyShare = 1;  // a P-256 share only
  const std::pair<HelloID, std::string> cases[] = {
      {utls::HelloRandomized(*seed, tls12), "nil keyShareKeys"},
      {utls::HelloRandomized(*seed, p256), "nil ecdheKey"},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(want);
    auto [conn, peer] = utls::testing::SocketPair();
    auto r = GetRealityConn(runtime::Background(), conn, id, "example.com", RealityConfig{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), want);
    pollfd p{peer, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0) << "bytes reached the peer, or the connection was closed";
    ::close(peer);
  }
}

TEST(DeriveRealityKey, HkdfSha256WithTheRandomAsSalt) {
  // HKDF-SHA256 written out with HMAC: extract with the first 20 bytes of
  // the random as salt, then one expand block with the info "REALITY".
  std::vector<uint8_t> ikm(22, 0x0b), random(32);
  for (int i = 0; i < 32; ++i) random[i] = uint8_t(i);
  auto key = DeriveRealityKey(ikm, random);
  ASSERT_TRUE(key);
  uint8_t prk[32], okm[32];
  unsigned n = 0;
  HMAC(EVP_sha256(), random.data(), 20, ikm.data(), ikm.size(), prk, &n);
  std::vector<uint8_t> info{'R', 'E', 'A', 'L', 'I', 'T', 'Y', 1};
  HMAC(EVP_sha256(), prk, 32, info.data(), info.size(), okm, &n);
  EXPECT_TRUE(std::equal(key->begin(), key->end(), okm));
  // The last 12 bytes of the random do not enter the key.
  random[31] ^= 1;
  EXPECT_EQ(*DeriveRealityKey(ikm, random), *key);
  random[19] ^= 1;
  EXPECT_NE(*DeriveRealityKey(ikm, random), *key);
}

}  // namespace
}  // namespace zantor::component::tls
