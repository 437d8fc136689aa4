/*
 * Checks the punch packets, the widening of a peer's address list, and the punch itself between
 * two UDP sockets on 127.0.0.1. The packet tests feed the encoder fixed bytes in place of random
 * ones, so its output can be compared with known vectors, and hand altered packets or keys to the
 * decoder. The punch tests run one side in a second thread and afterwards read the peer's socket,
 * whose queue shows what was sent. The timeout test also moves time by hand, waiting for the punch
 * to block before each step.
 */
#include "protocol/hysteria2/realm/punch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/encoding/hex.h"
#include "platform/net/nettest/wait.h"
#include "platform/net/udp.h"
#include "runtime/clock.h"

namespace {

namespace realm = zantor::protocol::hysteria2::realm;
namespace net = zantor::platform::net;
using zantor::platform::encoding::HexEncode;
using zantor::runtime::Background;

// Fixed byte runs, 0xa0 to 0xaf for the nonce and 0x20 to 0x3f for the key. The hex vectors below
// hold for these values only.
struct punchKeys {
  std::array<uint8_t, 16> nonce;
  std::array<uint8_t, 32> key;
  punchKeys() {
    for (size_t i = 0; i < 16; ++i) nonce[i] = static_cast<uint8_t>(0xa0 + i);
    for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x20 + i);
  }
  realm::PunchMetadata Meta() const { return {nonce, key}; }
};

// The bytes the encoder would otherwise draw: a salt of 1 to 8, two bytes for the padding length
// with the high one first, then 1,024 bytes of padding, the most a packet takes. The last index
// written is 1,033, so kPunchRandomSize must be at least 1,034.
std::array<uint8_t, realm::kPunchRandomSize> punchRandom(uint8_t hi, uint8_t lo) {
  std::array<uint8_t, realm::kPunchRandomSize> r{};
  for (size_t i = 0; i < 8; ++i) r[i] = static_cast<uint8_t>(i + 1);
  r[8] = hi;
  r[9] = lo;
  for (size_t i = 0; i < 1024; ++i) r[10 + i] = static_cast<uint8_t>(i * 7 + 3);
  return r;
}

TEST(PunchPacket, Vectors) {
  punchKeys k;
  // Computed apart from this code from the packet's description.
  struct Case {
    uint8_t type;
    uint8_t hi, lo;  // the drawn padding length, taken modulo 1,025
    // A packet is 33 bytes plus its padding. 0x0401 is 1,025, which leaves 0 and gives 33; 0x0400
    // leaves the full 1,024 and gives 1,057; 0xffff is 65,535 = 63 * 1,025 + 960 and gives 993.
    size_t size;
    std::string hex;  // empty: size only
  } cases[] = {
      {1, 0x04, 0x01, 33, "01020304050607082156facaca47893dabfb7671105d9525decf4534826c1a9197"},
      {2, 0x00, 0x03, 36, "01020304050607082156facaca47893da8fb7671105d9525decf4534826c1a9197faf07e"},
      {1, 0x04, 0x00, 1057, ""},
      {1, 0xff, 0xff, 993, ""},
  };
  for (const auto& c : cases) {
    auto p = realm::EncodePunchPacketFrom(c.type, k.nonce, k.key, punchRandom(c.hi, c.lo));
    EXPECT_EQ(p.size(), c.size);
    if (!c.hex.empty()) { EXPECT_EQ(HexEncode(p), c.hex); }
    auto t = realm::DecodePunchPacket(p, k.nonce, k.key);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(*t, c.type);
  }
  // Fresh packets differ in salt.
  auto a = realm::EncodePunchPacket(1, k.nonce, k.key), b = realm::EncodePunchPacket(1, k.nonce, k.key);
  ASSERT_TRUE(a.ok() && b.ok());
  // The salt is the first 8 bytes. Two random salts agree once in 2^64 draws, so equal ones mean
  // the salt is not drawn anew.
  EXPECT_NE(std::vector<uint8_t>(a->begin(), a->begin() + 8), std::vector<uint8_t>(b->begin(), b->begin() + 8));
}

// Each case names the one check that must refuse it. 32 and 1,058 bytes lie just outside the
// accepted 33 to 1,057, and the length has to be judged before the contents for these errors to
// appear.
TEST(PunchPacket, Refused) {
  punchKeys k;
  auto good = realm::EncodePunchPacketFrom(1, k.nonce, k.key, punchRandom(0, 5));
  auto otherNonce = k.nonce;
  // One changed bit in the last byte: key and salt still fit, so the packet passes the magic check
  // and fails at the nonce.
  otherNonce[15] ^= 1;
  auto otherKey = k.key;
  otherKey[0] ^= 1;
  // The encoder takes a type the protocol does not use; refusing it is left to the decoder.
  auto type3 = realm::EncodePunchPacketFrom(3, k.nonce, k.key, punchRandom(0, 0));
  // The magic depends on salt and key together, so a changed salt gives the same error as a wrong
  // key.
  auto flippedSalt = good;
  flippedSalt[0] ^= 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::array<uint8_t, 16> nonce;
    std::array<uint8_t, 32> key;
    const char* want;
  } cases[] = {
      {"32 bytes", std::vector<uint8_t>(32), k.nonce, k.key, "packet too short"},
      {"1,058 bytes", std::vector<uint8_t>(1058), k.nonce, k.key, "packet too long"},
      {"other key", good, k.nonce, otherKey, "magic mismatch"},
      {"salt changed", flippedSalt, k.nonce, k.key, "magic mismatch"},
      {"type 3", type3, k.nonce, k.key, "unknown punch type: 3"},
      {"other nonce", good, otherNonce, k.key, "nonce mismatch"},
  };
  for (const auto& c : cases) {
    auto t = realm::DecodePunchPacket(c.packet, c.nonce, c.key);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().Text(), c.want) << c.name;
  }
}

// Each text must be a valid address with a port, as the parse result is dereferenced directly.
std::vector<net::AddrPort> addrs(std::initializer_list<const char*> texts) {
  std::vector<net::AddrPort> out;
  for (const char* t : texts) out.push_back(*net::AddrPort::Parse(t));
  return out;
}

// Joins in the given order, so comparing the text checks the order of the candidates as well as
// their set.
std::string ports(const std::vector<net::AddrPort>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a.String();
  return s;
}

// The peer's own addresses come first, in order, and the guessed ports follow. For 40000 and 40002
// the guesses fill the gap and go 4 past the highest, to 40006; for 65533 and 65535 they stop at
// the last valid port. A single port, or two that are 10 apart, add nothing.
TEST(PunchCandidates, Expansion) {
  struct Case {
    const char* name;
    std::vector<net::AddrPort> peer;
    const char* want;
  } cases[] = {
      {"close ports", addrs({"1.2.3.4:40000", "1.2.3.4:40002"}),
       "1.2.3.4:40000 1.2.3.4:40002 1.2.3.4:40001 1.2.3.4:40003 1.2.3.4:40004 1.2.3.4:40005 1.2.3.4:40006"},
      {"far ports", addrs({"1.2.3.4:1000", "1.2.3.4:1010"}), "1.2.3.4:1000 1.2.3.4:1010"},
      {"one port", addrs({"1.2.3.4:1000"}), "1.2.3.4:1000"},
      {"top of the range", addrs({"1.2.3.4:65533", "1.2.3.4:65535"}),
       "1.2.3.4:65533 1.2.3.4:65535 1.2.3.4:65534"},
      {"duplicates and port 0 dropped", addrs({"1.2.3.4:7", "1.2.3.4:7", "1.2.3.4:0", "[::1]:9"}),
       "1.2.3.4:7 [::1]:9"},
      {"IPv6 not expanded", addrs({"[::1]:10", "[::1]:11"}), "[::1]:10 [::1]:11"},
      {"per address", addrs({"1.2.3.4:10", "5.6.7.8:20", "1.2.3.4:11", "5.6.7.8:40"}),
       "1.2.3.4:10 5.6.7.8:20 1.2.3.4:11 5.6.7.8:40 1.2.3.4:12 1.2.3.4:13 1.2.3.4:14 1.2.3.4:15"},
  };
  for (const auto& c : cases) EXPECT_EQ(ports(realm::CandidatePunchAddrs(c.peer)), c.want) << c.name;

  // At most 32 added per address: ports 100, 104, ..., 400 span 305.
  std::vector<net::AddrPort> wide;
  // These are 76 ports, 4 apart, which still counts as close. Of the 305 ports from 100 to 404,
  // 229 are missing, but only 32 are added, which makes 108.
  for (int p = 100; p <= 400; p += 4) wide.push_back({net::IP::V4(9, 9, 9, 9), static_cast<uint16_t>(p)});
  EXPECT_EQ(realm::CandidatePunchAddrs(wide).size(), wide.size() + 32);
}

// Both sockets bind port 0, so the system picks free ports, and the real addresses are known only
// once the sockets are open.
struct udpPair {
  std::shared_ptr<net::UdpConn> ours, theirs;
  udpPair() {
    ours = *net::ListenUdp({net::IP::V4(127, 0, 0, 1), 0});
    theirs = *net::ListenUdp({net::IP::V4(127, 0, 0, 1), 0});
  }
  net::AddrPort Theirs() const { return theirs->LocalAddr().addrPort; }
  net::AddrPort Ours() const { return ours->LocalAddr().addrPort; }
};

TEST(Punch, EndsOnTheFirstGenuinePacket) {
  punchKeys k;
  for (uint8_t type : {realm::kPunchProbe, realm::kPunchAnswer}) {
    udpPair u;
    // The peer may send before Punch reads. The datagrams then wait in the receive queue of our
    // socket, which is already bound.
    std::thread peer([&] {
      // Noise first: a stray datagram and a packet of another rendezvous.
      auto other = k.nonce;
      // This packet has the right key and fails only on its nonce. The stray one, 40 bytes long,
      // is within the length limits and has to fail on its contents.
      other[0] ^= 0xff;
      auto p = realm::EncodePunchPacket(type, other, k.key);
      (void)u.theirs->WriteTo(std::vector<uint8_t>(40, 7), net::Addr::Udp(u.Ours()));
      (void)u.theirs->WriteTo(*p, net::Addr::Udp(u.Ours()));
      auto genuine = realm::EncodePunchPacket(type, k.nonce, k.key);
      (void)u.theirs->WriteTo(*genuine, net::Addr::Udp(u.Ours()));
    });
    auto r = realm::Punch(Background(), u.ours, {u.Theirs()}, k.Meta());
    peer.join();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Type, type);
    EXPECT_EQ(r->PeerAddr, u.Theirs());
    // The peer got our probe, and for its probe an answer.
    std::vector<uint8_t> buf(2048);
    bool sawProbe = false, sawAnswer = false;
    (void)u.theirs->SetReadDeadline(zantor::runtime::DeadlineAfter(std::chrono::seconds(2)));
    // An answer is owed only to a probe, so when the peer sent an answer, seeing our probe is
    // enough. Repeated probes do no harm here.
    while (!(sawProbe && (sawAnswer || type == realm::kPunchAnswer))) {
      // The 2 s deadline turns a packet that never comes into a read error, so the test fails
      // instead of hanging.
      auto got = u.theirs->ReadFrom(buf);
      ASSERT_FALSE(got.err) << got.err.Text();
      auto t = realm::DecodePunchPacket(std::span(buf).first(got.n), k.nonce, k.key);
      ASSERT_TRUE(t.ok());
      (*t == realm::kPunchProbe ? sawProbe : sawAnswer) = true;
    }
  }
}

TEST(Punch, NoCandidatesAndTimeout) {
  punchKeys k;
  udpPair u;
  // The only address has port 0 and is dropped, which leaves no candidate; the error must say so
  // rather than report a timeout.
  auto none = realm::Punch(Background(), u.ours, addrs({"1.2.3.4:0"}), k.Meta());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no compatible peer addresses");

  // A silent peer: probes every 100 ms until the 10 s bound, on a clock
  // the test moves.
  std::atomic<bool> done{false};
  std::atomic<pid_t> puncher{0};
  // Written by the thread and read only after the join, so it needs no lock.
  zantor::runtime::Result<realm::PunchResult> r = zantor::runtime::Error::New("not run");
  {
    // The clock lives only inside this block, so it is gone before the 300 ms read deadline below
    // is set, when nothing advances it any more.
    zantor::runtime::ManualClock clock;
    std::thread t([&] {
      puncher = zantor::platform::net::nettest::ThreadId();
      r = realm::Punch(Background(), u.ours, {u.Theirs()}, k.Meta());
      done = true;
    });
    // Time moves once the punch waits for it, so its rounds are played one
    // by one (a punch that never waits still ends: time moves regardless).
    while (!done) {
      (void)zantor::platform::net::nettest::Blocked(puncher, "the punch waiting for its next round");
      // Half a round, so a single step cannot jump over one; the 10 s bound takes 200 steps.
      clock.Advance(std::chrono::milliseconds(50));
    }
    t.join();
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "punch timeout: context deadline exceeded");
  size_t probes = 0;
  std::vector<uint8_t> buf(2048);
  (void)u.theirs->SetReadDeadline(zantor::runtime::DeadlineAfter(std::chrono::milliseconds(300)));
  while (!u.theirs->ReadFrom(buf).err) ++probes;
  // About one a round: 100 rounds when every round is seen.
  EXPECT_GE(probes, 20u);
  // Rounds at 0, 100, ..., 10,000 ms make 101 at most. The lower bound is loose, since time may
  // move on before the punch has sent for a round.
  EXPECT_LE(probes, 101u);
}

}  // namespace
