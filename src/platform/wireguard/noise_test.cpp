#include "platform/wireguard/noise.h"

#include <gtest/gtest.h>

#include "platform/crypto/blake2s.h"
#include "platform/crypto/hkdf.h"
#include "platform/encoding/hex.h"
#include "platform/wireguard/allowedips.h"
#include "platform/wireguard/cookie.h"
#include "platform/wireguard/replay.h"
#include "runtime/io.h"

namespace zantor::platform::wireguard {
namespace {

std::string noiseHex(std::span<const uint8_t> b) {
  return encoding::HexEncode(b);
}

Identity noiseIdentity() {
  auto kp = crypto::NewX25519KeyPair();
  return Identity{kp.priv, kp.pub};
}

// Both roles in memory: the responder learns the initiator's static key
// from the initiation, and the two ends derive crossed transport keys.
TEST(WireGuardNoise, AFullHandshakeDerivesCrossedKeys) {
  Identity ini = noiseIdentity(), resp = noiseIdentity();
  Handshake hi, hr;
  hi.SetRemoteStatic(ini, resp.pub);
  hi.presharedKey.fill(9);
  auto tai = Timestamp(std::chrono::system_clock::now());
  auto init = CreateInitiation(ini, hi, 0x11223344, crypto::NewX25519KeyPair(), tai, 1);
  ASSERT_TRUE(init.ok()) << init.error().Text();

  // Through the wire form and back.
  std::array<uint8_t, kInitiationSize> wire;
  init->Encode(wire);
  EXPECT_EQ(noiseHex(std::span(wire).first(8)), "0100000044332211");
  Initiation got = Initiation::Decode(wire);

  auto c = ReadInitiation(resp, got);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->remoteStatic, ini.pub);
  hr.SetRemoteStatic(resp, c->remoteStatic);
  hr.presharedKey.fill(9);
  ASSERT_FALSE(FinishInitiation(resp, hr, *c, got, runtime::Now()));
  // The same initiation again is a replay.
  auto again = ReadInitiation(resp, got);
  EXPECT_TRUE(FinishInitiation(resp, hr, *again, got, runtime::Now() + std::chrono::seconds(1)));

  auto r = CreateResponse(hr, 0x55667788, crypto::NewX25519KeyPair(), 2);
  ASSERT_TRUE(r.ok());
  std::array<uint8_t, kResponseSize> rwire;
  r->Encode(rwire);
  Response rgot = Response::Decode(rwire);
  EXPECT_EQ(rgot.receiver, 0x11223344u);
  ASSERT_FALSE(ConsumeResponse(ini, hi, rgot));

  auto ki = DeriveKeys(hi);
  auto kr = DeriveKeys(hr);
  ASSERT_TRUE(ki.ok() && kr.ok());
  EXPECT_TRUE(ki->initiator);
  EXPECT_FALSE(kr->initiator);
  EXPECT_EQ(ki->send, kr->recv);
  EXPECT_EQ(ki->recv, kr->send);
  EXPECT_NE(ki->send, ki->recv);
  EXPECT_EQ(ki->remoteIndex, 0x55667788u);
  EXPECT_EQ(kr->remoteIndex, 0x11223344u);
  // The handshake's secrets are gone.
  EXPECT_EQ(hi.state, Handshake::State::Zeroed);
  EXPECT_EQ(hi.chainKey, Key{});
}

TEST(WireGuardNoise, WrongKeysOrTamperingFailCleanly) {
  Identity ini = noiseIdentity(), resp = noiseIdentity(), stranger = noiseIdentity();
  Handshake hi;
  hi.SetRemoteStatic(ini, resp.pub);
  auto init = CreateInitiation(ini, hi, 1, crypto::NewX25519KeyPair(), Timestamp(std::chrono::system_clock::now()), 1);
  ASSERT_TRUE(init.ok());
  // Sent to the wrong responder: the static key does not decrypt.
  EXPECT_FALSE(ReadInitiation(stranger, *init).ok());
  // A flipped bit in the encrypted timestamp fails the second half.
  Initiation bad = *init;
  bad.encTimestamp[3] ^= 1;
  auto c = ReadInitiation(resp, bad);
  ASSERT_TRUE(c.ok());
  Handshake hr;
  hr.SetRemoteStatic(resp, c->remoteStatic);
  EXPECT_TRUE(FinishInitiation(resp, hr, *c, bad, runtime::Now()));
  // A low-order ephemeral key is refused, not used.
  Initiation zero = *init;
  zero.ephemeral = {};
  EXPECT_FALSE(ReadInitiation(resp, zero).ok());
  // A response in the wrong state.
  Handshake idle;
  EXPECT_TRUE(ConsumeResponse(ini, idle, Response{}));
  EXPECT_FALSE(DeriveKeys(idle).ok());
}

TEST(WireGuardNoise, TimestampsAreTai64nAndGrow) {
  using namespace std::chrono;
  auto t = system_clock::time_point(seconds(1700000000) + nanoseconds(123456789));
  auto ts = Timestamp(t);
  EXPECT_EQ(noiseHex(ts), "400000006553f10a07000000");  // nanoseconds cut to 2^24 steps
  auto later = Timestamp(t + milliseconds(20));
  EXPECT_GT(std::memcmp(later.data(), ts.data(), ts.size()), 0);
}

// Known answers: RFC 7693's "abc", and HMAC-BLAKE2s as WireGuard's key
// derivation uses it (the Go peer checks the device against an
// independent implementation too).
TEST(WireGuardNoise, Blake2sKnownAnswers) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(noiseHex(crypto::Blake2s256({abc})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The construction's chaining key, HASH("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s").
  std::string_view c = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
  EXPECT_EQ(noiseHex(crypto::Blake2s256({runtime::AsBytes(c)})),
            "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
}

TEST(WireGuardCookie, AReplyMakesTheNextMessageCarryAValidMac2) {
  Identity resp = noiseIdentity();
  CookieChecker checker;
  checker.Init(resp.pub);
  CookieGenerator gen;
  gen.Init(resp.pub);
  std::vector<uint8_t> msg(kInitiationSize, 0x42);
  gen.AddMacs(msg, kInitiationMac1);
  EXPECT_TRUE(checker.CheckMac1(msg, kInitiationMac1));
  EXPECT_EQ(noiseHex(std::span(msg).subspan(kInitiationMac1 + 16)), std::string(32, '0'));  // no cookie yet
  const std::vector<uint8_t> src = {192, 0, 2, 1, 0x39, 0x30};
  EXPECT_FALSE(checker.CheckMac2(msg, kInitiationMac1, src));

  auto reply = checker.CreateReply(msg, kInitiationMac1, 7, src, 3);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->receiver, 7u);
  ASSERT_TRUE(gen.ConsumeReply(*reply));
  EXPECT_FALSE(gen.ConsumeReply(*reply));  // only once per message sent

  gen.AddMacs(msg, kInitiationMac1);
  EXPECT_TRUE(checker.CheckMac2(msg, kInitiationMac1, src));
  const std::vector<uint8_t> elsewhere = {192, 0, 2, 2, 0x39, 0x30};
  EXPECT_FALSE(checker.CheckMac2(msg, kInitiationMac1, elsewhere));
  msg[10] ^= 1;
  EXPECT_FALSE(checker.CheckMac1(msg, kInitiationMac1));
}

TEST(WireGuardReplay, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayFilter f;
  EXPECT_TRUE(f.Validate(0, 1000000));
  EXPECT_FALSE(f.Validate(0, 1000000));
  EXPECT_TRUE(f.Validate(5000, 1000000));
  EXPECT_TRUE(f.Validate(5000 - ReplayFilter::kWindow, 1000000));   // just inside
  EXPECT_FALSE(f.Validate(5000 - ReplayFilter::kWindow - 1, 1000000));  // just outside
  EXPECT_TRUE(f.Validate(4999, 1000000));
  EXPECT_FALSE(f.Validate(4999, 1000000));
  EXPECT_FALSE(f.Validate(1000000, 1000000));  // at the limit
  // A jump far ahead clears the ring.
  EXPECT_TRUE(f.Validate(900000, 1000000));
  EXPECT_TRUE(f.Validate(899990, 1000000));
  EXPECT_FALSE(f.Validate(5000, 1000000));
}

TEST(WireGuardAllowedIPs, LongestPrefixWinsAndPrefixesMove) {
  AllowedIPs t;
  auto* a = reinterpret_cast<Peer*>(0x10);
  auto* b = reinterpret_cast<Peer*>(0x20);
  t.Insert(*ParsePrefix("0.0.0.0/0"), a);
  t.Insert(*ParsePrefix("10.1.0.0/16"), b);
  t.Insert(*ParsePrefix("fd00::/8"), b);
  auto lookup = [&](const char* ip) {
    auto p = *net::IP::Parse(ip);
    return t.Lookup(p.Bytes());
  };
  EXPECT_EQ(lookup("10.1.2.3"), b);
  EXPECT_EQ(lookup("10.2.2.3"), a);
  EXPECT_EQ(lookup("fd12::1"), b);
  EXPECT_EQ(lookup("2001:db8::1"), nullptr);
  t.Insert(*ParsePrefix("10.1.9.9/16"), a);  // host bits are cleared; the prefix moves to a
  EXPECT_EQ(lookup("10.1.2.3"), a);
  t.RemoveByPeer(a);
  EXPECT_EQ(lookup("10.1.2.3"), nullptr);
  EXPECT_EQ(t.EntriesForPeer(b).size(), 1u);
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "fd00::/129", "nope", "10.0.0.0/-1", "10.0.0.0/8x"})
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  EXPECT_EQ(ParsePrefix("10.1.2.3")->bits, 32);
}

}  // namespace
}  // namespace zantor::platform::wireguard
