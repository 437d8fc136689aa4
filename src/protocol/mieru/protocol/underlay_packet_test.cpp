#include "protocol/mieru/protocol/underlay_packet.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/net/udp.h"
#include "protocol/mieru/common/clock.h"
#include "protocol/mieru/metrics/metrics.h"
#include "protocol/mieru/protocol/registry.h"
#include "protocol/mieru/protocol/session.h"
#include "protocol/mieru/protocol/session_testing.h"
#include "protocol/mieru/protocol/values.h"
#include "protocol/mieru/replay/replay.h"
#include "runtime/clock.h"

namespace zantor::protocol::mieru::protocol {
namespace {

using namespace std::chrono_literals;

net::Addr udpAddr(const char* s) {
  return net::Addr::Udp(*net::AddrPort::Parse(s));
}

cipher::BlockCipherPtr userCipher(const std::string& user, const std::string& password) {
  appctl::User u;
  u.name = user;
  u.password = password;
  auto c = cipher::BlockCipherFromPassword(*HashedUserPassword(u), true);
  (*c)->SetBlockContext(cipher::BlockContext{user});
  return *c;
}

// One datagram: nonce and sealed metadata, the payload sealed under the
// same nonce, suffixLen bytes of padding and extra bytes after them.
Bytes packetDatagram(cipher::BlockCipher& c, protocolType t, uint32_t id, Bytes payload, uint8_t suffixLen,
                     size_t extra = 0) {
  sessionStruct m;
  m.base.protocol = t;
  m.base.timestamp = static_cast<uint32_t>(common::UnixSeconds(common::Now()) / 60);
  m.sessionID = id;
  m.payloadLen = static_cast<uint16_t>(payload.size());
  m.suffixLen = suffixLen;
  Bytes out(kMinDatagramLen + (payload.empty() ? 0 : payload.size() + 16) + suffixLen + extra, 'p');
  EXPECT_EQ(*c.Encrypt(out, m.Marshal()), kMinDatagramLen);
  if (!payload.empty()) {
    EXPECT_TRUE(c.EncryptWithNonce(std::span(out).subspan(kMinDatagramLen), std::span(out).first(24), payload).ok());
  }
  return out;
}

struct clientRole {
  cipher::BlockCipherPtr key = userCipher("alice", "pw");
  net::Addr server = udpAddr("127.0.0.1:5555");
  std::shared_ptr<PacketUnderlay> u =
      std::make_shared<PacketUnderlay>(*net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0")), 1400, server, key, nullptr);
};

TEST(MieruPacketUnderlay, DatagramRules) {
  clientRole c;
  const auto& um = underlayMetrics();
  const auto& cm = cipher::ClientMetrics();
  struct Case {
    const char* name;
    Bytes datagram;
    net::Addr from;
    bool accepted;
    int64_t malformed, unsolicited, decrypts;  // counter steps
  } cases[] = {
      {"71 bytes", Bytes(71, 1), c.server, false, 1, 0, 0},
      {"72 bytes, no payload, no suffix",
       packetDatagram(*c.key, protocolType::openSessionResponse, 3, {}, 0), c.server, true, 0, 0, 1},
      {"payload and suffix",
       packetDatagram(*c.key, protocolType::openSessionResponse, 3, Bytes{'o', 'k'}, 9), c.server, true, 0, 0, 2},
      {"one byte after the suffix",
       packetDatagram(*c.key, protocolType::openSessionResponse, 3, Bytes{'o', 'k'}, 9, 1), c.server, false, 0, 0, 2},
      {"one byte after an empty suffix",
       packetDatagram(*c.key, protocolType::openSessionResponse, 3, {}, 0, 1), c.server, false, 0, 0, 1},
      {"a foreign address, dropped before decryption",
       packetDatagram(*c.key, protocolType::openSessionResponse, 3, {}, 0), udpAddr("127.0.0.1:5556"), false, 0, 1,
       0},
      {"the server's address in IPv4-mapped form",
       packetDatagram(*c.key, protocolType::openSessionResponse, 3, {}, 0), udpAddr("[::ffff:127.0.0.1]:5555"), true,
       0, 0, 1},
      {"another key", packetDatagram(*userCipher("alice", "other"), protocolType::openSessionResponse, 3, {}, 0),
       c.server, false, 0, 0, 1},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t m0 = um.UnderlayMalformedUDP->Load(), u0 = um.UnsolicitedUDP->Load(), d0 = cm.DirectDecrypt->Load();
    auto seg = c.u->handleDatagram(k.datagram, k.from);
    EXPECT_EQ(seg != nullptr, k.accepted);
    EXPECT_EQ(um.UnderlayMalformedUDP->Load() - m0, k.malformed);
    EXPECT_EQ(um.UnsolicitedUDP->Load() - u0, k.unsolicited);
    EXPECT_EQ(cm.DirectDecrypt->Load() - d0, k.decrypts);
    if (seg && k.datagram.size() > kMinDatagramLen) { EXPECT_EQ(seg->payload, (Bytes{'o', 'k'})); }
  }
  // Writes go to the server only.
  segment s;
  s.meta = std::make_unique<sessionStruct>();
  const net::Addr elsewhere = udpAddr("127.0.0.1:5556");
  EXPECT_EQ(c.u->writeOneSegment(s, &elsewhere).Text(),
            "can't write to 127.0.0.1:5556, server address is 127.0.0.1:5555");
}

// Datagrams a client reads are not remembered: only a server acts on a
// repeat.
TEST(MieruPacketUnderlay, ClientRemembersNoDatagram) {
  clientRole c;
  const size_t before = replayCacheUDP()->Size();
  for (int i = 0; i < 2000; i++) {
    const Bytes d = packetDatagram(*c.key, protocolType::openSessionResponse, 3, {}, 0);
    ASSERT_NE(c.u->handleDatagram(d, c.server), nullptr);
  }
  EXPECT_EQ(replayCacheUDP()->Size(), before);
}

struct serverRole {
  std::shared_ptr<Registry> users = std::make_shared<Registry>();
  std::shared_ptr<net::UdpConn> sock = *net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  std::shared_ptr<PacketUnderlay> u;
  serverRole() {
    appctl::User alice;
    alice.name = "alice";
    alice.password = "pw";
    EXPECT_FALSE(users->SetUsers({alice}));
    u = PacketUnderlay::NewServerPacketUnderlay(sock, 1400, nullptr, users);
  }
};

// The same first bytes again from the same address are a retransmission;
// from another address they are a replay, dropped even though they open.
TEST(MieruPacketUnderlay, ReplayIsKeyedBySource) {
  serverRole s;
  auto key = userCipher("alice", "pw");
  const Bytes d = packetDatagram(*key, protocolType::openSessionRequest, 21, Bytes{'h', 'i'}, 4);
  const auto& rm = replay::Metrics();
  const int64_t decrypted0 = rm.NewSessionDecrypted->Load();
  auto first = s.u->handleDatagram(d, udpAddr("127.0.0.1:4001"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->payload, (Bytes{'h', 'i'}));
  ASSERT_NE(first->block, nullptr);
  EXPECT_EQ(first->block->BlockContext().UserName, "alice");
  ASSERT_NE(first->serverUserAuthentication, nullptr);
  EXPECT_NE(s.u->handleDatagram(d, udpAddr("127.0.0.1:4001")), nullptr);
  EXPECT_EQ(s.u->handleDatagram(d, udpAddr("127.0.0.1:4002")), nullptr);
  EXPECT_EQ(rm.NewSessionDecrypted->Load() - decrypted0, 1);
  // A server drops what a client would send, however well it opens.
  EXPECT_EQ(s.u->handleDatagram(packetDatagram(*key, protocolType::openSessionResponse, 22, {}, 0),
                                udpAddr("127.0.0.1:4003")),
            nullptr);
}

// A server session that hears nothing for more than 60 s is removed at the
// next clean pass; a fresh one stays.
TEST(MieruPacketUnderlay, IdleServerSessionIsRemoved) {
  runtime::ManualClock clock;
  common::ScopedWallSource wall(common::FollowRuntimeClock(common::FromUnixMilli(1'800'000'000'000)));
  serverRole s;
  sessiontest::logWatch trace(log::Level::TraceLevel);
  std::thread loop([&] { s.u->RunEventLoop(runtime::Background()); });
  auto client = *net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  auto key = userCipher("alice", "pw");
  const net::Addr server = s.sock->LocalAddr();
  ASSERT_FALSE(client->WriteTo(packetDatagram(*key, protocolType::openSessionRequest, 31, {}, 0), server).err);
  auto first = s.u->Accept();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->RemoteAddr().String(), client->LocalAddr().String());
  // Accept can return before the session's input task has taken the open
  // request (its receive time): the time moves on only after that.
  ASSERT_TRUE(trace.waitFor("ATTACHED => ESTABLISHED"));
  // Past the idle limit, the event loop's read wakes for its clean pass,
  // which takes the session that heard nothing out of the table and closes
  // it.
  clock.Advance(61s);
  ASSERT_TRUE(sessiontest::firedWithin((*first)->ClosedSignal()));
  // A new session from the same address is taken after it.
  ASSERT_FALSE(client->WriteTo(packetDatagram(*key, protocolType::openSessionRequest, 32, {}, 0), server).err);
  auto second = s.u->Accept();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(s.u->SessionCount(), 1);
  EXPECT_FALSE((*second)->ClosedSignal()->Fired());
  (*second)->closeWithError(runtime::Error::New("test over"));
  s.u->Close();
  loop.join();
  client->Close();
}

TEST(MieruPacketUnderlay, SamePacketAddr) {
  EXPECT_TRUE(isSamePacketAddr(udpAddr("127.0.0.1:1"), udpAddr("[::ffff:127.0.0.1]:1")));
  EXPECT_FALSE(isSamePacketAddr(udpAddr("127.0.0.1:1"), udpAddr("127.0.0.1:2")));
  EXPECT_FALSE(isSamePacketAddr(udpAddr("127.0.0.1:1"), net::Addr{"udp", {}, {}}));
  EXPECT_TRUE(isSamePacketAddr(net::Addr{"udp", {}, {}}, net::Addr{"udp", {}, {}}));
}

}  // namespace
}  // namespace zantor::protocol::mieru::protocol
